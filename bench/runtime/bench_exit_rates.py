"""How often the interpreter's exit goes wrong while a daemon thread is inside
a native call: k of n child processes that abort, hang or end with another
status than 0.

Each case is a child whose daemon thread loops one call of the package while
the main thread returns after a delay that differs from child to child, so
that exit catches the thread at varied moments of the call. The "first call
at exit" cases start the thread's first call from an exit function that then
waits: the module was loaded, but no call of it was ever made before exit.
The "joined at exit" cases have an exit function, registered before the
package loads, join the looping thread without a time-out; the "late load"
cases load the package on a non-daemon thread after the main thread has
returned; the "fork beside" cases fork while the thread loops, and the child
must draw from NumPy's global generator and be through its exit functions
within 1 s of the fork (its whole life is printed too); in "two threads
forking beside" two threads fork 20 times each, at once, beside the looping
thread, and every fork must go through; in "forks beside two subsampling
tests" the main thread forks 40 times beside two threads that loop a test
drawing its subsamples, and every forked child must draw from NumPy's global
generator within 5 s. In "fork during the exit wait" a daemon thread forks
while the exit wait waits for a two-sample test, and the child's calls must
go through; in "fork from the statistic's product" the statistic's matrix
product forks, and that fork and a later one in the child must each take less
than 1 s (the slowest is printed).

The "sub-interpreter import" cases import a module in a sub-interpreter, with
or without the main interpreter having imported it first: the import must
fail within 5 s with the ImportError that says why, and the main interpreter
must then load and use the module.

Last, "forest at exit" times how long a process takes to end after its main
thread returns while a daemon thread fits a large isolation forest, against
the same forest fitted on the main thread (then only freed at exit): the goal
is at most 1 s more. "scoring at exit" does the same for a daemon thread that
scores 4 million rows with 1,000 trees (a call of 10 s or more), against the
same forest and rows only freed at exit, over at most 20 runs: k of n runs
that fail or end later than the goal.

    python bench/runtime/bench_exit_rates.py [RUNS] [CASE ...]

RUNS defaults to 100 per case; with CASE names only those run.
"""

import os
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))
from support.daemon_exit import (FIT_AT_EXIT, FORK_FROM_PRODUCT, SCORING_AT_EXIT,  # noqa: E402
                                 SUBSAMPLING_TEST, TWOSAMPLE_CALLS, TWOSAMPLE_CALLS_IN_CHILD, WORK,
                                 child_after_fork, first_call_at_exit, fork_beside,
                                 fork_during_exit_wait, fork_times, forks_beside_two_loops,
                                 join_at_exit, late_load, loop_at_exit, seconds_to_end,
                                 two_forkers_beside)
from support.subinterpreters import (ORDERS, USES, refused_at_once,  # noqa: E402
                                     subinterpreter_import)

PARALLEL = 4
HANG_AFTER = 90.0  # seconds; the exit wait itself is 10 s at most

FIRST_CALL_CASES = ["two-sample test", "output sensitivity", "rank estimator"]
# (PyTorch itself cannot be imported once the main thread has returned: it
# registers a thread exit function, which the interpreter then refuses)
LATE_LOAD_CASES = ["two-sample test", "forest fit", "forest scoring"]
FORK_CASES = ["two-sample test", "forest fit", "forest scoring", "output sensitivity"]


def said(text):
    """A check that the child printed `text`."""
    return lambda out: None if text in out else f"no {text!r}"


def child_quick(out):
    status, ended, exit_functions = child_after_fork(out) or (None, None, None)
    if status != 0 or "child drew" not in out:
        return f"forked child status {status}"
    FORKED_CHILD_ENDS.append(ended)
    return None if exit_functions < 1.0 else "forked child's exit functions slow"


def forks_quick(out):
    times = fork_times(out)
    if not times:
        return "a fork's statistic wrong or missing"
    FORK_TIMES.append(max(times.values()))
    return None if max(times.values()) < 1.0 else "a fork waited"


# The slowest fork of each "fork from the statistic's product" run.
FORK_TIMES = []


# How long each forked child took to end, from the fork: the interpreter's own
# teardown after the exit functions is most of it (about 1 s with PyTorch
# loaded, as for a child forked beside no thread at all).
FORKED_CHILD_ENDS = []


def cases():
    """name: (child code, shortest and longest delay, check of the output or None)"""
    out = {name: (loop_at_exit(code), 0.05, 2.0, None) for name, code in WORK.items()}
    out["initialize_adapter"] = (out["initialize_adapter"][0], 0.0, 3.0, None)
    for name in FIRST_CALL_CASES:
        out[f"first call at exit: {name}"] = (first_call_at_exit(WORK[name]), 0.01, 1.0, None)
    for name, code in WORK.items():
        out[f"joined at exit: {name}"] = (join_at_exit(code), 0.0, 2.0, said("joined"))
    for name in LATE_LOAD_CASES:
        out[f"late load: {name}"] = (late_load(WORK[name]), 0.0, 0.5, said("late call done"))
    for name in FORK_CASES:
        out[f"fork beside: {name}"] = (fork_beside(WORK[name]), 0.0, 1.0, child_quick)
    out["two threads forking beside: two-sample test"] = (
        two_forkers_beside(WORK["two-sample test"]), 0.0, 0.0, None)
    out["forks beside two subsampling tests"] = (
        forks_beside_two_loops(SUBSAMPLING_TEST), 0.0, 0.0, said("every forked child drew"))
    out["fork during the exit wait"] = (fork_during_exit_wait(TWOSAMPLE_CALLS), 0.0, 0.5,
                                        said(TWOSAMPLE_CALLS_IN_CHILD))
    out["fork from the statistic's product"] = (FORK_FROM_PRODUCT, 0.0, 0.0, forks_quick)
    for module in USES:
        for order in ORDERS:
            out[f"sub-interpreter import: {module.rsplit('.', 1)[1]}, {order}"] = (
                subinterpreter_import(module, order), 0.0, 0.0, refused_at_once(module))
    return out


def one_run(code, delay, env, check):
    with tempfile.TemporaryDirectory() as cwd:
        try:
            done = subprocess.run([sys.executable, "-c", code, f"{delay:.3f}"], cwd=cwd, env=env,
                                  capture_output=True, text=True, timeout=HANG_AFTER)
        except subprocess.TimeoutExpired:
            return "hang", ""
    if done.returncode == 0 and "returning" in done.stdout:
        wrong = check(done.stdout) if check else None
        return ("ok", "") if not wrong else (wrong, done.stdout.strip().splitlines()[-2:])
    kind = "abort" if done.returncode < 0 else f"status {done.returncode}"
    return kind, done.stderr.strip().splitlines()[-1:] if done.stderr.strip() else ""


def ends_after(env, code, *args):
    """Seconds from the child's "returning" to its end, or None when it failed."""
    took, status, _, _ = seconds_to_end(code, *args, env=env, timeout=HANG_AFTER)
    return took if status == 0 else None


def forest_at_exit(env, runs):
    """The forest case: prints its times; gives its goal-missed lines."""
    missed = []
    for trees in (1000, 3000):
        freed = [ends_after(env, FIT_AT_EXIT, trees, "main") for _ in range(3)]
        delays = [0.5 + 4.0 * k / max(runs - 1, 1) for k in range(runs)]
        ended = [ends_after(env, FIT_AT_EXIT, trees, d) for d in delays]
        if None in freed or None in ended:
            missed.append(f"goal missed: forest at exit, {trees} trees: a child failed")
            continue
        goal = 1.0 + max(freed)
        print(f"forest at exit, {trees} trees: ends {min(ended):.2f}-{max(ended):.2f} s after main "
              f"returns ({runs} runs); freed at exit after a fit on the main thread "
              f"{min(freed):.2f}-{max(freed):.2f} s "
              f"(goal: at most {goal:.2f} s)", flush=True)
        if max(ended) > goal:
            missed.append(f"goal missed: forest at exit, {trees} trees: {max(ended):.2f} s "
                          f"(goal: at most {goal:.2f} s)")
    return missed


def scoring_at_exit(env, runs):
    """The scoring case: prints its times; gives its goal-missed lines."""
    freed = [ends_after(env, SCORING_AT_EXIT, "none") for _ in range(3)]
    if None in freed:
        return ["goal missed: scoring at exit: a child that scores nothing failed"]
    goal = 1.0 + max(freed)
    delays = [0.05 + 4.0 * k / max(runs - 1, 1) for k in range(runs)]
    ended = [ends_after(env, SCORING_AT_EXIT, d) for d in delays]
    bad = [t for t in ended if t is None or t > goal]
    times = [t for t in ended if t is not None]
    span = f"{min(times):.2f}-{max(times):.2f} s" if times else "never"
    print(f"{'scoring at exit':40s} {len(bad):3d} of {runs} failed; ends {span} after main returns; "
          f"freed at exit with no call {min(freed):.2f}-{max(freed):.2f} s "
          f"(goal: at most {goal:.2f} s)", flush=True)
    if bad:
        return [f"goal missed: scoring at exit: {len(bad)} of {runs} runs failed or ended later "
                f"than {goal:.2f} s after main returned (goal: 0)"]
    return []


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    chosen = sys.argv[2:]
    env = dict(os.environ, PYTHONWARNINGS="ignore")
    # the children run in folders of their own
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in
                                        env.get("PYTHONPATH", "").split(os.pathsep) if p)
    missed = []
    for name, (code, low, high, check) in cases().items():
        if chosen and name not in chosen:
            continue
        delays = [low + (high - low) * k / max(runs - 1, 1) for k in range(runs)]
        t0 = time.perf_counter()
        with ThreadPoolExecutor(PARALLEL) as pool:
            results = list(pool.map(lambda d: one_run(code, d, env, check), delays))
        bad = [r for r in results if r[0] != "ok"]
        kinds = {}
        for kind, _ in bad:
            kinds[kind] = kinds.get(kind, 0) + 1
        detail = ", ".join(f"{v} {k}" for k, v in sorted(kinds.items()))
        ends = ""
        if FORKED_CHILD_ENDS:
            ends = f" child ended {min(FORKED_CHILD_ENDS):.2f}-{max(FORKED_CHILD_ENDS):.2f} s after the fork"
            FORKED_CHILD_ENDS.clear()
        if FORK_TIMES:
            ends = f" slowest fork {max(FORK_TIMES):.2f} s"
            FORK_TIMES.clear()
        print(f"{name:40s} {len(bad):3d} of {runs} failed{' (' + detail + ')' if bad else ''}"
              f"  [{time.perf_counter() - t0:.0f} s] (goal: 0){ends}", flush=True)
        for kind, tail in bad[:2]:
            print(f"    {kind}: {tail}")
        if bad:
            missed.append(f"goal missed: exit with a daemon thread in {name}: "
                          f"{len(bad)} of {runs} runs failed ({detail}) (goal: 0)")
    if not chosen or "forest at exit" in chosen:
        missed += forest_at_exit(env, min(runs, 10))
    if not chosen or "scoring at exit" in chosen:
        missed += scoring_at_exit(env, min(runs, 20))
    for line in missed:
        print(line)


if __name__ == "__main__":
    main()
