"""Two-sample permutation test against two NumPy versions, in one run.

Peers, measured in the same run with interleaved repeats (the minimum of
each is taken; the NumPy loop runs once at the largest size):
- the NumPy loop: the plain version the tests compare with
  (tests/support/twosample_numpy.py), two matrix-vector products per
  relabelling;
- batched NumPy (below): the relabellings of a round valued with one float32
  matrix product of their label rows and the normalised rows, NumPy's own
  evaluation for those near the observed value.

Two samples of n embedding-like rows each (d = 384, rows scattered around a
common direction, the second shifted slightly), the cosine kernel and 1,000
permutations, seeded. Prints the times, the ratios of each peer's time to
ours, and whether the statistic, the p-value and NumPy's next random number
agree with the NumPy loop.

    PYTHONPATH=build/dev-NAME/pkg .venv/bin/python bench/algorithms/bench_twosample.py [--quick]

--quick leaves out the largest size.
"""

import importlib.util
import sys
import time
from pathlib import Path

import numpy as np

from zentory_sdk.fast.algorithms.twosample import permutation_test_twosample

D, N_PERMUTATIONS, SEED = 384, 1000, 0
# rows per sample, repeats (the NumPy loop at the largest size runs once)
SIZES = [(200, 5), (1000, 3), (5000, 3)]


def load_numpy_loop():
    path = Path(__file__).parents[2] / "tests" / "support" / "twosample_numpy.py"
    spec = importlib.util.spec_from_file_location("twosample_numpy", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


loop = load_numpy_loop()


def batched_numpy(X, Y, n_permutations=1000, random_state=None, round_size=256):
    """The test with a round of relabellings valued by one float32 GEMM: for
    K = Zn Zn^T the quadratic form of a 0/1 labelling m is |Zn^T m|^2. Values
    within a rounding window of the observed one are evaluated again as the
    NumPy loop does."""
    if random_state is not None:
        np.random.seed(random_state)
    n_x, n_y = len(X), len(Y)
    Z = np.vstack([X, Y])
    N = n_x + n_y
    norms = np.linalg.norm(Z, axis=1, keepdims=True)
    norms[norms == 0] = 1
    Zn = (Z / norms).astype(np.float32)
    K = Zn @ Zn.T
    lab_x = np.zeros(N, dtype=np.float32)
    lab_x[:n_x] = 1.0
    sq_observed = loop.sq_from_labels(K, lab_x, n_x, 1.0 - lab_x, n_y)
    observed = np.sqrt(sq_observed)

    rows = K.sum(axis=1, dtype=np.float64)
    diag = K.diagonal().astype(np.float64)
    total, diag_total = rows.sum(), diag.sum()
    dx, dy, dxy = n_x * (n_x - 1), n_y * (n_y - 1), n_x * n_y
    # float32 rounding of the pair sums, with a wide margin
    window = 256 * 2.0**-24 * np.abs(K).sum(dtype=np.float64) / min(dx, dy, dxy)

    count = 0
    for start in range(0, n_permutations, round_size):
        n = min(round_size, n_permutations - start)
        heads = np.stack([np.random.permutation(N)[:n_x] for _ in range(n)])
        L = np.zeros((n, N), dtype=np.float32)
        L[np.repeat(np.arange(n), n_x), heads.ravel()] = 1.0
        U = L @ Zn
        S = np.einsum("ij,ij->i", U, U, dtype=np.float64)
        Rx = L.astype(np.float64) @ rows
        Dx = L.astype(np.float64) @ diag
        Sy, Sxy = total - 2 * Rx + S, Rx - S
        value = (S - Dx) / dx + (Sy - (diag_total - Dx)) / dy - 2 * Sxy / dxy
        value = np.maximum(value, 0.0)  # clamped, as the statistic is
        near = np.abs(value - sq_observed) <= window
        count += int(np.count_nonzero(value[~near] >= sq_observed))
        for k in np.flatnonzero(near):
            lab = L[k]
            count += bool(np.sqrt(loop.sq_from_labels(K, lab, n_x, 1.0 - lab, n_y)) >= observed)
    return observed, (count + 1) / (n_permutations + 1)


def samples(n, seed=1):
    rng = np.random.default_rng(seed)
    centre = rng.normal(size=D)
    return rng.normal(size=(n, D)) + centre, rng.normal(size=(n, D)) + centre + 0.01


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out, np.random.random()


def main():
    quick = "--quick" in sys.argv
    print(f"d = {D}, {N_PERMUTATIONS} permutations, cosine kernel, float32; "
          "minimum of interleaved repeats")
    runs = {
        "ours": permutation_test_twosample,
        "NumPy loop": loop.permutation_test,
        "batched NumPy": batched_numpy,
    }
    for n, repeats in SIZES[:2] if quick else SIZES:
        X, Y = samples(n)
        best = {}
        for repeat in range(repeats):
            for name, fn in runs.items():
                if name == "NumPy loop" and n >= 5000 and repeat > 0:
                    continue
                t, out, after = timed(lambda: fn(X, Y, n_permutations=N_PERMUTATIONS,
                                                 random_state=SEED))
                if name not in best or t < best[name][0]:
                    best[name] = (t, out, after)
        ours = best["ours"][0]
        reference = best["NumPy loop"][1:]
        print(f"N = 2 x {n:5d}: ours {ours * 1e3:8.1f} ms   "
              f"NumPy loop {best['NumPy loop'][0] * 1e3:8.1f} ms "
              f"({best['NumPy loop'][0] / ours:5.1f}x)   "
              f"batched NumPy {best['batched NumPy'][0] * 1e3:8.1f} ms "
              f"({best['batched NumPy'][0] / ours:5.1f}x)")
        print(f"{'':15s}p-value {best['ours'][1][1]:.6f}; ours the same as the NumPy loop "
              f"(statistic, p-value, generator): {best['ours'][1:] == reference}; "
              f"batched NumPy the same p-value: {best['batched NumPy'][1][1] == reference[0][1]}")


if __name__ == "__main__":
    main()
