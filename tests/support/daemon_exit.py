"""Children whose main thread returns while a daemon thread is inside native
code: they must end cleanly (status 0, no abort, no hang at exit)."""

import re
import subprocess
import sys
import textwrap
import time

from support import child_env, communicate_all

# What a child's daemon thread does over and over, by name: code that
# defines work(), a call of one kernel.
NET = """
import torch
from types import SimpleNamespace
from torch import nn
class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.lin = nn.Linear(512, 512)
    def forward(self, x):
        return SimpleNamespace(loss=self.lin(x).sum())
net = Net()
batches = [{"x": torch.randn(1024, 512)}] * 4
"""

WORK = {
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
    "output sensitivity": NET + """
from zentory_sdk.fast.train.layer_scorer.gradient import LayerOutputSensitivity
def work():
    LayerOutputSensitivity(net, ["lin"]).process_data(batches, 4)
""",
    "magnitude": NET + """
from zentory_sdk.fast.train.layer_scorer.magnitude import LayerScorerParamMagnitude
def work():
    LayerScorerParamMagnitude(net, ["lin"]).compute_scores()
""",
    "rank estimator": NET + """
from zentory_sdk.fast.train.rank.rankscope import EmpiricalRankEstimator4Bit
def work():
    EmpiricalRankEstimator4Bit(net, ["lin"]).process_data(batches, 4)
""",
    "rank estimate": NET + """
from zentory_sdk.fast.train.rank.rankscope import EmpiricalRankEstimator4Bit
def work():
    estimator = EmpiricalRankEstimator4Bit(net, ["lin"])
    estimator.process_data(batches, 4)
    estimator.estimate_rank()
""",
    # a whole run on a tiny local model, its consoles kept quiet
    "initialize_adapter": """
import io, os, tempfile
os.environ["HF_HUB_OFFLINE"] = "1"
import rich.console
from zentory_sdk.dto.adapter import AdapterArgs, InitArgs, TrainArgs
from zentory_sdk.fast.train import initialize
from zentory_sdk.fast.train.layer_scorer import gradient
from zentory_sdk.fast.train.rank import rankscope
from zentory_sdk.utils.model import save_tiny_model
initialize.Console = lambda *a, **kw: rich.console.Console(*a, **{**kw, "file": io.StringIO()})
for mod in (gradient, rankscope):
    real = mod.Progress
    mod.Progress = lambda *cols, _real=real, **kw: _real(
        *cols, console=rich.console.Console(file=io.StringIO()), **kw)
work_dir = tempfile.mkdtemp()
model_path = save_tiny_model(os.path.join(work_dir, "model"))
dataset_path = os.path.join(work_dir, "train.txt")
with open(dataset_path, "w") as f:
    f.write("".join(f"sample {i}: the quick brown fox\\n" for i in range(8)))
def work():
    initialize.initialize_adapter(AdapterArgs(), TrainArgs(), InitArgs(n_test_samples=4),
                                  model_path, dataset_path, work_dir, None,
                                  os.path.join(work_dir, "run"))
""",
}

# The child's daemon thread calls work() over and over (until `stop` is set);
# the main thread goes on once it has looped, after the delay given as its
# argument. LOOP_AT_EXIT then returns.
_LOOPING = """
def loop():
    while not stop.is_set():
        work()
        looped.set()
looped = threading.Event()
worker = threading.Thread(target=loop, daemon=True)
worker.start()
assert looped.wait(120)
time.sleep(float(sys.argv[1]))
"""

LOOP_AT_EXIT = """
import sys, threading, time
stop = threading.Event()  # never set
{setup}
""" + _LOOPING + """
print("returning", flush=True)
"""


# The daemon thread makes its first call of work() while an exit function
# waits (the module was loaded, but nothing of it ran before exit): the
# exit function sleeps for the time given as the argument.
FIRST_CALL_AT_EXIT = """
import atexit, sys, threading, time
{setup}
def loop():
    while True:
        work()
def at_exit():
    threading.Thread(target=loop, daemon=True).start()
    time.sleep(float(sys.argv[1]))
atexit.register(at_exit)
print("returning", flush=True)
"""


# An exit function registered before the package loads (so it runs after the
# package's exit wait) stops the daemon thread's loop and joins it without a
# time-out, as plain Python allows; the main thread returns after the delay
# given as the argument.
JOIN_AT_EXIT = """
import atexit, sys, threading, time
stop = threading.Event()
def at_exit():
    stop.set()
    worker.join()
    print("joined", flush=True)
atexit.register(at_exit)
{setup}
""" + _LOOPING + """
print("returning", flush=True)
"""

# The main thread forks, after the delay given as the argument, while a daemon
# thread loops work(); the child draws from NumPy's global generator and exits
# through the exit functions, the last of which says when they were done. The
# parent says how the child ended and how long it took from the fork.
FORK_BESIDE = """
import atexit, os, sys, threading, time
parent = os.getpid()
def exit_functions_done():  # registered before the package loads: runs last
    if os.getpid() != parent:
        os.write(1, f"child's exit functions done after {{time.monotonic() - started:.2f}} s\\n".encode())
atexit.register(exit_functions_done)
stop = threading.Event()  # never set
{setup}
""" + _LOOPING + """
started = time.monotonic()
pid = os.fork()
if pid == 0:
    import numpy
    numpy.random.permutation(10)
    print("child drew", flush=True)
    sys.exit(0)
_, status = os.waitpid(pid, 0)
print(f"child status {{os.waitstatus_to_exitcode(status)}} after {{time.monotonic() - started:.2f}} s",
      flush=True)
print("returning", flush=True)
"""

# Two threads fork 20 times each, at once, while a daemon thread loops work();
# each forked child ends at once.
TWO_FORKERS_BESIDE = """
import os, sys, threading, time
stop = threading.Event()  # never set
{setup}
""" + _LOOPING + """
def forker():
    for _ in range(20):
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
forkers = [threading.Thread(target=forker) for _ in range(2)]
for thread in forkers:
    thread.start()
for thread in forkers:
    thread.join()
print("returning", flush=True)
"""

# Child code: waited(pid, seconds), the exit code of this process's child
# `pid`, or None when it has not ended within `seconds` (it is killed then).
WAITED = """
import os, signal, time
def waited(pid, seconds):
    deadline = time.monotonic() + seconds
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None
        time.sleep(0.01)
"""

# Two daemon threads loop work() while the main thread forks 40 times, 10 ms
# apart; each forked child draws from NumPy's global generator and ends. Each
# child is waited for 5 s at most: "every forked child drew", or how many did
# not.
FORKS_BESIDE_TWO_LOOPS = WAITED + """
import sys, threading
import numpy as np
{setup}
def loop(looped):
    while True:
        work()
        looped.set()
loops = [threading.Event() for _ in range(2)]
for looped in loops:
    threading.Thread(target=loop, args=(looped,), daemon=True).start()
for looped in loops:
    assert looped.wait(120)
time.sleep(float(sys.argv[1]))
failed = 0
for _ in range(40):
    pid = os.fork()
    if pid == 0:
        np.random.permutation(10)
        os._exit(0)
    failed += waited(pid, 5) != 0
    time.sleep(0.01)
print(f"{{failed}} of 40 forked children stuck or failed" if failed else "every forked child drew",
      flush=True)
print("returning", flush=True)
"""

# A two-sample test whose subsamples are drawn from 200,000 rows each.
SUBSAMPLING_TEST = """
import numpy as np
from zentory_sdk.fast.algorithms.twosample import permutation_test_twosample
rng = np.random.RandomState(0)
X = rng.normal(size=(200_000, 16)).astype(np.float32)
Y = rng.normal(size=(200_000, 16)).astype(np.float32)
def work():
    permutation_test_twosample(X, Y, n_permutations=20, subsample=50)
"""

# While the exit wait waits for a call under way, a daemon thread that never
# made a call forks, as a process pool's worker handler refilling the pool
# does; the moment is known from a third thread, whose calls raise SystemExit
# once exit has begun. The forked child calls on its own thread and on a new
# one, and prints the results as "child [R1, R2]"; the main thread returns
# after the delay given as the argument (none: at once). The setup code
# defines call(), a gated call, and call_waiting_for(event), one that waits
# for the event.
FORK_DURING_EXIT_WAIT = """
import os, sys, threading, time
{setup}
release, begun = threading.Event(), threading.Event()
def caller():
    try:
        while True:
            call()
    except SystemExit:
        begun.set()
def forker():
    begun.wait(30)
    pid = os.fork()
    if pid == 0:
        results = [call()]
        other = threading.Thread(target=lambda: results.append(call()))
        other.start()
        other.join(10)
        os.write(1, f"child {{results}}\\n".encode())
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    os.write(1, f"child status {{os.waitstatus_to_exitcode(status)}}\\n".encode())
    release.set()
threading.Thread(target=call_waiting_for, args=(release,), daemon=True).start()
for target in (caller, forker):
    threading.Thread(target=target, daemon=True).start()
time.sleep(float(sys.argv[1]) if len(sys.argv) > 1 else 0)
print("returning", flush=True)
"""

# FORK_DURING_EXIT_WAIT's calls as two-sample tests, and what its child prints.
TWOSAMPLE_CALLS = """
import numpy as np
from zentory_sdk.fast.algorithms.twosample import (permutation_test_twosample,
                                                   twosample_sq_from_labels)
K = np.array([[2, 1, 0, 0], [1, 2, 0, 0], [0, 0, 2, 1], [0, 0, 1, 2]], dtype=np.float32)
lab_x = np.array([1, 1, 0, 0], dtype=np.float32)
X = np.random.RandomState(0).normal(size=(40, 8))
def call():
    sq = twosample_sq_from_labels(K, lab_x, 2, 1 - lab_x, 2)
    _, p_value = permutation_test_twosample(X, X + 1, n_permutations=20, random_state=0)
    return f"{sq:.1f} {p_value:.3f}"
def call_waiting_for(event):
    def kernel(Z):
        event.wait(30)
        return Z @ Z.T
    permutation_test_twosample(X, X, kernel=kernel, n_permutations=5)
"""
TWOSAMPLE_CALLS_IN_CHILD = "child ['2.0 0.048', '2.0 0.048']"


def fork_during_exit_wait(*setup):
    """The child code whose daemon thread forks during the exit wait."""
    return FORK_DURING_EXIT_WAIT.format(setup=_joined(setup))


# The statistic's matrix product forks (Python code that the two-sample test
# runs), and the child, where the statistic goes on, forks again once it is
# done. Each says how long its fork took: "child SQ SECONDS" (before the
# parent ends) and "parent SQ SECONDS", then "returning".
FORK_FROM_PRODUCT = """
import os, time
import numpy as np
from zentory_sdk.fast.algorithms.twosample import twosample_sq_from_labels
forks = []  # (pid, seconds the fork took)
def timed_fork():
    started = time.monotonic()
    pid = os.fork()
    forks.append((pid, time.monotonic() - started))
    return pid
K = np.array([[2, 1, 0, 0], [1, 2, 0, 0], [0, 0, 2, 1], [0, 0, 1, 2]], dtype=np.float32)
class Forking:
    def __matmul__(self, other):
        if not forks:
            timed_fork()
        return K @ other
    def diagonal(self):
        return K.diagonal()
lab_x = np.array([1, 1, 0, 0], dtype=np.float32)
sq = twosample_sq_from_labels(Forking(), lab_x, 2, 1 - lab_x, 2)
if forks[0][0] == 0:
    if timed_fork() == 0:
        os._exit(0)
    os.waitpid(forks[1][0], 0)
    os.write(1, f"child {sq} {forks[1][1]:.2f}\\n".encode())
    os._exit(0)
os.waitpid(forks[0][0], 0)
print(f"parent {sq} {forks[0][1]:.2f}", flush=True)
print("returning", flush=True)
"""


def fork_times(out):
    """{"parent": seconds, "child": seconds} from FORK_FROM_PRODUCT's output,
    or None when a statistic was wrong or a line is missing."""
    times = {}
    for line in out.splitlines():
        who, *rest = line.split()
        if who in ("parent", "child"):
            if rest[0] != "2.0":
                return None
            times[who] = float(rest[1])
    return times if len(times) == 2 else None


# A non-daemon thread loads the package (its first module) and calls work()
# after the main thread has returned: the exit functions have not begun, as
# the interpreter still waits for that thread.
LATE_LOAD = """
import sys, threading, time
def late():
    time.sleep(float(sys.argv[1]))
{setup}
    work()
    print("late call done", flush=True)
threading.Thread(target=late).start()
print("returning", flush=True)
"""


# The last line of a child whose end is timed: when its main thread returned,
# as time.time() in the parent can tell.
RETURNING_AT = """
print(f"returning at {time.time()}", flush=True)
"""

# Children that make one long call of the isolation forest on a daemon
# thread while the main thread returns after the delay given as the last
# argument.
#
# A fit of as many trees as the first argument says, on all of 20,000 rows;
# "main" in place of the delay fits on the main thread instead (the forest is
# then only freed at exit).
FIT_AT_EXIT = """
import sys, threading, time
import numpy as np
from zentory_sdk.fast.algorithms.isotrees import IsolationForest
X = np.random.RandomState(0).normal(size=(20000, 16))
forest = IsolationForest(n_estimators=int(sys.argv[1]), max_samples=1.0, random_state=0)
if sys.argv[2] == "main":
    forest.fit(X)
else:
    threading.Thread(target=forest.fit, args=(X,), daemon=True).start()
    time.sleep(float(sys.argv[2]))
""" + RETURNING_AT

# The scores of 4 million rows by 1,000 trees, about ten times the work of
# scoring a tenth of them, which it does first and says how long it took;
# "none" in place of the delay scores no more (the forest and the rows are
# then only freed at exit).
SCORING_AT_EXIT = """
import sys, threading, time
import numpy as np
from zentory_sdk.fast.algorithms.isotrees import IsolationForest
X = np.random.RandomState(0).normal(size=(4_000_000, 2))
forest = IsolationForest(n_estimators=1000, random_state=0).fit(X[:10000])
started = time.monotonic()
forest.decision_function(X[: len(X) // 10])
print(f"a tenth of the rows scored in {time.monotonic() - started:.2f} s", flush=True)
if sys.argv[1] != "none":
    threading.Thread(target=forest.decision_function, args=(X,), daemon=True).start()
    time.sleep(float(sys.argv[1]))
""" + RETURNING_AT


def seconds_to_end(code, *args, env, timeout=120):
    """Runs `code` (which ends its main thread with RETURNING_AT) with `args`
    in a child: (seconds from its "returning" line to its end, or None when
    it printed none; its status, or None when it had not ended after `timeout`
    seconds and was killed; its output; its error output)."""
    try:
        done = subprocess.run([sys.executable, "-c", code, *map(str, args)], env=env,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, None, "", ""
    ended = time.time()
    returned = re.search(r"^returning at ([\d.]+)$", done.stdout, re.M)
    took = ended - float(returned.group(1)) if returned else None
    return took, done.returncode, done.stdout, done.stderr


def _joined(setup):
    return "\n".join(textwrap.dedent(part) for part in setup)


def join_at_exit(*setup):
    """The child code whose exit function joins the daemon thread looping `work()`."""
    return JOIN_AT_EXIT.format(setup=_joined(setup))


def fork_beside(*setup):
    """The child code that forks while a daemon thread loops `work()`."""
    return FORK_BESIDE.format(setup=_joined(setup))


def two_forkers_beside(*setup):
    """The child code whose two threads fork while a daemon thread loops `work()`."""
    return TWO_FORKERS_BESIDE.format(setup=_joined(setup))


def forks_beside_two_loops(*setup):
    """The child code that forks 40 times while two daemon threads loop `work()`."""
    return FORKS_BESIDE_TWO_LOOPS.format(setup=_joined(setup))


def late_load(*setup):
    """The child code whose non-daemon thread loads the package and calls
    `work()` once the main thread has returned."""
    return LATE_LOAD.format(setup=textwrap.indent(_joined(setup), "    "))


def child_after_fork(out):
    """(status, seconds to its end, seconds to the end of its exit functions)
    of the forked child, from FORK_BESIDE's output."""
    ended = re.search(r"child status (-?\d+) after ([\d.]+) s", out)
    done = re.search(r"child's exit functions done after ([\d.]+) s", out)
    if not ended or not done:
        return None
    return int(ended.group(1)), float(ended.group(2)), float(done.group(1))


def first_call_at_exit(*setup):
    """The child code whose daemon thread starts looping `work()` from an exit
    function."""
    return FIRST_CALL_AT_EXIT.format(setup=_joined(setup))


def loop_at_exit(*setup):
    """The child code that loops `work()` (defined by the `setup` code texts,
    run in order) on a daemon thread."""
    return LOOP_AT_EXIT.format(setup=_joined(setup))


def failed_exits(code, runs, timeout=120, check=None):
    """Runs `code` in one child per entry of `runs` (its command-line
    arguments), all at once; gives (status, end of error output) of every
    child that did not print "returning" and end with status 0, or whose
    output `check` (given) finds wrong: it returns what is wrong, or None."""
    env = child_env()
    children = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
                for args in runs]
    failures = []
    for status, out, err in communicate_all(children, timeout):
        if status is None:
            failures.append(("hung at exit", err[-500:]))
        elif status != 0 or "returning" not in out:
            failures.append((status, err[-500:]))
        elif check and (wrong := check(out)):
            failures.append((wrong, out[-500:]))
    return failures
