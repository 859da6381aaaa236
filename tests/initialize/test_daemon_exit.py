"""initialize_adapter on a daemon thread when the main thread returns: exit
catches it in a loading step (the window where the run itself is outside any
kernel), and the interpreter still ends cleanly, after the run stopped
instead of returning."""

import pytest

from support.daemon_exit import WORK, failed_exits

RUNS = 4

# The analysis model's load signals, then gives the GIL up for a while (as a
# real load does), so that the main thread returns while the run is in it.
CHILD = WORK["initialize_adapter"] + """
import sys, threading, time
loading = threading.Event()
real_load = initialize.load_model
def load_model(*a, **kw):
    loading.set()
    time.sleep(float(sys.argv[1]))
    return real_load(*a, **kw)
initialize.load_model = load_model

def run():
    work()
    os.write(1, b"run returned\\n")
threading.Thread(target=run, daemon=True).start()
assert loading.wait(120)
print("returning", flush=True)
"""


def test_exit_during_a_load_step_ends_cleanly_and_the_run_does_not_return():
    delays = [[0.05 + 0.15 * k] for k in range(RUNS)]
    failures = failed_exits(CHILD, delays)
    assert not failures, f"{len(failures)} of {RUNS} runs failed: {failures}"
