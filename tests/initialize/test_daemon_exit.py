"""initialize_adapter on a daemon thread when the main thread returns: exit
catches it in a loading step (the window where the run itself is outside any
kernel), and the interpreter still ends cleanly, after the run stopped
instead of returning."""

import pytest

from support.daemon_exit import failed_exits

RUNS = 4

# The analysis model's load signals, then gives the GIL up for a while (as a
# real load does), so that the main thread returns while the run is in it.
CHILD = """
import io, os, sys, tempfile, threading, time
os.environ["HF_HUB_OFFLINE"] = "1"
import rich.console
from zentory_sdk.dto.adapter import AdapterArgs, InitArgs, TrainArgs
from zentory_sdk.fast.train import initialize
from zentory_sdk.fast.train.layer_scorer import gradient
from zentory_sdk.fast.train.rank import rankscope
from zentory_sdk.utils.model import save_tiny_model

quiet = lambda cls: (lambda *a, **kw: cls(*a, **{**kw, "file": io.StringIO()}))
initialize.Console = quiet(rich.console.Console)
for mod in (gradient, rankscope):
    real = mod.Progress
    mod.Progress = lambda *cols, _real=real, **kw: _real(
        *cols, console=rich.console.Console(file=io.StringIO()), **kw)

work = tempfile.mkdtemp()
model_path = save_tiny_model(os.path.join(work, "model"))
dataset_path = os.path.join(work, "train.txt")
with open(dataset_path, "w") as f:
    f.write("".join(f"sample {i}: the quick brown fox\\n" for i in range(8)))

loading = threading.Event()
real_load = initialize.load_model
def load_model(*a, **kw):
    loading.set()
    time.sleep(float(sys.argv[1]))
    return real_load(*a, **kw)
initialize.load_model = load_model

def run():
    initialize.initialize_adapter(AdapterArgs(), TrainArgs(), InitArgs(n_test_samples=4),
                                  model_path, dataset_path, work, None, os.path.join(work, "run"))
    os.write(1, b"run returned\\n")
threading.Thread(target=run, daemon=True).start()
assert loading.wait(120)
print("returning", flush=True)
"""


def test_exit_during_a_load_step_ends_cleanly_and_the_run_does_not_return():
    delays = [[0.05 + 0.15 * k] for k in range(RUNS)]
    failures = failed_exits(CHILD, delays)
    assert not failures, f"{len(failures)} of {RUNS} runs failed: {failures}"
