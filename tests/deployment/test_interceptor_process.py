"""The interceptor in whole processes: loading and interpreter exit."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from pydantic import ValidationError
from vllm.entrypoints.openai.chat_completion.protocol import ChatCompletionRequest

HERE = Path(__file__).resolve().parent


def python(code, tmp_path, extra_path=()):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([*map(str, extra_path), str(HERE), *sys.path])
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)


def test_process_exits_cleanly_while_the_worker_encodes(tmp_path, recipe_dir):
    # a daemon thread inside the encoder at interpreter exit would abort the
    # process; the worker ends after the message in hand instead
    result = python(f"""
        import sys, time
        import tiny_encoders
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


@pytest.mark.parametrize("messages", [
    [{"role": "user", "content": [{"type": "image_url"}]}],
    [{"role": "user", "content": [{"type": "audio", "audio": "x"}]}],
    [{"content": "no role"}],
], ids=["image part without url", "unknown part", "no role"])
def test_request_stand_in_checks_messages(messages):
    with pytest.raises(ValidationError):
        ChatCompletionRequest(model="m", messages=messages)
    ok = ChatCompletionRequest(messages=[{"role": "user", "content": None, "name": "x"}, {"role": "a"}])
    assert ok.model is None and ok.messages[0]["name"] == "x"
