"""A daemon thread inside one of the kernels when the main thread returns: the
interpreter ends without aborting or hanging. Each case runs in several child
processes at once, each returning at another moment of the loop, so that the
thread is caught in different steps of the kernel."""

import pytest

from support.daemon_exit import failed_exits, loop_at_exit

RUNS = 6

KERNELS = {
    "two-sample test": """
        import numpy as np
        from zentory_sdk.fast.algorithms.twosample import permutation_test_twosample
        rng = np.random.RandomState(0)
        X = rng.normal(size=(1000, 384)).astype(np.float32)
        Y = rng.normal(size=(1000, 384)).astype(np.float32)
        def work():
            permutation_test_twosample(X, Y, n_permutations=200)
    """,
    "forest fit": """
        import numpy as np
        from zentory_sdk.fast.algorithms.isotrees import IsolationForest
        X = np.random.RandomState(0).normal(size=(20000, 16))
        forest = IsolationForest(n_estimators=100, random_state=0)
        def work():
            forest.fit(X)
    """,
    "forest scoring": """
        import numpy as np
        from zentory_sdk.fast.algorithms.isotrees import IsolationForest
        X = np.random.RandomState(0).normal(size=(50000, 16))
        forest = IsolationForest(n_estimators=100, random_state=0).fit(X)
        def work():
            forest.decision_function(X)
    """,
}


@pytest.mark.parametrize("kernel", KERNELS, ids=list(KERNELS))
def test_interpreter_ends_cleanly_with_a_daemon_thread_in_the_kernel(kernel):
    delays = [[0.05 + 0.037 * k] for k in range(RUNS)]
    failures = failed_exits(loop_at_exit(KERNELS[kernel]), delays)
    assert not failures, f"{len(failures)} of {RUNS} runs failed: {failures}"
