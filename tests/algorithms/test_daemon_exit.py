"""A daemon thread inside one of the kernels when the main thread returns: the
interpreter ends without aborting or hanging. Each case runs in several child
processes at once, each returning at another moment of the loop, so that the
thread is caught in different steps of the kernel."""

import os
import subprocess
import sys
import textwrap

import pytest

RUNS = 6

_CHILD = """
import sys, threading, time
import numpy as np
{setup}
def loop():
    while True:
        work()
        looped.set()
looped = threading.Event()
threading.Thread(target=loop, daemon=True).start()
looped.wait(60)
time.sleep(float(sys.argv[1]))
print("returning", flush=True)
"""

KERNELS = {
    "two-sample test": """
        from zentory_sdk.fast.algorithms.twosample import permutation_test_twosample
        rng = np.random.RandomState(0)
        X = rng.normal(size=(1000, 384)).astype(np.float32)
        Y = rng.normal(size=(1000, 384)).astype(np.float32)
        def work():
            permutation_test_twosample(X, Y, n_permutations=200)
    """,
    "forest fit": """
        from zentory_sdk.fast.algorithms.isotrees import IsolationForest
        X = np.random.RandomState(0).normal(size=(20000, 16))
        forest = IsolationForest(n_estimators=100, random_state=0)
        def work():
            forest.fit(X)
    """,
    "forest scoring": """
        from zentory_sdk.fast.algorithms.isotrees import IsolationForest
        X = np.random.RandomState(0).normal(size=(50000, 16))
        forest = IsolationForest(n_estimators=100, random_state=0).fit(X)
        def work():
            forest.decision_function(X)
    """,
}


@pytest.mark.parametrize("kernel", KERNELS, ids=list(KERNELS))
def test_interpreter_ends_cleanly_with_a_daemon_thread_in_the_kernel(kernel):
    code = _CHILD.format(setup=textwrap.dedent(KERNELS[kernel]))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    children = [subprocess.Popen([sys.executable, "-c", code, str(0.05 + 0.037 * k)],
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
                for k in range(RUNS)]
    failures = []
    try:
        for child in children:
            try:
                out, err = child.communicate(timeout=90)
            except subprocess.TimeoutExpired:
                child.kill()
                out, err = child.communicate()
                failures.append(("hung at exit", err[-500:]))
                continue
            if child.returncode != 0 or "returning" not in out:
                failures.append((child.returncode, err[-500:]))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    assert not failures, f"{len(failures)} of {RUNS} runs failed: {failures}"
