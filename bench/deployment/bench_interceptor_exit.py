"""Interpreter exit with the shift-detection interceptor at work: rates over
many child processes (4 at a time), printed as "k of n aborted / hung".

1. Quiet runs: a child loads a recipe with init_models (a text encoder of a
   common sentence-embedding size, the tiny image encoder), then
   - "serving": a daemon thread hands requests of text and image parts to the
     hook without pause, so that the worker is encoding, and the main thread
     returns after 0 to 0.95 s;
   - "first request at exit": nothing is sent before exit; an exit function
     registered after the import sends the first request, which starts the
     worker, and returns after 0 to 0.95 s.
   Goal: 0 aborted and 0 hung (a run that does not end within 60 s) of each.
2. Stalled console: the serving shape with standard output a pipe of one
   page, filled before the child starts, that nobody reads; standard output
   unbuffered; the encoders are set on the handler directly (see 3). Goal: 0 aborted, 0 hung, and every run embeds past its first
   message (the worker never waits for the console).
3. For comparison, not goals: init_models with a stalled console (its
   progress display draws on the caller's thread, and so waits for the
   console); the interpreter alone with a plain print on a
   daemon thread into the same stalled pipe, and the interceptor's stalled
   run with a buffered standard output. A thread blocked in a write keeps a
   buffered stream's lock; the interpreter then waits for it forever at the
   end of a script file, and aborts after 1 s at exit under -c (a run of
   these that does not end within 10 s counts as hung).

    PYTHONPATH=build/dev-NAME/pkg .venv/bin/python bench/deployment/bench_interceptor_exit.py [runs]
"""

import concurrent.futures
import os
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))

from support import child_env, tiny_encoders  # noqa: E402
from support.interceptor import stalled_pipe  # noqa: E402

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 100
AT_EXIT_SHARE = 0.3  # of the quiet runs, the first-request-at-exit shape
STALLED_RUNS = 12
COMPARISON_RUNS = 4
PARALLEL = 4
CHILD_TIMEOUT = 60
BUDGET_SECONDS = 480  # no child starts later than this

# argv: shape ("serving", "at exit"), delay in seconds, recipe folder, and
# how the encoders are loaded: "init_models", or "direct" (built here and set
# on the handler, as init_models' progress display draws on the caller's
# thread and so waits for a stalled console)
CHILD = r'''
import atexit, sys, threading, time
shape, delay, recipe, loader = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
import torch
torch.set_num_threads(1)
from zentory_sdk.fast.deployment.ood.interceptor import zentory_shift_detection_handler as h
from vllm.entrypoints.openai.chat_completion.protocol import ChatCompletionRequest
from zentory_sdk.utils.encoders import png_data_url

if loader == "init_models":
    h.init_models({"m": recipe})
else:
    import json, os
    from sentence_transformers import SentenceTransformer
    with open(os.path.join(recipe, "data", "distribution", "test_config.json")) as f:
        names = json.load(f)["embeddings"]
    h.embedding_models = {names[k]: SentenceTransformer(names[k])
                          for k in ("text_model_name", "image_model_name")}
    h.vllm_to_embedding_model_map = {"m": {"text": names["text_model_name"],
                                           "image": names["image_model_name"]}}
    h.text_prefixes = {}
parts = [{"type": "text", "text": "the cat sat on the mat " * 8},
         {"type": "image_url", "image_url": {"url": png_data_url()}}]

def request():
    return ChatCompletionRequest(model="m", messages=[{"role": "user", "content": parts}] * 4)

def serve():
    while True:
        h.handle_chat_completion_request(request())
        time.sleep(0.002)

if shape == "at exit":
    def last_request():
        h.handle_chat_completion_request(request())
        time.sleep(delay)
    atexit.register(last_request)
else:
    threading.Thread(target=serve, daemon=True).start()
    time.sleep(delay)
    ring = h.live_embeddings.get("m", {}).get("text", {}).get("live", [])
    sys.stderr.write(f"embedded {len(ring)}\n")
sys.stderr.write("returning\n")
'''

PLAIN_PRINT = r'''
import threading, time
def chatter():
    while True:
        print("a line from a daemon thread " * 4)
threading.Thread(target=chatter, daemon=True).start()
time.sleep(0.5)
'''


def run_child(argv, stalled=False, buffered=False, timeout=CHILD_TIMEOUT):
    """Runs one child; gives (outcome, error output) with outcome "ok",
    "aborted" (a signal, a fatal error, or no "returning") or "hung"."""
    env = child_env()
    if buffered:
        env.pop("PYTHONUNBUFFERED", None)
    else:
        env["PYTHONUNBUFFERED"] = "1"
    pipe = stalled_pipe() if stalled else None
    child = subprocess.Popen([sys.executable, *map(str, argv)], env=env,
                             stdout=pipe[1] if pipe else subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
    try:
        try:
            _, err = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            _, err = child.communicate()
            return "hung", err
    finally:
        if pipe:
            os.close(pipe[0])
            os.close(pipe[1])
    fatal = "Fatal Python error" in err or "terminate called" in err
    if child.returncode != 0 or fatal:
        return "aborted", err
    return "ok", err


def rate(label, jobs, goal=True, check=None):
    """Runs the jobs (argument tuples of run_child) 4 at a time within the
    budget; prints the rate and, for a goal, what missed it."""
    outcomes = []
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        futures = []
        for job in jobs:
            futures.append(pool.submit(
                lambda job=job: run_child(*job) if time.monotonic() < DEADLINE else None))
        for f in futures:
            if (result := f.result()) is not None:
                outcomes.append(result)
    n = len(outcomes)
    aborted = sum(o == "aborted" for o, _ in outcomes)
    hung = sum(o == "hung" for o, _ in outcomes)
    line = f"{label}: {aborted} of {n} aborted / {hung} of {n} hung"
    print(line + (" (goal: 0 / 0)" if goal else ""), flush=True)
    for outcome, err in outcomes:
        if outcome != "ok":
            print(f"    first {outcome} run, end of its error output:")
            print(textwrap.indent(cause(err), "      "))
            break
    if not goal:
        return
    if n < len(jobs):
        print(f"goal missed: {label}: only {n} of {len(jobs)} runs within the time budget")
    if aborted or hung:
        print(f"goal missed: {label}: {aborted} of {n} aborted, {hung} of {n} hung (goal: 0 and 0)")
    if check:
        bad = sum(not check(err) for o, err in outcomes if o == "ok")
        if bad:
            print(f"goal missed: {label}: {bad} of {n} runs did not embed past the first message")


def cause(err):
    """The part of a child's error output that says why it ended: from a fatal
    error or terminate message on (without the list of loaded extension
    modules), else its last lines."""
    for mark in ("Fatal Python error", "terminate called"):
        if mark in err:
            err = err[err.index(mark):]
            break
    lines = [line for line in err.splitlines() if not line.startswith("Extension modules:")]
    return "\n".join(lines[:40] if any(m in err for m in ("Fatal", "terminate")) else lines[-8:])


def embedded_past_first(err):
    counts = [int(line.split()[1]) for line in err.splitlines() if line.startswith("embedded ")]
    return bool(counts) and counts[-1] > 1


def main():
    global DEADLINE
    DEADLINE = time.monotonic() + BUDGET_SECONDS
    with tempfile.TemporaryDirectory() as tmp:
        text = tiny_encoders.build_text_encoder(Path(tmp) / "text", hidden=384, layers=6)
        image = tiny_encoders.build_image_encoder(Path(tmp) / "image")
        recipe = tiny_encoders.write_recipe(Path(tmp) / "recipe", text, image, dim=384)
        code = ["-c", CHILD]
        delays = [0.05 * (i % 20) for i in range(RUNS)]
        at_exit = int(RUNS * AT_EXIT_SHARE)
        serving = RUNS - at_exit
        t0 = time.monotonic()
        rate("serving, main thread returns after 0-0.95 s",
             [([*code, "serving", d, recipe, "init_models"],) for d in delays[:serving]])
        rate("first request sent by an exit function",
             [([*code, "at exit", d, recipe, "init_models"],) for d in delays[serving:]])
        rate("serving with a stalled console (unbuffered)",
             [([*code, "serving", 0.5 + 0.1 * (i % 5), recipe, "direct"], True)
              for i in range(STALLED_RUNS)], check=embedded_past_first)
        print("for comparison, not goals:")
        rate("  init_models with a stalled console (its progress display)",
             [([*code, "serving", 0.5, recipe, "init_models"], True, False, 20)] * 2, goal=False)
        print("  a stalled console with a buffered standard output:")
        rate("  interceptor, serving, -c",
             [([*code, "serving", 1.0, recipe, "direct"], True, True)] * COMPARISON_RUNS,
             goal=False)
        with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
            f.write(PLAIN_PRINT)
        try:
            for buffered in (False, True):
                kind = "buffered" if buffered else "unbuffered"
                rate(f"  plain print on a daemon thread, -c, {kind}",
                     [(["-c", PLAIN_PRINT], True, buffered, 10)] * COMPARISON_RUNS, goal=False)
                rate(f"  plain print on a daemon thread, script file, {kind}",
                     [([f.name], True, buffered, 10)] * COMPARISON_RUNS, goal=False)
        finally:
            os.unlink(f.name)
        print(f"total {time.monotonic() - t0:.0f} s")


if __name__ == "__main__":
    main()
