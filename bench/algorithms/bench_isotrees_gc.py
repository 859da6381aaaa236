"""Isolation-forest fits with Python's garbage collector on against the same
fits with it off, in one run.

40 fits of 100 trees on 2,000 x 16 standard normal rows each way, alternating,
one forest kept at a time (each fit replaces the forest before it, as a
collector that refits every cycle does). The ~12,500 node objects of a forest must not make the fit's cost
depend on the garbage collector: prints the median fit with collection on over
the median with it off (goal: at most 1.1) and the slowest fit with collection
on over its median (goal: at most 1.5).

    PYTHONPATH=build/dev-NAME/pkg .venv/bin/python bench/algorithms/bench_isotrees_gc.py
"""

import gc
import statistics
import time

import numpy as np

from zentory_sdk.fast.algorithms.isotrees import IsolationForest

N_ROWS, N_FEATURES, N_TREES, FITS = 2_000, 16, 100, 40


def fit_times(X):
    """The times of FITS fits with collection off and FITS with it on,
    alternating, so that the machine's drift affects both alike."""
    was = gc.isenabled()
    times = {False: [], True: []}
    forest = None
    try:
        for seed in range(FITS):
            for collect in (False, True):
                (gc.enable if collect else gc.disable)()
                t0 = time.perf_counter()
                forest = IsolationForest(n_estimators=N_TREES, random_state=seed).fit(X)
                times[collect].append(time.perf_counter() - t0)
    finally:
        (gc.enable if was else gc.disable)()
    del forest
    return times[False], times[True]


def main():
    X = np.random.RandomState(0).normal(size=(N_ROWS, N_FEATURES))
    fit_times(X)  # warm-up
    gc.collect()
    off, on = fit_times(X)
    med_on, med_off = statistics.median(on), statistics.median(off)
    print(f"{FITS} fits of {N_TREES} trees on {N_ROWS} x {N_FEATURES} rows each way")
    print(f"median fit   collection on {med_on * 1e3:7.2f} ms   off {med_off * 1e3:7.2f} ms")
    print(f"slowest fit  collection on {max(on) * 1e3:7.2f} ms   off {max(off) * 1e3:7.2f} ms")
    print(f"median on / median off     {med_on / med_off:5.2f}  (goal <= 1.1)")
    print(f"slowest on / median on     {max(on) / med_on:5.2f}  (goal <= 1.5)")
    print(f"slowest off / median off   {max(off) / med_off:5.2f}  (the machine's own spread)")
    if med_on / med_off > 1.1:
        print(f"goal missed: isolation-forest fit, median with collection on / off "
              f"{med_on / med_off:.2f} (goal: at most 1.1)")
    if max(on) / med_on > 1.5:
        print(f"goal missed: isolation-forest fit with collection on, slowest / median "
              f"{max(on) / med_on:.2f} (goal: at most 1.5)")


if __name__ == "__main__":
    main()
