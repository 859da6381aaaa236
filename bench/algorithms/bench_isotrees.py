"""Isolation forest against scikit-learn's on the same data, in one run.

100,000 x 16 standard normal inliers plus 1% outliers uniform on [-4, 4]; both forests
with 100 trees of 256 rows. Prints the fit and scoring times of both, their
ratios and the ROC-AUC of each model's scores for the planted outliers.

    PYTHONPATH=build/dev-NAME/pkg .venv/bin/python bench/algorithms/bench_isotrees.py
"""

import time

import numpy as np
from sklearn.ensemble import IsolationForest as SkForest
from sklearn.metrics import roc_auc_score

from zentory_sdk.fast.algorithms.isotrees import IsolationForest

N_INLIERS, N_FEATURES, N_TREES, MAX_SAMPLES = 100_000, 16, 100, 256
REPEATS = 3


def data(seed=0):
    rng = np.random.RandomState(seed)
    inliers = rng.normal(size=(N_INLIERS, N_FEATURES))
    outliers = rng.uniform(-4.0, 4.0, size=(N_INLIERS // 100, N_FEATURES))
    X = np.vstack([inliers, outliers])
    y = np.r_[np.zeros(len(inliers)), np.ones(len(outliers))]
    return X, y


def best_of(fn):
    best, out = float("inf"), None
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    X, y = data()
    ours = IsolationForest(n_estimators=N_TREES, max_samples=MAX_SAMPLES, random_state=0)
    theirs = SkForest(n_estimators=N_TREES, max_samples=MAX_SAMPLES, random_state=0)

    fit_ours, _ = best_of(lambda: ours.fit(X))
    fit_theirs, _ = best_of(lambda: theirs.fit(X))
    score_ours, s_ours = best_of(lambda: ours.decision_function(X))
    score_theirs, s_theirs = best_of(lambda: theirs.decision_function(X))

    # Ours: higher is more anomalous. scikit-learn's decision_function: lower
    # is more anomalous, so its negation ranks the outliers first.
    auc_ours = roc_auc_score(y, s_ours)
    auc_theirs = roc_auc_score(y, -s_theirs)

    print(f"data: {X.shape[0]} x {X.shape[1]}, {N_TREES} trees of {MAX_SAMPLES} rows")
    print(f"fit     ours {fit_ours * 1e3:8.1f} ms   scikit-learn {fit_theirs * 1e3:8.1f} ms"
          f"   speed-up {fit_theirs / fit_ours:5.1f}x")
    print(f"score   ours {score_ours * 1e3:8.1f} ms   scikit-learn {score_theirs * 1e3:8.1f} ms"
          f"   speed-up {score_theirs / score_ours:5.1f}x")
    print(f"ROC-AUC ours {auc_ours:.4f}   scikit-learn {auc_theirs:.4f}"
          f"   difference {auc_ours - auc_theirs:+.4f}")


if __name__ == "__main__":
    main()
