"""A daemon thread scoring layers when the main thread returns: its statistic
updates give the GIL up on large outputs, and the interpreter still ends
without aborting. Several child processes at once, each returning at another
moment."""

import pytest

from support.daemon_exit import WORK, failed_exits, first_call_at_exit, loop_at_exit

RUNS = 4

SCORERS = ["output sensitivity", "rank estimator"]


@pytest.mark.filterwarnings("ignore:Full backward hook:UserWarning")
@pytest.mark.parametrize("scorer", SCORERS)
def test_interpreter_ends_cleanly_with_a_daemon_thread_scoring(scorer):
    delays = [[0.03 + 0.041 * k] for k in range(RUNS)]
    failures = failed_exits(loop_at_exit(WORK[scorer]), delays)
    assert not failures, f"{len(failures)} of {RUNS} runs failed: {failures}"


@pytest.mark.filterwarnings("ignore:Full backward hook:UserWarning")
@pytest.mark.parametrize("scorer", SCORERS)
def test_a_first_call_made_while_the_exit_functions_run_ends_cleanly(scorer):
    delays = [[0.02 + 0.1 * k] for k in range(RUNS)]
    failures = failed_exits(first_call_at_exit(WORK[scorer]), delays)
    assert not failures, f"{len(failures)} of {RUNS} runs failed: {failures}"
