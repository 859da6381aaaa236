"""How often the interpreter's exit goes wrong while a daemon thread is inside
a native call: k of n child processes that abort, hang or end with another
status than 0.

Each case is a child whose daemon thread loops one call of the package while
the main thread returns after a delay that differs from child to child, so
that exit catches the thread at varied moments of the call. The "first call
at exit" cases start the thread's first call from an exit function that then
waits: the module was loaded, but no call of it was ever made before exit.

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
from support.daemon_exit import WORK, first_call_at_exit, loop_at_exit  # noqa: E402

PARALLEL = 4
HANG_AFTER = 90.0  # seconds; the exit wait itself is 10 s at most

FIRST_CALL_CASES = ["two-sample test", "output sensitivity", "rank estimator"]


def cases():
    """name: (child code, shortest and longest delay before the main thread returns)"""
    out = {name: (loop_at_exit(code), 0.05, 2.0) for name, code in WORK.items()}
    out["initialize_adapter"] = (out["initialize_adapter"][0], 0.0, 3.0)
    for name in FIRST_CALL_CASES:
        out[f"first call at exit: {name}"] = (first_call_at_exit(WORK[name]), 0.01, 1.0)
    return out


def one_run(code, delay, env):
    with tempfile.TemporaryDirectory() as cwd:
        try:
            done = subprocess.run([sys.executable, "-c", code, f"{delay:.3f}"], cwd=cwd, env=env,
                                  capture_output=True, text=True, timeout=HANG_AFTER)
        except subprocess.TimeoutExpired:
            return "hang", ""
    if done.returncode == 0 and "returning" in done.stdout:
        return "ok", ""
    kind = "abort" if done.returncode < 0 else f"status {done.returncode}"
    return kind, done.stderr.strip().splitlines()[-1:] if done.stderr.strip() else ""


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    chosen = sys.argv[2:]
    env = dict(os.environ, PYTHONWARNINGS="ignore")
    # the children run in folders of their own
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in
                                        env.get("PYTHONPATH", "").split(os.pathsep) if p)
    missed = []
    for name, (code, low, high) in cases().items():
        if chosen and name not in chosen:
            continue
        delays = [low + (high - low) * k / max(runs - 1, 1) for k in range(runs)]
        t0 = time.perf_counter()
        with ThreadPoolExecutor(PARALLEL) as pool:
            results = list(pool.map(lambda d: one_run(code, d, env), delays))
        bad = [r for r in results if r[0] != "ok"]
        kinds = {}
        for kind, _ in bad:
            kinds[kind] = kinds.get(kind, 0) + 1
        detail = ", ".join(f"{v} {k}" for k, v in sorted(kinds.items()))
        print(f"{name:40s} {len(bad):3d} of {runs} failed{' (' + detail + ')' if bad else ''}"
              f"  [{time.perf_counter() - t0:.0f} s] (goal: 0)", flush=True)
        for kind, tail in bad[:2]:
            print(f"    {kind}: {tail}")
        if bad:
            missed.append(f"goal missed: exit with a daemon thread in {name}: "
                          f"{len(bad)} of {runs} runs failed ({detail}) (goal: 0)")
    for line in missed:
        print(line)


if __name__ == "__main__":
    main()
