"""A daemon thread inside one of the kernels when the main thread returns: the
interpreter ends without aborting or hanging. Each case runs in several child
processes at once, each returning at another moment of the loop, so that the
thread is caught in different steps of the kernel."""

import pytest

from support import child_env
from support.daemon_exit import (FIT_AT_EXIT, SCORING_AT_EXIT, WORK, child_after_fork,
                                 failed_exits, fork_beside, join_at_exit, late_load, loop_at_exit,
                                 seconds_to_end)

RUNS = 6

KERNELS = ["two-sample test", "forest fit", "forest scoring"]


def delays(low=0.05, step=0.037):
    return [[low + step * k] for k in range(RUNS)]


@pytest.mark.parametrize("kernel", KERNELS)
def test_interpreter_ends_cleanly_with_a_daemon_thread_in_the_kernel(kernel):
    failures = failed_exits(loop_at_exit(WORK[kernel]), delays())
    assert not failures, f"{len(failures)} of {RUNS} runs failed: {failures}"


@pytest.mark.parametrize("kernel", KERNELS)
def test_an_exit_function_joins_a_thread_caught_in_the_kernel(kernel):
    # the thread ends (SystemExit) instead of stopping for good, so a join
    # without a time-out returns
    failures = failed_exits(join_at_exit(WORK[kernel]), delays(),
                            check=lambda out: None if "joined" in out else "not joined", timeout=60)
    assert not failures, f"{len(failures)} of {RUNS} runs failed: {failures}"


def test_a_non_daemon_thread_loads_the_kernels_after_the_main_thread_returned():
    failures = failed_exits(late_load(WORK["two-sample test"]), [[0.2], [0.5]], timeout=60,
                            check=lambda out: None if "late call done" in out else "no late call")
    assert not failures, failures


def _forked_child_is_quick(out):
    status, _, exit_functions = child_after_fork(out) or (None, None, None)
    if status != 0 or "child drew" not in out:
        return f"child status {status}"
    # a child that waited for a call only its parent has took 10 s or more
    return None if exit_functions < 5 else f"child's exit functions took {exit_functions} s"


@pytest.mark.parametrize("kernel", ["two-sample test", "forest fit"])
def test_a_fork_beside_the_kernel_gives_a_child_that_draws_and_ends_at_once(kernel):
    # the two-sample test holds NumPy's generator lock and runs BLAS products
    # on its thread; the forest fit is a gated call under way at the fork
    failures = failed_exits(fork_beside(WORK[kernel]), delays(0.01, 0.023), timeout=60,
                            check=_forked_child_is_quick)
    assert not failures, f"{len(failures)} of {RUNS} runs failed: {failures}"


# (child code, its arguments): calls that would take a minute (the fit) or
# ten times as long as scoring a tenth of the rows
LONG_CALLS = {
    "forest fit": (FIT_AT_EXIT, [20000, 0.5]),
    "forest scoring": (SCORING_AT_EXIT, [1.0]),
}


@pytest.mark.parametrize("call", list(LONG_CALLS))
def test_a_long_forest_call_on_a_daemon_thread_ends_with_the_interpreter(call):
    # the fit stops before its next tree, the scoring before its next rows,
    # and the process ends at once, not after the exit wait's 10 s
    code, args = LONG_CALLS[call]
    took, status, out, err = seconds_to_end(code, *args, env=child_env(), timeout=120)
    assert status == 0, (status, out[-500:], err[-2000:])
    assert took < 5, f"the process ended {took:.1f} s after its main thread returned\n{out}"
