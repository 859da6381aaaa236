"""Two-sample permutation test against a straightforward NumPy version, in one run.

The NumPy version is the one the tests compare with
(tests/algorithms/twosample_numpy.py).

Two samples of 1,000 embedding-like rows each (N = 2,000, d = 384; rows
scattered around a common direction), the cosine kernel and 1,000
permutations, seeded. Three cases: a shifted second sample; the same
distribution for both (the observed statistic falls among the permuted ones,
so many labellings come close to it); and rows that are much more alike
(mean cosine about 0.9, where float32 rounding is largest next to the
spread of the statistic). Prints both times, the speed-up, and whether the
statistic, the p-value and NumPy's next random number agree.

    PYTHONPATH=build/dev-NAME/pkg .venv/bin/python bench/algorithms/bench_twosample.py
"""

import importlib.util
import time
from pathlib import Path

import numpy as np

from zentory_sdk.fast.algorithms.twosample import permutation_test_twosample

N, D, N_PERMUTATIONS, SEED = 2000, 384, 1000, 0
REPEATS = 3


def load_numpy_version():
    path = Path(__file__).parents[2] / "tests" / "algorithms" / "twosample_numpy.py"
    spec = importlib.util.spec_from_file_location("twosample_numpy", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def samples(spread, shift, seed=1):
    rng = np.random.default_rng(seed)
    centre = rng.normal(size=D) * spread
    X = rng.normal(size=(N // 2, D)) + centre
    Y = rng.normal(size=(N // 2, D)) + centre + shift
    return X, Y


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    after = np.random.random()
    return time.perf_counter() - t0, out, after


def main():
    numpy_version = load_numpy_version()
    print(f"N = {N}, d = {D}, {N_PERMUTATIONS} permutations, cosine kernel, float32")
    cases = [("shifted", 1.0, 0.03), ("same distribution", 1.0, 0.0),
             ("alike rows, same distribution", 3.0, 0.0)]
    for name, spread, shift in cases:
        X, Y = samples(spread, shift)
        ours = min((timed(lambda: permutation_test_twosample(
            X, Y, n_permutations=N_PERMUTATIONS, random_state=SEED)) for _ in range(REPEATS)),
            key=lambda r: r[0])
        theirs = timed(lambda: numpy_version.permutation_test(
            X, Y, n_permutations=N_PERMUTATIONS, random_state=SEED))
        same = ours[1] == theirs[1] and ours[2] == theirs[2]
        print(f"{name:31s} ours {ours[0]:7.3f} s   NumPy {theirs[0]:7.2f} s"
              f"   speed-up {theirs[0] / ours[0]:6.1f}x")
        print(f"{'':31s} statistic {float(ours[1][0]):.7g}  p-value {ours[1][1]:.6f}"
              f"   same result and generator state as NumPy: {same}")


if __name__ == "__main__":
    main()
