"""A child forked from a process in which the interceptor has printed lines
or started its worker: the child's lines are written by a writer of its own,
the parent's pending lines by the parent alone, and the child's requests
start a worker of its own."""

import pytest

from support.interceptor import forked_once, model_line


@pytest.mark.parametrize("shape", ["line written", "stalled backlog"])
def test_child_prints_its_own_lines_and_exits_at_once(shape):
    run = forked_once(shape)
    assert run["status"] == 0 and run["child"] == "0", run["stderr"][-3000:]
    # nothing of the parent's backlog a second time, nor its count of drops
    assert run["child lines"] == [model_line("child", 1)]
    assert run["exit functions"] < 1.0  # no wait for a writer that only the parent has
    parent = run["parent lines"]
    if shape == "stalled backlog":
        # the parent's writer writes what was handed over before the fork
        busy = [line for line in parent if "Console busy: " in line]
        assert busy and [line for line in parent if line not in busy][:256] == [
            model_line("parent", n) for n in range(1, 257)]
    else:
        assert parent == [model_line("parent", 1)]


@pytest.mark.parametrize("shape", ["worker running", "worker starting"])
def test_child_requests_start_a_worker_of_its_own(shape):
    # "worker starting": another thread of the parent is starting the worker
    # at the fork
    run = forked_once(shape)
    assert run["status"] == 0 and run["child"] == "0", run["stderr"][-3000:]
    worker = run["worker"]
    # the exit wait knows the child's worker alone
    assert worker == {"drained": True, "grew": worker["grew"], "own worker": True, "exit wait": [True]}
    assert worker["grew"] >= 2
