"""Stand-in for the SDK's shift-detection pipeline, built on the project's own statistics.

`OODPipeline(reference_rows)` fits an isolation forest on the reference rows and
calibrates its outlier threshold on them; `detect_shift(live_rows)` runs the
maximum-mean-discrepancy permutation test of live against reference rows and
labels the live rows with the forest. Both are seeded, so the same rows give
the same result.
"""

from typing import Optional

import numpy as np
from pydantic import BaseModel

from zentory_sdk.fast.algorithms.isotrees import IsolationForest
from zentory_sdk.fast.algorithms.twosample import twosample_test_with_effect_size


class ShiftResult(BaseModel):
    shift_detected: bool
    p_value: float
    mmd: float
    outlier_fraction: float
    n_reference: int
    n_live: int


class OODPipeline:
    def __init__(self, reference_rows, n_estimators: int = 50, n_permutations: int = 200,
                 alpha: float = 0.05, random_state: Optional[int] = 0):
        self.reference = np.asarray(reference_rows, dtype=np.float32)
        if self.reference.ndim != 2 or len(self.reference) == 0:
            raise ValueError("reference rows must form a non-empty two-dimensional array")
        self.n_permutations = n_permutations
        self.alpha = alpha
        self.random_state = random_state
        self.forest = IsolationForest(n_estimators=n_estimators,
                                      max_samples=min(256, len(self.reference)),
                                      random_state=random_state).fit(self.reference)
        self.forest.predict(self.reference)  # fixes the outlier threshold on the reference

    def detect_shift(self, live_rows) -> ShiftResult:
        live = np.asarray(live_rows, dtype=np.float32)
        mmd, p_value = twosample_test_with_effect_size(
            self.reference, live, n_permutations=self.n_permutations, random_state=self.random_state)
        outliers = float(np.mean(self.forest.predict(live) == 1))  # 1 marks an outlier
        return ShiftResult(shift_detected=bool(p_value < self.alpha), p_value=float(p_value),
                           mmd=float(mmd), outlier_fraction=outliers,
                           n_reference=len(self.reference), n_live=len(live))
