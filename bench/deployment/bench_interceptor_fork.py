"""A child forked from a process in which the shift-detection interceptor
works: rates over many runs (4 processes at a time), each a process that
forks once in one of these shapes:

- "line written": the parent printed a line, which its writer has written;
- "stalled backlog": the parent's writer is held inside a line (its console
  lags) with a full backlog behind it, lines were dropped, and another thread
  waits for room;
- "worker running": the parent's worker has embedded a request and waits for
  the next one; the child sends a request of its own;
- "worker starting": another thread of the parent is starting the worker;
  the child sends a request of its own;
- "serving": a daemon thread of the parent hands requests to the hook without
  pause (a stand-in encoder, no PyTorch work) and the main thread forks after
  0 to 0.95 s.

The child prints 20 lines through the interceptor (and, in the worker
shapes, waits until its worker has embedded its request), then exits.
Goal, for each shape: 0 of n hung (a child that does not end within 30 s),
aborted, with lines lost (its 20 lines, in order) or with a line of the
parent printed again; for the shapes without a worker, the child's exit
functions done within 1 s of the fork. Printed for each shape too: the
child's time from the fork until it was reaped, which includes about 1 s
of the interpreter's own teardown of the libraries loaded (PyTorch,
Transformers), for information.

    PYTHONPATH=build/dev-NAME/pkg .venv/bin/python bench/deployment/bench_interceptor_fork.py [runs]

(runs per shape: 12 by default, about 3 minutes here; 100 take about 25 minutes.)
"""

import concurrent.futures
import statistics
import sys
import textwrap
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))

from support.interceptor import FORK_SHAPES, forked_once, model_line  # noqa: E402

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 12
PARALLEL = 4
CHILD_LINES = 20
EXIT_GOAL_SECONDS = 1.0
PROBLEMS = ("hung", "aborted", "lines lost", "parent's line again")


def outcome(shape, run):
    """What went wrong in one run ("ok" when nothing), and what shows it."""
    if run["child"] == "hung":
        return "hung", run["stderr"][-500:]
    if run["status"] != 0 or run["child"] != "0" or (run["worker"] and not run["worker"]["drained"]):
        return "aborted", run["stderr"][-500:]
    own = run["child lines"]
    shown = f"{len(own)} lines of the child:\n" + "\n".join(own[:5])
    wanted = [model_line("child", n) for n in range(1, CHILD_LINES + 1)]
    if [line for line in own if "Model: child " in line] != wanted:
        return "lines lost", shown
    # only a worker of the child's own prints more
    if not shape.startswith("worker") and len(own) != len(wanted):
        return "parent's line again", shown
    return "ok", ""


def rate(shape):
    def one(i):
        try:
            run = forked_once(shape, 0.05 * (i % 20), CHILD_LINES)
        except Exception as e:  # noqa: BLE001 - the forking process itself did not end
            return "hung", str(e)[-500:], None, None
        return (*outcome(shape, run), run["exit functions"], run["reaped"])

    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(one, range(RUNS)))
    n = len(results)
    counts = {what: sum(r[0] == what for r in results) for what in PROBLEMS}
    functions = [r[2] for r in results if r[2] is not None]
    reaped = [r[3] for r in results if r[3] is not None]
    within = sum(t < EXIT_GOAL_SECONDS for t in functions)
    goal = not shape.startswith("worker")
    print(f"{shape}: " + ", ".join(f"{k} of {n} {what}" for what, k in counts.items()), flush=True)
    if functions:
        print(f"    exit functions done within {EXIT_GOAL_SECONDS:.0f} s of the fork: {within} of {n} "
              f"(median {statistics.median(functions):.2f} s, max {max(functions):.2f} s)"
              + (" (goal: all)" if goal else ""))
    if reaped:
        print(f"    fork to reaped: median {statistics.median(reaped):.2f} s, max {max(reaped):.2f} s")
    for what, shown, _, _ in results:
        if what != "ok":
            print(f"    first {what} run:")
            print(textwrap.indent(shown, "      "))
            break
    missed = [f"{shape}: {k} of {n} {what}" for what, k in counts.items() if k]
    if goal and within < n:
        missed.append(f"{shape}: exit functions done within {EXIT_GOAL_SECONDS:.0f} s in {within} of {n} runs")
    for line in missed:
        print(f"goal missed: {line}", flush=True)


def main():
    started = time.monotonic()
    for shape in FORK_SHAPES:
        rate(shape)
    print(f"total {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
