import inspect
import math

import numpy as np
import pytest

# The oracle: the same test in plain NumPy (the benchmark's peer too, which
# loads it by its file path).
from support import twosample_numpy as reference
from support.daemon_exit import FORK_FROM_PRODUCT, WAITED, fork_times
from zentory_sdk.fast.algorithms import twosample as ts


def run_both(X, Y, **kw):
    """Both tests from the same generator state; each with the generator's next number."""
    state = np.random.get_state()
    ours = ts.permutation_test_twosample(X, Y, **kw)
    ours_next = np.random.random()
    np.random.set_state(state)
    theirs = reference.permutation_test(X, Y, **kw)
    return ours, ours_next, theirs, np.random.random()


def assert_same(X, Y, **kw):
    ours, ours_next, theirs, theirs_next = run_both(X, Y, **kw)
    assert type(ours[0]) is type(theirs[0])
    assert ours[0] == theirs[0] or (np.isnan(ours[0]) and np.isnan(theirs[0]))
    assert type(ours[1]) is float
    assert ours[1] == theirs[1]
    assert ours_next == theirs_next
    return ours


def embeddings(rng, n, d, spread, shift=0.0, centre=None):
    """Rows around a common direction: `spread` sets how alike they are
    (mean cosine about 0.5 at 1, about 0.9 at 3)."""
    centre = rng.normal(size=d) * spread if centre is None else centre
    return rng.normal(size=(n, d)) + centre + shift


# --- Agreement with the NumPy version ---------------------------------------

def linear(Z):
    return Z @ Z.T


def rounded(Z):  # few distinct values: many exact ties between labellings
    return np.round(Z @ Z.T)


def fortran32(Z):  # not symmetric, stored by columns
    return np.asfortranarray(Z @ (Z + 0.1).T, dtype=np.float32)


def asymmetric(Z):
    return Z @ (Z + 0.1).T


def reversed32(Z):
    return np.ascontiguousarray(Z @ Z.T, dtype=np.float32)[::-1, ::-1]


def half(Z):
    return (Z @ Z.T).astype(np.float16)


CASES = {
    # name: (n_x, n_y, d, spread, shift, keywords)
    "shifted": (40, 50, 16, 1.0, 0.4, {}),
    "same distribution": (60, 60, 16, 1.0, 0.0, {}),
    "alike rows": (80, 70, 32, 3.0, 0.0, {}),
    "very alike rows": (90, 90, 32, 8.0, 0.05, {}),
    "unbalanced": (7, 120, 8, 1.0, 0.0, {}),
    "float64 labels": (50, 40, 8, 1.0, 0.2, {"dtype": np.float64}),
    "float32 kernel, float64 labels": (60, 50, 8, 1.0, 0.1,
                                       {"kernel": fortran32, "dtype": np.float64}),
    "rows wider than the sample": (20, 25, 96, 1.0, 0.2, {}),
    "subsample": (70, 30, 8, 1.0, 0.0, {"subsample": 25}),
    "linear kernel": (40, 45, 8, 0.5, 0.0, {"kernel": linear}),
    "exact ties": (30, 30, 4, 0.0, 0.3, {"kernel": rounded}),
    "column-major kernel": (300, 200, 16, 1.0, 0.0, {"kernel": fortran32}),
    "negative strides": (40, 30, 8, 1.0, 0.3, {"kernel": reversed32}),
    "float16 kernel": (30, 30, 8, 1.0, 0.3, {"kernel": half}),
    "several rounds of draws": (10, 12, 4, 1.0, 0.5, {"n_permutations": 2100}),
    "large, few labellings": (500, 650, 16, 1.0, 0.0, {"n_permutations": 12}),
    "large asymmetric kernel": (600, 550, 16, 1.0, 0.02, {"n_permutations": 12,
                                                           "kernel": asymmetric}),
}


@pytest.mark.parametrize("name", CASES)
def test_same_statistic_p_value_and_generator_as_numpy_version(name):
    n_x, n_y, d, spread, shift, kw = CASES[name]
    rng = np.random.default_rng(sum(map(ord, name)))
    centre = rng.normal(size=d) * spread
    X = embeddings(rng, n_x, d, spread, centre=centre)
    Y = embeddings(rng, n_y, d, spread, shift, centre=centre)
    kw = {"n_permutations": 300, "random_state": 5, **kw}
    assert_same(X, Y, **kw)


def test_same_as_numpy_version_across_many_seeds():
    # Labellings near the observed value are where rounding could decide.
    rng = np.random.default_rng(0)
    for seed in range(25):
        X = embeddings(rng, int(rng.integers(2, 60)), 12, 2.0)
        Y = embeddings(rng, int(rng.integers(2, 60)), 12, 2.0)
        assert_same(X, Y, n_permutations=150, random_state=seed)


def test_shift_is_detected():
    rng = np.random.default_rng(1)
    centre = rng.normal(size=16)
    X = embeddings(rng, 60, 16, 1.0, centre=centre)
    same = ts.permutation_test_twosample(X, embeddings(rng, 60, 16, 1.0, centre=centre),
                                         n_permutations=200, random_state=0)
    shifted = ts.permutation_test_twosample(X, embeddings(rng, 60, 16, 1.0, 0.8, centre),
                                            n_permutations=200, random_state=0)
    assert shifted[1] == 1 / 201 and shifted[0] > same[0]
    assert same[1] > 0.05


# --- Generator use ------------------------------------------------------------

def test_seeded_tests_repeat_and_zero_is_a_seed():
    rng = np.random.default_rng(2)
    X, Y = rng.normal(size=(30, 6)), rng.normal(size=(35, 6))
    first = ts.permutation_test_twosample(X, Y, n_permutations=100, random_state=0)
    np.random.seed(123)
    again = ts.permutation_test_twosample(X, Y, n_permutations=100, random_state=0)
    np.random.seed(0)
    unseeded = ts.permutation_test_twosample(X, Y, n_permutations=100)
    assert first == again == unseeded


def test_subsample_draws_only_for_a_larger_sample():
    rng = np.random.default_rng(3)
    X, Y = rng.normal(size=(20, 4)), rng.normal(size=(12, 4))
    ts.permutation_test_twosample(X, Y, n_permutations=3, random_state=9, subsample=12)
    after = np.random.random()
    np.random.seed(9)
    np.random.choice(20, 12, replace=False)  # X only: Y has exactly 12 rows
    for _ in range(3):
        np.random.permutation(24)
    assert after == np.random.random()


def test_no_permutations():
    rng = np.random.default_rng(4)
    X, Y = rng.normal(size=(10, 3)), rng.normal(size=(10, 3)) + 2
    stat, p = assert_same(X, Y, n_permutations=0, random_state=1)
    assert p == 1.0 and stat > 0


@pytest.mark.parametrize("n, error", [
    (-2, ValueError), (-2**64, ValueError), (2**63, OverflowError), (2**100, OverflowError),
])
def test_permutation_count_out_of_range_is_refused(n, error):
    X = np.ones((3, 2))
    with pytest.raises(error, match="^n_permutations"):
        ts.permutation_test_twosample(X, X, n_permutations=n)


def test_permutation_count_must_be_an_integer():
    X = np.ones((3, 2))
    with pytest.raises(TypeError):
        ts.permutation_test_twosample(X, X, n_permutations=2.0)


@pytest.mark.parametrize("kernel", [None, "rbf", 3])
def test_unknown_kernel_fails_after_the_draws(kernel):
    rng = np.random.default_rng(5)
    X, Y = rng.normal(size=(9, 3)), rng.normal(size=(8, 3))
    with pytest.raises(ValueError, match=r"^Unknown kernel specified\.$"):
        ts.permutation_test_twosample(X, Y, kernel=kernel, random_state=3, subsample=5)
    after = np.random.random()
    np.random.seed(3)
    np.random.choice(9, 5, replace=False)
    np.random.choice(8, 5, replace=False)
    assert after == np.random.random()


# --- Edge cases -----------------------------------------------------------------

@pytest.mark.parametrize("empty", ["X", "Y"])
def test_an_empty_sample_gives_p_value_one(empty):
    rng = np.random.default_rng(6)
    other = embeddings(rng, 12, 5, 0.3)
    X, Y = (np.empty((0, 5)), other) if empty == "X" else (other, np.empty((0, 5)))
    stat, p = assert_same(X, Y, n_permutations=40, random_state=2)
    K = reference.cosine_kernel(other).astype(np.float64)
    off_diagonal = (K.sum() - np.trace(K)) / (12 * 11)
    assert p == 1.0
    assert stat == pytest.approx(math.sqrt(max(off_diagonal, 0.0)), rel=1e-5)


def test_one_row_each_keeps_only_the_cross_term():
    X, Y = np.array([[1.0, 0.0]]), np.array([[-1.0, 1.0]])  # cosine -1/sqrt(2)
    stat, p = assert_same(X, Y, n_permutations=10, random_state=0)
    assert stat == pytest.approx(math.sqrt(2 * 2 ** -0.5), rel=1e-6) and p == 1.0
    stat, _ = ts.permutation_test_twosample(X, np.array([[1.0, 1.0]]), n_permutations=5)
    assert stat == 0.0


def test_zero_row_has_similarity_zero():
    Z = np.array([[3.0, 4.0], [0.0, 0.0], [1.0, 0.0]])
    K = ts.cosine_kernel(Z)
    assert K.dtype == np.float32
    np.testing.assert_allclose(K, [[1, 0, 0.6], [0, 0, 0], [0.6, 0, 1]], atol=1e-7)
    rng = np.random.default_rng(7)
    X = embeddings(rng, 20, 6, 1.0)
    X[4] = 0.0
    stat, p = assert_same(X, embeddings(rng, 20, 6, 1.0, 1.0), n_permutations=50,
                          random_state=0)
    assert np.isfinite(stat) and p == 1 / 51


def test_not_a_number_in_the_data():
    rng = np.random.default_rng(8)
    X = rng.normal(size=(10, 4))
    X[2, 1] = np.nan
    stat, p = assert_same(X, rng.normal(size=(10, 4)), n_permutations=20, random_state=0)
    assert np.isnan(stat) and p == 1 / 21


def test_caller_kernel_gets_the_pooled_rows_and_no_dtype():
    seen = []

    def kernel(*args, **kwargs):
        seen.append((args, kwargs))
        Z = args[0]
        return Z @ Z.T

    X, Y = np.eye(3)[:2], np.eye(3)[1:]
    ts.permutation_test_twosample(X, Y, kernel=kernel, n_permutations=2, dtype=np.float64)
    (args, kwargs), = seen
    np.testing.assert_array_equal(args[0], np.vstack([X, Y]))
    assert kwargs == {}


def test_replaced_module_functions_are_used(monkeypatch):
    calls = {"kernel": 0, "sq": 0}
    own_kernel, own_sq = ts.cosine_kernel, ts.twosample_sq_from_labels

    def kernel(Z, dtype):
        calls["kernel"] += 1
        return own_kernel(Z, dtype)

    def sq(*args):
        calls["sq"] += 1
        return own_sq(*args)

    monkeypatch.setattr(ts, "cosine_kernel", kernel)
    monkeypatch.setattr(ts, "twosample_sq_from_labels", sq)
    rng = np.random.default_rng(12)
    X, Y = rng.normal(size=(12, 3)), rng.normal(size=(14, 3)) + 0.4
    stat, p = ts.permutation_test_twosample(X, Y, n_permutations=25, random_state=1)
    assert calls == {"kernel": 1, "sq": 26}
    monkeypatch.undo()
    assert ts.permutation_test_twosample(X, Y, n_permutations=25, random_state=1) == (stat, p)


def test_a_replaced_permutation_is_called_for_every_relabelling(monkeypatch):
    calls = []
    own = np.random.permutation

    def permutation(n):
        calls.append(n)
        return own(n)

    rng = np.random.default_rng(13)
    X, Y = rng.normal(size=(30, 5)), rng.normal(size=(25, 5)) + 0.1
    expected = assert_same(X, Y, n_permutations=60, random_state=3)
    monkeypatch.setattr(np.random, "permutation", permutation)
    assert ts.permutation_test_twosample(X, Y, n_permutations=60, random_state=3) == expected
    assert calls == [55] * 60


def test_test_when_threads_cannot_be_started(short_of_threads):
    proc = short_of_threads("""
        import numpy as np
        from zentory_sdk.fast.algorithms import twosample as ts
        rng = np.random.default_rng(0)
        X, Y = rng.normal(size=(300, 8)), rng.normal(size=(300, 8)) + 0.05
        expected = ts.permutation_test_twosample(X, Y, n_permutations=200, random_state=1)
        leave_room_for_one_thread()
        print(ts.permutation_test_twosample(X, Y, n_permutations=200, random_state=1) == expected)
    """)
    assert (proc.returncode, proc.stdout) == (0, "True\n"), proc.stderr


# --- The squared estimate and the effect-size wrapper ------------------------

def test_sq_from_labels_matches_the_estimate_on_submatrices():
    rng = np.random.default_rng(9)
    K = rng.normal(size=(9, 9)) + 2  # not symmetric: rows and columns must not mix up
    x = np.array([0, 3, 4, 7])
    y = np.setdiff1d(np.arange(9), x)
    lab_x = np.zeros(9)
    lab_x[x] = 1.0
    Kxx, Kyy, Kxy = K[np.ix_(x, x)], K[np.ix_(y, y)], K[np.ix_(x, y)]
    expected = ((Kxx.sum() - np.trace(Kxx)) / 12 + (Kyy.sum() - np.trace(Kyy)) / 20
                - 2 * Kxy.sum() / 20)
    got = ts.twosample_sq_from_labels(K, lab_x, 4, 1.0 - lab_x, 5)
    assert got == pytest.approx(max(expected, 0.0))
    # a negative estimate comes back as a plain 0.0
    minus = ts.twosample_sq_from_labels(np.ones((4, 4)), np.array([1.0, 0, 0, 0]), 1,
                                        np.array([0, 1.0, 1, 1]), 3)
    assert minus == 0.0 and type(minus) is float


@pytest.mark.parametrize("K, error, match", [
    (np.ones(4), ValueError, "^matmul: Input operand 1 does not have enough dimensions"),
    ([[1.0] * 3] * 2, ValueError, "^matmul: Input operand 1 has a mismatch in its core dimension"),
    ([[1.0] * 4] * 4, AttributeError, "'list' object has no attribute 'diagonal'"),
])
def test_products_come_before_the_diagonal(K, error, match):
    lab_x = np.array([1.0, 1.0, 0.0, 0.0])
    for sq in (reference.sq_from_labels, ts.twosample_sq_from_labels):
        with pytest.raises(error, match=match):
            sq(K, lab_x, 2, 1.0 - lab_x, 2)


def test_a_fork_from_a_product_of_the_statistic_waits_neither_for_itself_nor_later(in_child):
    # the matrix's own product forks: the fork does not wait for the test that
    # runs it, and the child, where that test goes on, forks later at once too
    proc = in_child(FORK_FROM_PRODUCT)
    assert proc.returncode == 0, proc.stderr[-2000:]
    times = fork_times(proc.stdout)
    assert times, proc.stdout
    # either fork waited its 10 s for the hold of the forking thread before
    assert times["parent"] < 5 and times["child"] < 5, times


# Thread B stops between the package's before-fork handler and its fork (in a
# handler registered before the package, so run after it) while the main
# thread forks and is done; a test then started on a third thread must wait
# for B's fork too. Prints the order of events: each fork is marked done in
# the parent before the package's own after-fork handler runs.
FORK_BESIDE_A_PENDING_FORK = """
import os, threading, time
import numpy as np
events = []
b_parked, release_b = threading.Event(), threading.Event()
def park_b():
    if threading.current_thread().name == "B":
        b_parked.set()
        release_b.wait(30)
def forked():
    events.append(f"{threading.current_thread().name} forked")
os.register_at_fork(before=park_b, after_in_parent=forked)
from zentory_sdk.fast.algorithms.twosample import twosample_sq_from_labels

def fork():
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)

K = np.array([[2, 1, 0, 0], [1, 2, 0, 0], [0, 0, 2, 1], [0, 0, 1, 2]], dtype=np.float32)
class Marking:
    def __matmul__(self, other):
        events.append("product")
        return K @ other
    def diagonal(self):
        return K.diagonal()
lab_x = np.array([1, 1, 0, 0], dtype=np.float32)
threading.current_thread().name = "A"
b = threading.Thread(target=fork, name="B")
b.start()
assert b_parked.wait(30)
fork()
test = threading.Thread(target=lambda: twosample_sq_from_labels(Marking(), lab_x, 2, 1 - lab_x, 2))
test.start()
time.sleep(0.5)
release_b.set()
b.join(30)
test.join(30)
print(events, flush=True)
"""


def test_a_test_waits_for_every_fork_under_way_not_only_the_first_one_done(in_child):
    # two threads fork at once: the first one done must not let a test start
    # its products while the other fork is still to come
    proc = in_child(FORK_BESIDE_A_PENDING_FORK)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "['A forked', 'B forked', 'product', 'product']"


# The package loads while a fork is under way (here from a before-fork
# handler; as well from another thread): that fork's after handlers include
# the package's, its before handlers did not.
LOADED_DURING_A_FORK = """
import os
import numpy as np
def load():
    import zentory_sdk.fast.algorithms.twosample
os.register_at_fork(before=load)
pid = os.fork()
if pid == 0:
    os._exit(0)
os.waitpid(pid, 0)
from zentory_sdk.fast.algorithms.twosample import permutation_test_twosample
X = np.random.RandomState(0).normal(size=(20, 4))
print(permutation_test_twosample(X, X + 1, n_permutations=20, random_state=0)[1], flush=True)
"""


def test_a_fork_under_way_as_the_package_loads_holds_no_test_up(in_child):
    proc = in_child(LOADED_DURING_A_FORK)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert float(proc.stdout) < 0.05


# An application's fork handler, registered before the package loads, forks
# once: in that inner fork's child the outer fork is still under way, and its
# after handlers end it there. Every process then runs the statistic and
# prints it; each waits 10 s at most for its own children, and says "stuck"
# for one that has not ended by then.
FORK_FROM_A_FORK_HANDLER = WAITED + """
import numpy as np
original = os.getpid()
inner = []
def fork_once():
    if not inner:
        inner.append(None)
        inner[0] = os.fork()
os.register_at_fork({handler}=fork_once)
from zentory_sdk.fast.algorithms.twosample import twosample_sq_from_labels
outer = os.fork()
K = np.array([[2, 1, 0, 0], [1, 2, 0, 0], [0, 0, 2, 1], [0, 0, 1, 2]], dtype=np.float32)
lab_x = np.array([1, 1, 0, 0], dtype=np.float32)
os.write(1, f"{{twosample_sq_from_labels(K, lab_x, 2, 1 - lab_x, 2)}}\\n".encode())
for child in (outer, *inner):
    try:
        if child and waited(child, 10) is None:
            os.write(1, b"stuck\\n")
    except ChildProcessError:  # forked by another process
        pass
if os.getpid() != original:
    os._exit(0)
"""


@pytest.mark.parametrize("handler, processes", [
    # the application's after handler runs before the package's: the inner
    # child ends the outer fork after its own
    ("after_in_parent", 3),
    # the application's before handler runs after the package's: the outer
    # fork goes on in the inner child too, which forks again
    ("before", 4),
])
def test_a_fork_from_a_fork_handler_holds_no_test_up(in_child, handler, processes):
    proc = in_child(FORK_FROM_A_FORK_HANDLER.format(handler=handler))
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert sorted(proc.stdout.split()) == ["2.0"] * processes


# The test's thread draws from NumPy's global generator through the function
# named (replaced here), which holds the generator's lock for a while with the
# GIL let go, as NumPy's own draw may while it waits for the GIL; the main
# thread forks meanwhile. The child must find the lock free: the parent
# prints whether it drew within 10 s.
FORK_BESIDE_A_DRAW = WAITED + """
import threading
import numpy as np
from zentory_sdk.fast.algorithms.twosample import permutation_test_twosample
lock = np.random.mtrand._rand._bit_generator.lock
own = getattr(np.random, "{name}")
inside = threading.Event()
def holding(*args, **kwargs):
    if not inside.is_set():
        with lock:
            inside.set()
            time.sleep(0.5)
    return own(*args, **kwargs)
setattr(np.random, "{name}", holding)
X = np.random.RandomState(0).normal(size=(12, 3))
test = threading.Thread(target=permutation_test_twosample, args=(X, X + 1),
                        kwargs=dict(n_permutations=20, {keywords}))
test.start()
assert inside.wait(30)
pid = os.fork()
if pid == 0:
    np.random.permutation(10)
    os._exit(0)
print("child drew" if waited(pid, 10) == 0 else "child stuck", flush=True)
test.join(30)
"""


@pytest.mark.parametrize("name, keywords", [
    ("seed", "random_state=0"),
    ("choice", "subsample=5"),
    ("permutation", ""),  # relabellings drawn by calling it, a round at a time
    ("permutation", "dtype=np.float16"),  # one relabelling at a time
])
def test_a_fork_waits_for_the_tests_draws(in_child, name, keywords):
    proc = in_child(FORK_BESIDE_A_DRAW.format(name=name, keywords=keywords))
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout == "child drew\n"


def test_effect_size_wrapper():
    rng = np.random.default_rng(10)
    X, Y = rng.normal(size=(15, 4)), rng.normal(size=(15, 4)) + 0.5
    np.random.seed(11)
    plain = ts.permutation_test_twosample(X, Y)
    np.random.seed(11)
    wrapped = ts.twosample_test_with_effect_size(X, Y)
    assert wrapped == plain and type(wrapped) is tuple
    keywords = {"n_permutations": 30, "random_state": 4, "kernel": linear}
    assert (ts.twosample_test_with_effect_size(X, Y, **keywords)
            == ts.permutation_test_twosample(X, Y, **keywords))
    with pytest.raises(TypeError, match="unexpected keyword argument 'alpha'"):
        ts.twosample_test_with_effect_size(X, Y, alpha=0.05)
    with pytest.raises(TypeError):
        ts.twosample_test_with_effect_size(X, Y, "cosine")


def test_signatures():
    sig = inspect.signature(ts.permutation_test_twosample)
    assert [(p.name, p.default) for p in sig.parameters.values()] == [
        ("X", inspect.Parameter.empty), ("Y", inspect.Parameter.empty),
        ("kernel", "cosine"), ("n_permutations", 1000), ("random_state", None),
        ("subsample", None), ("dtype", np.float32)]
    assert str(inspect.signature(ts.twosample_test_with_effect_size)) == "(X, Y, **kwargs)"
    assert str(inspect.signature(ts.twosample_sq_from_labels)) == "(K, lab_x, n_x, lab_y, n_y)"
    assert inspect.signature(ts.cosine_kernel).parameters["dtype"].default is np.float32
