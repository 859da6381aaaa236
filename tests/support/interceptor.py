"""Stand-ins of the interceptor tests, for the test process and its children."""

import fcntl
import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

from support import child_env

# Child code: the module's handler serves "m" with a stand-in text encoder
# (zeros, no PyTorch work); request(n) makes a request of n messages.
SERVED_BY_A_STAND_IN = """
    import numpy as np
    from zentory_sdk.fast.deployment.ood.interceptor import zentory_shift_detection_handler as h
    from vllm.entrypoints.openai.chat_completion.protocol import ChatCompletionRequest

    class Encoder:
        def encode(self, text):
            return np.zeros(4, dtype=np.float32)

    h.embedding_models = {"t": Encoder()}
    h.vllm_to_embedding_model_map = {"m": {"text": "t", "image": None}}
    h.text_prefixes = {}

    def request(n):
        return ChatCompletionRequest(model="m", messages=[{"role": "user", "content": "hi"}] * n)
"""


def stalled_pipe():
    """(read end, write end) of a pipe of one page, filled to the brim: a
    console that nobody reads."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    return read_end, write_end


def lives_with_the_process(thread):
    """The interceptor's console writer, started by the first line it prints,
    lives as long as the process."""
    return thread.name.endswith("(_console_writer)")


class SlowThreads:
    """Stands in for the threading module: widens the window between the
    worker's liveness test and its start."""

    Event = threading.Event

    def Thread(self, **kw):
        time.sleep(0.05)
        return threading.Thread(**kw)


def first_requests_at_once(handler, request, clients=8, timeout=None):
    """`clients` threads hand `request` to the handler at the same moment
    (the race for starting its worker), each joined within `timeout`."""

    barrier = threading.Barrier(clients)

    def client():
        barrier.wait()
        handler.handle_chat_completion_request(request)

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)


def ended_child(pid, timeout):
    """Waits at most `timeout` seconds for the forked child `pid`; gives its
    exit code, or "hung" after killing it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"


# A process that forks once while the interceptor is in the state named by
# argv[1] (see FORK_SHAPES); argv[2]: for "serving", seconds before the fork;
# argv[3]: how many lines the child prints. Every line is written as
# "<pid> <markup text>" once the process's gate is open. The exit clock is
# registered before the interceptor loads, so that it runs after the
# interceptor's exit functions.
FORKING_PROCESS = """
import atexit, json, os, sys, threading, time
fork = {}

def exit_functions_done():
    if fork.get("child") == 0:
        os.write(2, f"child exit functions done {time.monotonic() - fork['at']:.3f}\\n".encode())

atexit.register(exit_functions_done)
""" + textwrap.dedent(SERVED_BY_A_STAND_IN) + """
from zentory_sdk.fast.deployment.ood import interceptor
from support.interceptor import ended_child

shape, delay, child_lines = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
gate, release = threading.Event(), threading.Event()

def tagged_print(text):
    gate.wait()
    os.write(1, f"{os.getpid()} {text}\\n".encode())

def drained(timeout=10):
    deadline = time.monotonic() + timeout
    while h.live_messages_queue.unfinished_tasks and time.monotonic() < deadline:
        time.sleep(0.01)
    return not h.live_messages_queue.unfinished_tasks

def embedded():
    return len(h.live_embeddings.get("m", {}).get("text", {}).get("live", []))

interceptor.print = tagged_print
if shape == "stalled backlog":
    # the writer held inside a line with a full backlog behind it, lines
    # dropped, and another thread waiting for room
    for _ in range(256):
        h.add_embedding("parent", "text", [0.0])
    for _ in range(3):
        h.handle_chat_completion_request(object())  # its error report is dropped
    waiting = threading.Thread(target=h.add_embedding, args=("parent", "text", [0.0]))
    waiting.start()
    while len(h.live_embeddings["parent"]["text"]["live"]) < 257:
        time.sleep(0.001)
    with h.embedding_lock:  # its insert is over: it goes on to hand its line over
        time.sleep(0.1)
else:
    gate.set()
if shape == "line written":
    h.add_embedding("parent", "text", [0.0])
    assert interceptor._flush_console(5)
elif shape == "worker running":
    h.handle_chat_completion_request(request(1))
    assert drained()
elif shape == "worker starting":
    # a request thread is starting the worker, held inside the thread's creation
    inside = threading.Event()

    class HeldThreads:
        def Thread(self, **kw):
            inside.set()
            release.wait()
            return threading.Thread(**kw)

    interceptor.threading = HeldThreads()
    threading.Thread(target=h.handle_chat_completion_request, args=(request(1),), daemon=True).start()
    assert inside.wait(10)
elif shape == "serving":
    def serve():
        while True:
            h.handle_chat_completion_request(request(4))
            time.sleep(0.002)

    threading.Thread(target=serve, daemon=True).start()
    time.sleep(delay)
parent_worker, before = h.embedding_thread, embedded()
fork["at"] = time.monotonic()
fork["child"] = pid = os.fork()
if pid == 0:
    interceptor.threading = threading
    gate.set()
    for _ in range(child_lines):
        h.add_embedding("child", "text", [0.0])
    if shape.startswith("worker"):
        h.handle_chat_completion_request(request(2))
        worker = h.embedding_thread
        out = {"drained": drained(), "grew": embedded() - before,
               "own worker": worker is not parent_worker and worker.is_alive(),
               "exit wait": [t is worker for t in interceptor._worker_threads]}
        os.write(2, f"child worker {json.dumps(out)}\\n".encode())
    sys.exit(0)
release.set()
gate.set()
sys.stderr.write(f"child {pid} ended with {ended_child(pid, 30)} after {time.monotonic() - fork['at']:.3f}\\n")
"""

FORK_SHAPES = ["line written", "stalled backlog", "worker running", "worker starting", "serving"]


def model_line(name, n):
    """The markup line of the n-th insert into the text ring of `name`."""
    return f"[green]Model: {name} | Text: {n} embeddings | Image: 0 embeddings[/green]"


def forked_once(shape, delay=0.0, child_lines=1):
    """Runs FORKING_PROCESS; gives what it printed: "status" of the process,
    "child" (the child's exit code, or "hung"), "child lines" and "parent
    lines" (markup texts), "exit functions" (seconds from the fork until the
    child's exit functions were done), "reaped" (seconds until the child was
    reaped), "worker" (what the child saw of its worker), "stderr"."""
    done = subprocess.run([sys.executable, "-c", FORKING_PROCESS, shape, str(delay), str(child_lines)],
                          env=child_env(), capture_output=True, text=True, timeout=120)
    found = {name: re.search(pattern, done.stderr) for name, pattern in (
        ("ended", r"child (\d+) ended with (\S+) after (\S+)"),
        ("exit", r"child exit functions done (\S+)"),
        ("worker", r"child worker (.*)"))}
    ended = found["ended"]
    lines = {"child lines": [], "parent lines": []}
    for line in done.stdout.splitlines():
        pid, _, text = line.partition(" ")
        lines["child lines" if ended and pid == ended[1] else "parent lines"].append(text)
    return {"status": done.returncode, "child": ended[2] if ended else None, **lines,
            "exit functions": float(found["exit"][1]) if found["exit"] else None,
            "reaped": float(ended[3]) if ended and ended[2] != "hung" else None,
            "worker": json.loads(found["worker"][1]) if found["worker"] else None,
            "stderr": done.stderr}
