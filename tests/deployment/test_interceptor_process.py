"""The interceptor in whole processes: in the server, loading and interpreter exit."""

import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

from support import child_env
from support.interceptor import SERVED_BY_A_STAND_IN, stalled_pipe


def python(code, tmp_path, extra_path=()):
    env = child_env()
    env["PYTHONPATH"] = os.pathsep.join([*map(str, extra_path), env["PYTHONPATH"]])
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)


def test_process_exits_cleanly_while_the_worker_encodes(tmp_path, recipe_dir):
    # a daemon thread inside the encoder at interpreter exit would abort the
    # process; the worker ends after the message in hand instead
    result = python(f"""
        import sys, time
        from support import tiny_encoders
        from zentory_sdk.fast.deployment.ood.interceptor import zentory_shift_detection_handler as h
        from vllm.entrypoints.openai.chat_completion.protocol import ChatCompletionRequest
        h.init_models({{"m": {recipe_dir!r}}})
        parts = [{{"type": "image_url", "image_url": {{"url": tiny_encoders.png_data_url()}}}}] * 4
        messages = [{{"role": "user", "content": parts}}] * 8
        h.handle_chat_completion_request(ChatCompletionRequest(model="m", messages=messages))
        time.sleep(0.3)
        assert h.embedding_thread.is_alive()
        print("exiting", flush=True)
        sys.exit(0)
    """, tmp_path)
    assert result.returncode == 0, result.stderr[-3000:]
    assert "exiting" in result.stdout
    assert "Fatal Python error" not in result.stderr


def test_older_server_layout_and_a_quiet_load(tmp_path):
    # only the older request module exists; a light encoder class stands in
    # so that the child needs no PyTorch
    root = tmp_path / "old"
    old = root / "vllm" / "entrypoints" / "openai"
    old.mkdir(parents=True)
    for pkg in (old.parent.parent, old.parent, old):
        (pkg / "__init__.py").write_text("")
    (old / "protocol.py").write_text("class ChatCompletionRequest:\n    pass\n")
    (root / "sentence_transformers.py").write_text("class SentenceTransformer:\n    pass\n")
    result = python("""
        import threading
        before = threading.active_count()
        from zentory_sdk.fast.deployment.ood import interceptor
        assert threading.active_count() == before
        assert interceptor.zentory_shift_detection_handler.embedding_thread is None
        print(interceptor.ChatCompletionRequest.__module__)
    """, tmp_path, extra_path=[root])
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip() == "vllm.entrypoints.openai.protocol"


def child(code, tmp_path, **popen):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=child_env(), cwd=tmp_path,
                            text=True, **popen)


@pytest.mark.parametrize("refused", [
    [{"role": "user", "content": [{"type": "image_url"}]}],
    [{"role": "user", "content": [{"type": "audio", "audio": "x"}]}],
    [{"content": "no role"}],
], ids=["image part without url", "unknown part", "no role"])
def test_in_the_server_the_hook_gets_only_the_requests_it_accepts(tmp_path, refused):
    # the server refuses malformed messages before its chat path calls the
    # hook; of what it accepts, only text is embedded, and a message without
    # content or with fields of its own passes without an error line
    accepted = [{"role": "user", "content": None, "name": "x"}, {"role": "a"},
                {"role": "user", "content": "hi"}]
    result = python(textwrap.dedent(SERVED_BY_A_STAND_IN) + textwrap.dedent(f"""
        import json, requests
        from zentory_sdk.utils.inference_server import CHAT_PATH, InferenceServer

        def post(messages):
            body = {{"model": "m", "messages": messages}}
            return requests.post(server.url + CHAT_PATH, json=body, timeout=30).status_code

        with InferenceServer(["m"]) as server:
            answers = [post({refused!r})]
            untouched = h.embedding_thread is None and h.live_messages_queue.qsize() == 0
            answers.append(post({accepted!r}))
            h.live_messages_queue.join()
        with open("result.json", "w") as f:
            json.dump({{"answers": answers, "untouched": untouched, "live": h.live_embeddings}}, f)
    """), tmp_path)
    assert result.returncode == 0, result.stderr[-3000:]
    out = json.loads((tmp_path / "result.json").read_text())
    assert out["answers"] == [400, 200]
    assert out["untouched"]
    assert out["live"] == {"m": {"text": {"live": [[0.0] * 4]}, "image": {"live": []}}}
    assert "Error" not in result.stdout and "Traceback" not in result.stderr


def test_stalled_console_holds_up_neither_requests_nor_inserts(tmp_path):
    # standard output is a pipe nobody reads until the child says it is done
    done = tmp_path / "done"
    code = textwrap.dedent(SERVED_BY_A_STAND_IN) + textwrap.dedent(f"""
        import sys, threading, time
        # fills the pipe and stalls inside the console, holding it
        threading.Thread(target=lambda: sys.stdout.write("x" * 1_000_000) and sys.stdout.flush(),
                         daemon=True).start()
        time.sleep(0.5)
        for _ in range(300):
            h.handle_chat_completion_request(request(20))
        time.sleep(0.5)
        locked = h.embedding_lock.acquire(timeout=5)
        with open({str(done)!r}, "w") as f:
            f.write(f"{{locked}} {{len(h.live_embeddings['m']['text']['live'])}}")
    """)
    with open(tmp_path / "err", "w") as err:
        proc = child(code, tmp_path, stdout=subprocess.PIPE, stderr=err)
        try:
            deadline = time.monotonic() + 60
            while not done.exists() and time.monotonic() < deadline and proc.poll() is None:
                time.sleep(0.05)
            result = done.read_text() if done.exists() else "request thread held up"
        finally:
            try:
                out, _ = proc.communicate(timeout=60)
            finally:
                proc.kill()
    locked, embedded = result.split()
    assert locked == "True" and int(embedded) >= 16  # the worker went on past its first line
    assert proc.returncode == 0, (tmp_path / "err").read_text()[-3000:]
    lines = out.replace("x", "").splitlines()
    assert "Live messages queue is full. Dropping message." in lines
    assert "Live messages queue is full. Dropped 3 more messages of this request." in lines
    assert any(line.startswith("Console busy: ") for line in lines)


@pytest.fixture
def stalled_stdout():
    """The writing end of a pipe of one page, filled to the brim, that nobody
    reads."""
    read_end, write_end = stalled_pipe()
    try:
        yield write_end
    finally:
        os.close(read_end)
        os.close(write_end)


def test_console_nobody_reads_holds_up_neither_the_worker_nor_exit(stalled_stdout):
    # Unbuffered, as the interpreter itself cannot end cleanly while a thread
    # is blocked in a write to a buffered standard output: it waits for that
    # write at the end of a script, and aborts after a second at exit under -c.
    code = textwrap.dedent(SERVED_BY_A_STAND_IN) + textwrap.dedent("""
        import sys, time
        for _ in range(5):
            h.handle_chat_completion_request(request(8))
            deadline = time.monotonic() + 10
            while h.live_messages_queue.unfinished_tasks and time.monotonic() < deadline:
                time.sleep(0.01)
        sys.stderr.write(f"embedded {len(h.live_embeddings['m']['text']['live'])}\\n")
    """)
    child = subprocess.Popen([sys.executable, "-c", code], env=child_env(PYTHONUNBUFFERED="1"),
                             stdout=stalled_stdout, stderr=subprocess.PIPE, text=True)
    try:
        _, err = child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        _, err = child.communicate()
        pytest.fail(f"hung: {err[-2000:]}")
    assert "embedded 40" in err, err[-2000:]
    assert child.returncode == 0, err[-2000:]


def test_failing_console_reaches_neither_the_server_nor_init_models(tmp_path, recipe_dir):
    code = textwrap.dedent(SERVED_BY_A_STAND_IN) + textwrap.dedent(f"""
        import sys
        h.init_models({{"loaded": {recipe_dir!r}, "missing": "/nonexistent"}})
        assert "loaded" in h.train_test_embeddings, "init_models stopped"
        h.embedding_models["t"] = Encoder()
        h.vllm_to_embedding_model_map["m"] = {{"text": "t", "image": None}}
        for _ in range(60):
            h.handle_chat_completion_request(request(20))
        h.handle_chat_completion_request(object())  # its error report fails to print too
        h.live_messages_queue.join()
        assert len(h.live_embeddings["m"]["text"]["live"]) >= 16
        sys.stderr.write("served\\n")
    """)
    with open("/dev/full", "w") as full_disk:  # every write fails: no space left
        proc = child(code, tmp_path, stdout=full_disk, stderr=subprocess.PIPE)
        try:
            _, err = proc.communicate(timeout=120)
        finally:
            proc.kill()
    assert "served" in err, err[-3000:]
    assert "Fatal Python error" not in err


def test_init_models_waits_for_its_last_lines_after_a_slow_load(tmp_path):
    # a load of 2.5 s, then a line on a console that lags 0.3 s a line: the
    # call returns once it is written, as the console never stalled
    result = python("""
        import sys, time
        from zentory_sdk.fast.deployment.ood import interceptor
        from support.tiny_encoders import write_recipe

        class SlowEncoder:
            def __init__(self, name, backend=None):
                if backend:
                    raise ValueError("no onnx back end here")
                time.sleep(2.5)

        def lagging_print(text):
            time.sleep(0.3)
            sys.stdout.write(f"{text}\\n")

        interceptor.SentenceTransformer = SlowEncoder
        interceptor.print = lagging_print
        recipe = write_recipe("recipe", "enc", "enc")
        interceptor.zentory_shift_detection_handler.init_models({"m": recipe, "gone": "/nonexistent"})
        print("returned")
    """, tmp_path)
    assert result.returncode == 0, result.stderr[-3000:]
    lines = [line for line in result.stdout.splitlines() if line.startswith(("[", "returned"))]
    assert [line.split(" ", 1)[0] for line in lines] == ["[yellow]Embedding", "[red]Error", "returned"]
    assert lines[1].startswith("[red]Error loading config for gone:[/red] ")


def test_start_race_and_restarts_leave_one_exit_wait_that_raises_nothing(tmp_path):
    result = python("""
        import atexit, threading
        from zentory_sdk.fast.deployment.ood import interceptor
        from vllm.entrypoints.openai.chat_completion.protocol import ChatCompletionRequest
        from support.interceptor import SlowThreads, first_requests_at_once

        racing = interceptor.ShiftDetectionRequestHandler()
        interceptor.threading = SlowThreads()
        first_requests_at_once(racing, ChatCompletionRequest(model="m", messages=[]))
        interceptor.threading = threading

        before = atexit._ncallbacks()
        restarted = interceptor.ShiftDetectionRequestHandler()
        restarted.live_embedding_worker = lambda: None  # each worker ends at once
        for _ in range(300):
            restarted.start_live_embedding_worker()
            restarted.embedding_thread.join()
        restarted.embedding_thread = threading.Thread(target=print)  # stored, never started
        waited = interceptor._worker_threads
        print(atexit._ncallbacks() - before, len(waited) <= 2 and all(t.ident for t in waited))
    """, tmp_path)
    assert result.returncode == 0
    assert result.stdout.split() == ["0", "True"]  # started workers only, ended ones let go
    assert result.stderr == ""


def test_worker_honours_the_exit_flag_inside_a_message(tmp_path):
    log = tmp_path / "log"
    result = python(textwrap.dedent(SERVED_BY_A_STAND_IN) + textwrap.dedent(f"""
        import atexit, time
        log = open({str(log)!r}, "w", buffering=1)

        class SlowEncoder:
            def encode(self, text):
                log.write("encode\\n")
                time.sleep(0.02)
                return np.zeros(4, dtype=np.float32)

        h.embedding_models = {{"t": SlowEncoder()}}
        h.live_messages_queue.put({{"model": "m", "content": [{{"type": "text", "text": "x"}}] * 300}})
        h.start_live_embedding_worker()
        time.sleep(0.3)
        # registered after the interceptor's exit wait, so it runs before it
        atexit.register(log.write, "exit\\n")
    """), tmp_path)
    assert result.returncode == 0, result.stderr[-3000:]
    events = log.read_text().split()
    assert "exit" in events
    # the part in hand at most; the message's other parts are left
    assert events[events.index("exit") + 1:].count("encode") <= 1
