"""A daemon thread inside one of the kernels when the main thread returns: the
interpreter ends without aborting or hanging. Each case runs in several child
processes at once, each returning at another moment of the loop, so that the
thread is caught in different steps of the kernel."""

import pytest

from support.daemon_exit import WORK, failed_exits, loop_at_exit

RUNS = 6

KERNELS = ["two-sample test", "forest fit", "forest scoring"]


@pytest.mark.parametrize("kernel", KERNELS)
def test_interpreter_ends_cleanly_with_a_daemon_thread_in_the_kernel(kernel):
    delays = [[0.05 + 0.037 * k] for k in range(RUNS)]
    failures = failed_exits(loop_at_exit(WORK[kernel]), delays)
    assert not failures, f"{len(failures)} of {RUNS} runs failed: {failures}"
