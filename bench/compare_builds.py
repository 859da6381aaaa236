"""Two builds of the package side by side on the kernels: the same calls timed
in child processes that alternate between the builds, the best of each.

    python bench/compare_builds.py BEFORE_PKG AFTER_PKG [ROUNDS]

BEFORE_PKG and AFTER_PKG are importable package trees (tools/dev.sh NAME
prints them: build/dev-NAME/pkg) that hold every module the kernels use; a
tree built from an older commit gives what a change cost. The two sides are
kept apart by their place on the command line, so the same tree given twice
shows how far the timings of one build spread. Prints each kernel's best time
per build and the ratio after / before (goal: at most 1.03x), and checks that
both builds give the same results: where they differ, a line "results differ:"
names the kernel and the script exits with status 1. A ratio over its goal is
only reported ("goal missed:"), as timings follow the machine's load.

The ratios mean something only on a quiet machine: with other work running,
two identical trees gave ratios from 0.44x to 1.62x.
"""

import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from support.daemon_exit import NET  # noqa: E402

KERNELS = {
    "two-sample test 2 x 1,000 x 384, 1,000 permutations": ("""
import numpy as np
from zentory_sdk.fast.algorithms.twosample import permutation_test_twosample
rng = np.random.RandomState(0)
X = rng.normal(size=(1000, 384)).astype(np.float32) + 1.0
Y = rng.normal(size=(1000, 384)).astype(np.float32) + 1.02
def work():
    return permutation_test_twosample(X, Y, n_permutations=1000, random_state=0)
""", 10),
    "forest fit 20,000 x 16, 100 trees": ("""
import numpy as np
from zentory_sdk.fast.algorithms.isotrees import IsolationForest
X = np.random.RandomState(0).normal(size=(20000, 16))
forest = IsolationForest(n_estimators=100, random_state=0)
def work():
    forest.fit(X)
    return [(t.split_feature, t.split_value) for t in forest.trees[:5]]
""", 5),
    "forest scoring 50,000 x 16": ("""
import numpy as np
from zentory_sdk.fast.algorithms.isotrees import IsolationForest
X = np.random.RandomState(0).normal(size=(50000, 16))
forest = IsolationForest(n_estimators=100, random_state=0).fit(X)
def work():
    return float(forest.decision_function(X).sum())
""", 5),
    "output sensitivity, 512 wide, 4 batches of 1,024 rows": (NET + """
import io, rich.console
from zentory_sdk.fast.train.layer_scorer import gradient
from zentory_sdk.fast.train.layer_scorer.gradient import LayerOutputSensitivity
real = gradient.Progress
gradient.Progress = lambda *c, **kw: real(*c, console=rich.console.Console(file=io.StringIO()), **kw)
def work():
    s = LayerOutputSensitivity(net, ["lin"])
    s.process_data(batches, 4)
    return s.compute_scores()
""", 5),
}

# The child: work() `repeats` times, the best time and the last result.
CHILD = """
import time, warnings
warnings.simplefilter("ignore")
{setup}
work()
best = float("inf")
for _ in range({repeats}):
    t0 = time.perf_counter()
    result = work()
    best = min(best, time.perf_counter() - t0)
import sys
outside = sorted(m.__file__ for n, m in list(sys.modules.items())
                 if n.startswith("zentory_sdk.fast.") and (getattr(m, "__file__", None) or "").endswith(".so")
                 and not m.__file__.startswith({tree!r}))
if outside:
    sys.exit("modules from outside the tree: " + ", ".join(outside))
print(best)
print(repr(result))
"""


def run(pkg, code, repeats):
    tree = os.path.realpath(pkg)
    env = dict(os.environ, PYTHONPATH=tree)
    proc = subprocess.run([sys.executable, "-c", CHILD.format(setup=code, repeats=repeats, tree=tree + os.sep)],
                          env=env, capture_output=True, text=True, timeout=600)
    if proc.returncode != 0:
        sys.exit(f"{pkg}: {proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else proc.returncode}")
    best, result = proc.stdout.splitlines()[-2:]
    return float(best), result


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if "-h" in argv or "--help" in argv:
        print(__doc__)
        return
    if len(argv) < 2:
        sys.exit(__doc__)
    pkgs = argv[:2]   # before, after: apart by place, even when the same tree
    rounds = int(argv[2]) if len(argv) > 2 else 3
    missed, differ = [], []
    for name, (code, repeats) in KERNELS.items():
        times, results = ([], []), [None, None]
        for _ in range(rounds):
            for side, pkg in enumerate(pkgs):
                t, results[side] = run(pkg, code, repeats)
                times[side].append(t)
        b, a = min(times[0]), min(times[1])
        same = "same results" if results[0] == results[1] else "RESULTS DIFFER"
        print(f"{name:55s} before {b:.4f} s  after {a:.4f} s  ratio {a / b:.3f}x "
              f"(goal: at most 1.03x), {same}", flush=True)
        if a / b > 1.03:
            missed.append(f"goal missed: {name}: after / before {a / b:.3f}x (goal: at most 1.03x)")
        if results[0] != results[1]:
            differ.append(f"results differ: {name}: the two builds give different results")
    for line in missed + differ:
        print(line)
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
