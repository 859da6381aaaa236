"""How often the checkpoint callback's runs of several processes go wrong: k
of n runs of each scenario of the multi-process tests that fail (a child that
aborts, hangs, ends with another status than 0, or shows other results than
the test wants), with the times of the runs.

The "timer" cases run the evaluation timer straight on the callback in
gloo-connected children, after groups that the application made before (none,
one of some processes, one of all); the "training" cases run a real Trainer
under torch.distributed.run with the callbacks on the main process alone, on
every process, or on the processes of rank 0 and 1. In the "group timeout"
cases the default group is made with `timeout=ddp_timeout`, as the Trainer
makes it off the CPU, so that a process without the callback times out in its
next collective unless the main process gives up its wait in time; "every
process then main only then every process" runs three trainings in one
default group. The "late" cases delay one process's first step end by a
share of `ddp_timeout` (a callback of the application's): past half of it the
run falls back on every process, below it the decisions are shared. In "a
store error at the main process's join" its wait for the others fails once,
in the second of three runs. In "training, a store error on the second process" that
process's store fails once as it reads the first decision: the run must end
(not hang), with an error status and that process's error. The main
process's train() times of every run are printed for the training cases: an
uneven group made first must cost nothing (a wait of half the `ddp_timeout`,
10 s here, shows), and a wrong set-up waits that long once per run.

The cases run only when named: those of three and four processes; "a failed
removal", where one store removal at the join or after a decision fails once
and the run must still share and leave no key; "keys recorded" (through
wrappers that forward compare_set) and "stores without compare_set"
(application wrappers that lack it), where the keys that the callbacks leave
are checked too (a request marked withdrawn, which such a wrapper may leave,
is counted apart); and the "store" cases, the store children of the tests
(the scenarios of tests/support/distributed.py), three step ends straight on
the callback through wrappers of the store with faults, races made certain
by held calls, and the keys left checked.

    python bench/training_callbacks/bench_two_process.py [RUNS] [CASE ...]

RUNS defaults to 50 per case; with CASE names only those run, and a CASE that
ends with "*" names every case that begins with the rest ("store*").
"""

import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))
from support.distributed import (CLEAN_UP_CASES, STORE_CASES, lost_decision_problems,  # noqa: E402
                                 run_store_children, run_timer_children, run_training, store_problems,
                                 timer_problems, training_problems)
from support.upload import adapter_platform  # noqa: E402

PARALLEL = 3

# What the main process sees in one run: the steps it evaluated at, and
# whether the decisions were shared (no timer line).
SHARED, FELL_BACK = ([1, 2, 3], True), ([], False)

# name: (kind, processes, registered (runs joined by "+"), evaluation data, groups before,
#        each run's (evaluations, shared), the default group made with timeout=ddp_timeout,
#        and optionally the child's store fault, its late process (rank, share of ddp_timeout)
#        and its KEYS); the store cases: ("store", processes, scenario, what each process takes)
CASES = {
    "timer, 2 processes": ("timer", 2, "all", "eval", "none", None, False),
    "timer, 2 processes, uneven group first": ("timer", 2, "all", "eval", "uneven", None, False),
    "timer, 2 processes, even group first": ("timer", 2, "all", "eval", "even", None, False),
    "timer, 4 processes, uneven group first": ("timer", 4, "all", "eval", "uneven", None, False),
    "training, main only": ("training", 2, "main", "none", "none", [([], True)], False),
    "training, main only with evaluation data": ("training", 2, "main", "eval", "none", [FELL_BACK], False),
    "training, every process": ("training", 2, "all", "eval", "none", [SHARED], False),
    "training, every process, uneven group first": ("training", 2, "all", "eval", "uneven", [SHARED], False),
    "training, a store error on the second process": ("lost decision", 2, "all", "eval", "none", None, False),
    "training, group timeout, main only with evaluation data": (
        "training", 2, "main", "eval", "none", [FELL_BACK], True),
    "training, group timeout, every process": ("training", 2, "all", "eval", "none", [SHARED], True),
    "training, group timeout, every process then main only then every process": (
        "training", 2, "all+main+all", "eval", "none", [SHARED, FELL_BACK, SHARED], True),
    "training, group timeout, every process but the main one": (
        "training", 2, "all but main", "eval", "none", [FELL_BACK], True),
    "training, group timeout, second process late 0.6": (
        "training", 2, "all", "eval", "none", [FELL_BACK], True, None, (1, 0.6)),
    "training, group timeout, second process late 0.8": (
        "training", 2, "all", "eval", "none", [FELL_BACK], True, None, (1, 0.8)),
    "training, group timeout, main process late 0.6": (
        "training", 2, "all", "eval", "none", [FELL_BACK], True, None, (0, 0.6)),
    "training, group timeout, second process late 0.3": (
        "training", 2, "all", "eval", "none", [SHARED], True, None, (1, 0.3)),
    "training, group timeout, main process late 0.3": (
        "training", 2, "all", "eval", "none", [SHARED], True, None, (0, 0.3)),
    "training, group timeout, a store error at the main process's join": (
        "training", 2, "all+all+all", "eval", "none", [SHARED, FELL_BACK, SHARED], True, "0 1 wait:1"),
}
FOUR = {
    "training, 4 processes, every process, uneven group first": (
        "training", 4, "all", "eval", "uneven", [SHARED], False),
    "training, 4 processes, every process, even group first": (
        "training", 4, "all", "eval", "even", [SHARED], False),
    "training, 4 processes, main only with evaluation data": (
        "training", 4, "main", "eval", "none", [FELL_BACK], False),
    "training, 4 processes, group timeout, main only with evaluation data": (
        "training", 4, "main", "eval", "none", [FELL_BACK], True),
    "training, 4 processes, group timeout, ranks 0 and 1": (
        "training", 4, "first two", "eval", "none", [FELL_BACK], True),
    "training, 4 processes, group timeout, every process but the main one": (
        "training", 4, "all but main", "eval", "none", [FELL_BACK], True),
    "training, 4 processes, group timeout, rank 3 late 0.6": (
        "training", 4, "all", "eval", "none", [FELL_BACK], True, None, (3, 0.6)),
    "training, 3 processes, group timeout, a store error at the main process's join": (
        "training", 3, "all+all+all", "eval", "none", [SHARED, FELL_BACK, SHARED], True, "0 1 wait:1"),
}
JOIN = {
    "training, group timeout, a failed removal of the main process's request, once reached": (
        "training", 2, "all", "eval", "none", [SHARED], True, "0 0 delete_key:1:after", None, "recorded"),
    "training, group timeout, a failed removal of the main process's confirmation": (
        "training", 2, "all", "eval", "none", [SHARED], True, "0 0 delete_key:2", None, "recorded"),
    "training, 4 processes, group timeout, a failed removal of the last confirmation": (
        "training", 4, "all", "eval", "none", [SHARED], True, "0 0 delete_key:6", None, "recorded"),
    "training, group timeout, a failed removal of a decision read": (
        "training", 2, "all", "eval", "none", [SHARED], True, "1 0 delete_key:2", None, "recorded"),
    **{f"training, 4 processes, group timeout, {what}, {label}": (
        "training", 4, registered, "eval", "none", [FELL_BACK], True, None, late, keys)
       for what, registered, late in [("ranks 0 and 1", "first two", None), ("rank 3 late 0.6", "all", (3, 0.6))]
       for label, keys in [("keys recorded", "recorded"), ("stores without compare_set", "basic")]},
    **{f"store, {scenario}, {len(want)} processes": ("store", len(want), scenario, want)
       for scenario, want in STORE_CASES + CLEAN_UP_CASES},
}


def one_run(case):
    """(problems, wall seconds, the main process's train() seconds of each run,
    the requests marked withdrawn that were left)."""
    started = time.perf_counter()
    if case[0] == "store":
        _, nproc, scenario, want = case
        with tempfile.TemporaryDirectory() as tmp:
            problems = store_problems(run_store_children(Path(tmp), scenario, nproc), want)
        return problems, time.perf_counter() - started, [], 0
    kind, nproc, registered, eval_data, before, expected, group_timeout, fault, late, keys = (
        *case, None, None, None)[:10]
    withdrawn = 0
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        trained = []
        if kind == "timer":
            problems = timer_problems(run_timer_children(folder, nproc, before))
        elif kind == "lost decision":
            adapter_platform(folder / "platform")
            problems = lost_decision_problems(run_training(folder, nproc, registered, eval_data, before, "get:2"))
        else:
            platform = adapter_platform(folder / "platform")
            run = run_training(folder, nproc, registered, eval_data, before, *([fault] if fault else []),
                               group_timeout=group_timeout, late=late, keys=keys)
            problems = training_problems(run, platform, nproc, *expected)
            trained = run[1][0]["seconds"] if run[1] else []
            withdrawn = sum(r.get("withdrawn left", 0) for r in run[1])
    return problems, time.perf_counter() - started, trained, withdrawn


def span(values):
    return f"{min(values):.1f}-{max(values):.1f} s" if values else "-"


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    chosen = sys.argv[2:]
    def named(name):
        return any(name == c or (c.endswith("*") and name.startswith(c[:-1])) for c in chosen)

    cases = {name: case for name, case in {**CASES, **FOUR, **JOIN}.items()
             if named(name) or (not chosen and name in CASES)}
    missed = []
    for name, case in cases.items():
        with ThreadPoolExecutor(PARALLEL) as pool:
            results = list(pool.map(one_run, [case] * runs))
        bad = [problems for problems, _, _, _ in results if problems]
        trained = [t for _, _, times, _ in results for t in times]
        withdrawn = sum(w for _, _, _, w in results)
        print(f"{name:58s} {len(bad):3d} of {runs} failed  runs {span([w for _, w, _, _ in results])}"
              f"{'  train() ' + span(trained) if trained else ''}"
              f"{f'  withdrawn requests left: {withdrawn}' if withdrawn else ''} (goal: 0)", flush=True)
        for problems in bad[:2]:
            print(f"    {problems[0][-400:]}")
        if bad:
            missed.append(f"goal missed: {name}: {len(bad)} of {runs} runs failed (goal: 0)")
    for line in missed:
        print(line)


if __name__ == "__main__":
    main()
