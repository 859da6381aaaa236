"""Isolation forest: training, scoring and labels.

The trees of a seeded fit are compared node by node with a plain NumPy
version of the algorithm (below), which draws from its own RandomState in the
order the algorithm prescribes; scores are compared bit for bit."""

import gc
import json
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

from zentory_sdk.fast.algorithms import isotrees
from zentory_sdk.fast.algorithms.isotrees import IsolationForest, IsolationTreeNode


# ---------------------------------------------------------------------------
# Reference: trees as nested node documents (the layout of to_dict).

def ref_c(n):
    if n <= 1:
        return 0.0
    return 2 * (np.log(n - 1) + np.euler_gamma) - 2 * (n - 1) / n


def ref_leaf(size, height):
    return {"split_feature": None, "split_value": None, "size": size, "height": height,
            "left": None, "right": None}


def ref_build(X, height, max_height, rng):
    n = X.shape[0]
    if height >= max_height or n <= 1:
        return ref_leaf(n, height)
    feature = rng.randint(0, X.shape[1])
    x_max, x_min = X[:, feature].max(), X[:, feature].min()
    if x_max == x_min:
        return ref_leaf(n, height)
    split = rng.uniform(x_min, x_max)
    mask = X[:, feature] < split
    if not mask.any() or mask.all():
        return ref_leaf(n, height)
    return {"split_feature": feature, "split_value": split, "size": n, "height": height,
            "left": ref_build(X[mask], height + 1, max_height, rng),
            "right": ref_build(X[~mask], height + 1, max_height, rng)}


def ref_fit(X, n_estimators=100, max_samples=256, random_state=None, trees=None):
    """The tree documents of a fit; appended to `trees` one by one, so that a
    failing fit leaves the completed ones there."""
    rng = np.random.RandomState(random_state)
    n = X.shape[0]
    k = int(max_samples * n) if isinstance(max_samples, float) else min(max_samples, n)
    max_height = int(np.ceil(np.log2(k)))
    trees = [] if trees is None else trees
    for _ in range(n_estimators):
        rows = rng.choice(n, k, replace=False)
        trees.append(ref_build(X[rows], 0, max_height, rng))
    return trees


def ref_path_length(x, node):
    h = node["height"]
    while node["left"] is not None and node["right"] is not None:
        node = node["left"] if x[node["split_feature"]] < node["split_value"] else node["right"]
        h = node["height"]
    return h + ref_c(node["size"])


def ref_scores(X, trees, max_samples):
    total = np.zeros(X.shape[0])
    for tree in trees:
        total += np.array([ref_path_length(x, tree) for x in X])
    total /= len(trees)
    return -(total / ref_c(max_samples))


def tree_docs(forest):
    return [t.to_dict() for t in forest.trees]


def depth(node):
    if node.left is None:
        return 0
    return 1 + max(depth(node.left), depth(node.right))


@pytest.fixture(scope="module")
def blobs():
    rng = np.random.RandomState(0)
    return np.vstack([rng.normal(size=(300, 4)), rng.uniform(-6, 6, size=(6, 4))])


# ---------------------------------------------------------------------------
# Training

def _ints_with_ties():
    rng = np.random.RandomState(1)
    X = rng.randint(0, 4, size=(150, 3))
    X[:, 1] = 7  # a constant column: a leaf after its randint
    return X


FIT_CASES = {
    "float64 default": (lambda: np.random.RandomState(2).normal(size=(400, 5)), {}),
    "more rows asked than given": (lambda: np.random.RandomState(3).normal(size=(100, 3)), {}),
    "fraction of rows": (lambda: np.random.RandomState(4).normal(size=(7, 2)), {"max_samples": 0.5}),
    "fraction 1.0": (lambda: np.random.RandomState(5).normal(size=(60, 2)), {"max_samples": 1.0}),
    "float32 rows": (lambda: np.random.RandomState(6).normal(size=(300, 4)).astype(np.float32), {}),
    "float16 rows": (lambda: np.random.RandomState(7).normal(size=(200, 3)).astype(np.float16), {}),
    "int rows with ties": (_ints_with_ties, {"max_samples": 64}),
    "one column": (lambda: np.random.RandomState(8).normal(size=(90, 1)), {"max_samples": 32}),
    "big int64": (lambda: (np.random.RandomState(9).randint(0, 5, size=(80, 2)) + 2**60), {}),
    "fortran order": (lambda: np.asfortranarray(np.random.RandomState(10).normal(size=(120, 3))), {}),
}


@pytest.mark.parametrize("case", FIT_CASES)
def test_seeded_fit_builds_the_reference_trees_and_scores(case):
    make, kwargs = FIT_CASES[case]
    X = make()
    forest = IsolationForest(n_estimators=12, random_state=123, **kwargs)
    assert forest.fit(X) is forest
    expected = ref_fit(X, n_estimators=12, random_state=123, **kwargs)
    assert tree_docs(forest) == expected
    if not isinstance(forest.max_samples, float):
        np.testing.assert_array_equal(forest.decision_function(X),
                                      ref_scores(X, expected, forest.max_samples))


def test_large_fit_matches_reference_and_types():
    # a subsample of a big population: the permutation runs over all rows
    X = np.random.RandomState(11).normal(size=(70000, 3))
    forest = IsolationForest(n_estimators=3, random_state=2**32 - 1).fit(X)
    assert tree_docs(forest) == ref_fit(X, n_estimators=3, random_state=2**32 - 1)
    root = forest.trees[0]
    assert type(root) is IsolationTreeNode
    assert (type(root.split_feature), type(root.split_value), type(root.size)) == (int, float, int)
    assert root.size == 256 and root.height == 0
    assert 0 < depth(root) <= 8


def test_same_seed_same_trees_and_no_seed_fresh_draws(blobs):
    forest = IsolationForest(n_estimators=5, random_state=7)
    first = tree_docs(forest.fit(blobs))
    assert tree_docs(forest.fit(blobs)) == first
    unseeded = IsolationForest(n_estimators=5)
    assert tree_docs(unseeded.fit(blobs)) != tree_docs(unseeded.fit(blobs))


def test_fit_leaves_global_numpy_generator_alone(blobs):
    np.random.seed(5)
    expected = np.random.random_sample()
    np.random.seed(5)
    IsolationForest(n_estimators=3).fit(blobs)
    IsolationForest(n_estimators=3, random_state=1).fit(blobs)
    assert np.random.random_sample() == expected


@pytest.mark.parametrize("X, kwargs, size, draws_split", [
    (np.ones((1, 3)), {}, 1, False),                         # one row: height limit 0
    (np.random.RandomState(0).normal(size=(50, 2)), {"max_samples": 1}, 1, False),
    (np.full((40, 3), 2.5), {"max_samples": 16}, 16, True),  # all rows equal
])
def test_single_leaf_trees(X, kwargs, size, draws_split):
    forest = IsolationForest(n_estimators=4, random_state=3, **kwargs).fit(X)
    assert tree_docs(forest) == ref_fit(X, n_estimators=4, random_state=3, **kwargs)
    assert all(t.left is None and t.size == size for t in forest.trees)


def test_height_limit_follows_rows_drawn():
    X = np.random.RandomState(12).normal(size=(100, 4))
    forest = IsolationForest(n_estimators=20, random_state=0).fit(X)
    assert max(depth(t) for t in forest.trees) <= 7
    assert all(t.size == 100 for t in forest.trees)
    fraction = IsolationForest(n_estimators=20, max_samples=0.5, random_state=0)
    fraction.fit(X[:7])
    assert all(t.size == 3 and depth(t) <= 2 for t in fraction.trees)


@pytest.mark.parametrize("n_estimators", [0, -3])
def test_no_trees_leaves_model_unfitted(blobs, n_estimators):
    forest = IsolationForest(n_estimators=n_estimators).fit(blobs)
    assert forest.trees == []
    other = IsolationForest()
    other.trees = None
    for op in (forest.decision_function, forest.predict, other.decision_function):
        with pytest.raises(ValueError, match=r"^Call fit\(\) before decision_function\(\)$"):
            op(blobs)


@pytest.mark.parametrize("kwargs, X, error, match", [
    ({"random_state": -1}, None, ValueError, "Seed must be between 0 and 2\\*\\*32 - 1"),
    ({"random_state": 2**32}, None, ValueError, "Seed must be between"),
    ({}, np.empty((0, 3)), OverflowError, "infinity"),
    ({"max_samples": 0}, None, OverflowError, "infinity"),
    ({"max_samples": 0.001}, None, OverflowError, "infinity"),
    ({"max_samples": -5}, None, ValueError, "NaN"),
    ({"max_samples": "many"}, None, TypeError, "'<' not supported"),
])
def test_fit_failures_before_growing_keep_former_model(blobs, kwargs, X, error, match):
    forest = IsolationForest(n_estimators=3, random_state=0).fit(blobs)
    forest.predict(blobs)
    trees, threshold = forest.trees, forest.threshold_
    for key, value in kwargs.items():
        setattr(forest, key, value)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # log2 of 0 or less
        with pytest.raises(error, match=match):
            forest.fit(blobs if X is None else X)
    assert forest.trees is trees and forest.threshold_ == threshold


def test_fraction_above_one_leaves_model_unfitted(blobs):
    forest = IsolationForest(n_estimators=3, random_state=0).fit(blobs)
    forest.max_samples = 1.5
    with pytest.raises(ValueError, match="Cannot take a larger sample than population"):
        forest.fit(blobs)
    assert forest.trees == []


def test_failure_while_growing_keeps_completed_trees():
    X = np.random.RandomState(13).normal(size=(64, 3))
    X[5, 2] = np.nan  # reached by some tree's split on column 2, not by the first ones
    expected = []
    with pytest.raises(OverflowError, match="Range exceeds valid bounds"):
        ref_fit(X, n_estimators=40, max_samples=16, random_state=4, trees=expected)
    assert 0 < len(expected) < 40
    forest = IsolationForest(n_estimators=40, max_samples=16, random_state=4)
    with pytest.raises(OverflowError, match="^Range exceeds valid bounds$"):
        forest.fit(X)
    assert tree_docs(forest) == expected


@pytest.mark.parametrize("X, error, match", [
    (np.empty((10, 0)), ValueError, "^high <= 0$"),              # no columns: randint fails
    (np.arange(10.0), IndexError, "tuple index out of range"),   # one-dimensional
    (np.array([[0.0, np.inf], [1.0, 2.0]] * 4), OverflowError, "Range exceeds"),
])
def test_fit_errors_at_the_first_split(X, error, match):
    forest = IsolationForest(n_estimators=1, max_samples=8, random_state=0)
    with pytest.raises(error, match=match):
        ref_fit(X, n_estimators=1, max_samples=8, random_state=0)
    with pytest.raises(error, match=match):
        forest.fit(X)
    assert forest.trees == []


def test_one_dimensional_rows_fit_when_no_split_is_needed():
    forest = IsolationForest(n_estimators=2, max_samples=1, random_state=0).fit(np.arange(5.0))
    assert [t.size for t in forest.trees] == [1, 1]


# ---------------------------------------------------------------------------
# _build_tree and _sample_feature_range with the caller's generator

def test_build_tree_draws_from_and_hands_back_the_generator():
    X = np.random.RandomState(14).normal(size=(40, 3))
    ours, theirs = np.random.RandomState(99), np.random.RandomState(99)
    ours.random_sample(7), theirs.random_sample(7)  # not at a block boundary
    node = IsolationForest()._build_tree(X, 1, 5, ours)
    assert node.to_dict() == ref_build(X, 1, 5, theirs)
    assert ours.random_sample() == theirs.random_sample()


def test_sample_feature_range():
    X = np.array([[1.0, -3.0, 5.0], [2.0, 4.0, 5.0]], dtype=np.float32)
    ours, theirs = np.random.RandomState(1), np.random.RandomState(1)
    feature, x_max, x_min = IsolationForest()._sample_feature_range(X, ours)
    assert feature == theirs.randint(0, 3) and type(feature) is int
    assert (x_max, x_min) == (X[:, feature].max(), X[:, feature].min())
    assert type(x_max) is np.float32
    assert ours.randint(0, 1000) == theirs.randint(0, 1000)


class ScriptedRng:
    """Any generator object: draws come from its randint and uniform."""

    def __init__(self, features, splits):
        self.features, self.splits = list(features), list(splits)

    def randint(self, low, high):
        return self.features.pop(0)

    def uniform(self, low, high):
        return self.splits.pop(0)


class LastColumnRng(np.random.RandomState):
    """A legacy generator whose own randint always picks the last column."""

    def randint(self, low, high):
        return high - 1


def test_derived_generator_draws_through_its_own_methods():
    X = np.array([[0.0, 5.0], [1.0, 7.0], [2.0, 6.0]])
    feature, x_max, x_min = IsolationForest()._sample_feature_range(X, LastColumnRng(0))
    assert (feature, x_max, x_min) == (1, 7.0, 5.0)
    ours, theirs = LastColumnRng(3), LastColumnRng(3)
    assert IsolationForest()._build_tree(X, 0, 2, ours).to_dict() == ref_build(X, 0, 2, theirs)
    assert ours.random_sample() == theirs.random_sample()


def test_split_point_is_compared_in_the_rows_float_type():
    # 1.0 + 2**-30 rounds to 1.0 in float32: row 1.0 is then not below the split
    split = 1.0 + 2.0**-30
    X64 = np.array([[1.0], [2.0]])
    node = IsolationForest()._build_tree(X64, 0, 4, ScriptedRng([0], [split]))
    assert node.split_value == split and node.left.size == 1
    X32 = X64.astype(np.float32)
    node = IsolationForest()._build_tree(X32, 0, 4, ScriptedRng([0], [split]))
    assert node.left is None and node.size == 2
    # scoring follows the same rule
    tree = IsolationTreeNode(0, split, 2, IsolationTreeNode(size=1, height=1),
                             IsolationTreeNode(size=5, height=1), 0)
    forest = IsolationForest()
    np.testing.assert_array_equal(forest._compute_path_length(X64[:1], tree), [1.0])
    np.testing.assert_array_equal(forest._compute_path_length(X32[:1], tree), [1.0 + ref_c(5)])


def test_very_deep_subtree_is_grown_without_recursion():
    # every split cuts off the largest row: a chain deeper than Python could recurse
    n = sys.getrecursionlimit() + 500
    X = np.arange(float(n))[:, None]
    rng = ScriptedRng([0] * n, [m - 1.5 for m in range(n, 1, -1)])
    node = IsolationForest()._build_tree(X, 0, 10**6, rng)
    depth = 0
    while node.left is not None:
        assert node.right.size == 1 and node.left.size == node.size - 1
        node, depth = node.left, depth + 1
    assert depth == n - 1 and rng.splits == []


def test_split_at_column_minimum_makes_a_leaf():
    rng = ScriptedRng([0, 0], [1.0, 1.5])
    X = np.array([[1.0], [2.0]])
    assert IsolationForest()._build_tree(X, 0, 4, rng).to_dict() == ref_leaf(2, 0)
    assert rng.features == [0] and rng.splits == [1.5]  # both draws were made


# ---------------------------------------------------------------------------
# Scoring

@pytest.mark.parametrize("n, expected", [
    (-4, 0.0), (0, 0.0), (1, 0.0), (2, 0.1544), (3, 1.2074), (100, 8.3647), (256, 10.2448),
])
def test_average_path_length(n, expected):
    value = IsolationForest._average_path_length(n)
    assert type(value) is float
    assert value == pytest.approx(expected, abs=5e-5)
    assert value == ref_c(n)
    assert IsolationForest()._average_path_length(n) == value


@pytest.mark.parametrize("n", [2**53 + 1, 2**60 + 3])
def test_average_path_length_of_huge_counts(n):
    assert IsolationForest._average_path_length(n) == pytest.approx(float(ref_c(n)), rel=1e-15)


@pytest.mark.parametrize("n", [2.0, None, True, np.int64(3)])
def test_average_path_length_wants_int(n):
    with pytest.raises(TypeError, match=r"^Argument 'n_samples' has incorrect type \(expected int, got "):
        IsolationForest._average_path_length(n)


def test_single_leaf_path_length_and_score():
    tree = IsolationTreeNode(size=7, height=0)
    forest = IsolationForest(max_samples=7)
    X = np.zeros((3, 2))
    np.testing.assert_array_equal(forest._compute_path_length(X, tree), [ref_c(7)] * 3)
    forest.trees = [tree, tree]
    np.testing.assert_array_equal(forest.decision_function(X), [-1.0] * 3)


def test_scores_are_stable_and_order_free(blobs):
    forest = IsolationForest(n_estimators=30, random_state=5).fit(blobs)
    scores = forest.decision_function(blobs)
    np.testing.assert_array_equal(forest.decision_function(blobs), scores)
    order = np.random.RandomState(0).permutation(len(blobs))
    np.testing.assert_array_equal(forest.decision_function(blobs[order]), scores[order])
    assert scores.dtype == np.float64 and scores.shape == (len(blobs),)
    assert scores.max() <= 0
    # the planted outliers (last rows) are the easiest to isolate
    assert scores[-6:].min() > np.median(scores)


def test_parallel_scoring_matches_small_batches():
    X = np.random.RandomState(15).normal(size=(40000, 6))
    forest = IsolationForest(n_estimators=40, random_state=1).fit(X)
    whole = forest.decision_function(X)
    parts = np.concatenate([forest.decision_function(X[i:i + 100]) for i in range(0, 40000, 100)])
    np.testing.assert_array_equal(whole, parts)


def test_scores_normalised_by_configured_max_samples():
    X = np.random.RandomState(16).normal(size=(100, 3))
    forest = IsolationForest(n_estimators=10, random_state=2).fit(X)
    mean_paths = -forest.decision_function(X) * ref_c(256)
    paths = np.mean([forest._compute_path_length(X, t) for t in forest.trees], axis=0)
    np.testing.assert_allclose(mean_paths, paths, rtol=1e-14)


def test_fractional_max_samples_normalised_by_rows_drawn():
    X = np.random.RandomState(17).normal(size=(200, 3))
    forest = IsolationForest(n_estimators=10, max_samples=0.25, random_state=2).fit(X)
    expected = ref_scores(X, tree_docs(forest), 50)
    np.testing.assert_array_equal(forest.decision_function(X), expected)


def test_max_samples_one_scores_zero_and_labels_inliers(blobs):
    forest = IsolationForest(n_estimators=5, max_samples=1, random_state=0).fit(blobs)
    scores = forest.decision_function(blobs)
    assert np.all(scores == 0.0)
    assert np.all(forest.predict(blobs) == -1)


def test_scoring_empty_rows(blobs):
    forest = IsolationForest(n_estimators=5, random_state=0).fit(blobs)
    assert forest.decision_function(np.empty((0, 4))).shape == (0,)
    with pytest.raises(IndexError):
        forest.predict(np.empty((0, 4)))
    assert forest.threshold_ is None
    forest.predict(blobs)
    assert forest.predict(np.empty((0, 4))).shape == (0,)


def _inner(feature, value, left, right, height=0, size=4):
    return IsolationTreeNode(feature, value, size, left, right, height)


@pytest.mark.parametrize("tree, error, match", [
    (_inner(0, 0.5, IsolationTreeNode(height=1), IsolationTreeNode(size=2, height=1)),
     TypeError, r"^Argument 'n_samples' has incorrect type \(expected int, got NoneType\)$"),
    (_inner(5, 0.5, IsolationTreeNode(size=1, height=1), IsolationTreeNode(size=2, height=1)),
     IndexError, "index 5 is out of bounds"),
])
def test_errors_of_reached_nodes(tree, error, match):
    forest = IsolationForest()
    forest.trees = [tree]
    X = np.array([[0.0, 0.0], [1.0, 1.0]])
    with pytest.raises(error, match=match):
        forest.decision_function(X)


def test_unreached_bad_nodes_do_not_fail():
    tree = _inner(0, 0.5, IsolationTreeNode(size=3, height=1), IsolationTreeNode(height=1))
    forest = IsolationForest(max_samples=3)
    forest.trees = [tree]
    expected = -(1 + ref_c(3)) / ref_c(3)
    np.testing.assert_array_equal(forest.decision_function(np.array([[0.0], [0.2]])),
                                  [expected, expected])


def test_node_with_one_child_ends_the_walk():
    tree = _inner(0, 0.5, IsolationTreeNode(size=1, height=1), None, height=2, size=9)
    forest = IsolationForest()
    np.testing.assert_array_equal(forest._compute_path_length(np.zeros((2, 1)), tree),
                                  [2 + ref_c(9)] * 2)


def test_negative_split_feature_counts_from_the_end():
    tree = _inner(-1, 0.5, IsolationTreeNode(size=1, height=1), IsolationTreeNode(size=1, height=3))
    forest = IsolationForest()
    X = np.array([[9.0, 0.0], [0.0, 9.0]])
    np.testing.assert_array_equal(forest._compute_path_length(X, tree), [1.0, 3.0])


def test_cyclic_tree_is_refused():
    node = IsolationTreeNode(0, 0.5, 2, None, None, 0)
    node.left = node.right = node
    forest = IsolationForest()
    with pytest.raises(ValueError, match="cycle"):
        forest._compute_path_length(np.zeros((1, 1)), node)


def test_shared_nodes_are_scored_without_expanding_them(in_child):
    # each level's two children are one object: expanded, 2**40 paths
    proc = in_child("""
        import numpy as np
        from zentory_sdk.fast.algorithms.isotrees import IsolationForest, IsolationTreeNode as N
        node = N(size=3, height=40)
        for h in range(39, -1, -1):
            node = N(0, 0.5, 3, node, node, h)
        forest = IsolationForest()
        print(forest._compute_path_length(np.array([[0.0], [1.0]]), node).tolist())
    """)
    assert proc.returncode == 0, proc.stderr
    assert eval(proc.stdout) == [40 + ref_c(3)] * 2


@pytest.mark.parametrize("field, value, error, match", [
    ("split_value", 2**2000, OverflowError, "^int too large to convert to float$"),
    ("height", 2**2000, OverflowError, "^int too large to convert to float$"),
    ("split_value", "x", TypeError, "'<' not supported between instances of 'float' and 'str'"),
], ids=["huge split value", "huge height", "text split value"])
def test_node_values_that_are_no_floats(field, value, error, match):
    leaf = IsolationTreeNode(size=1, height=1)
    tree = _inner(0, 0.5, leaf, leaf)
    setattr(tree if field == "split_value" else leaf, field, value)
    forest = IsolationForest()
    forest.trees = [tree]
    with pytest.raises(error, match=match):
        forest.decision_function(np.zeros((2, 1)))


# ---------------------------------------------------------------------------
# Hostile callers: every case runs in a child process, where a crash would
# end only the child.

def test_growing_errors_become_python_errors_with_any_generator(in_child):
    proc = in_child("""
        import numpy as np
        from zentory_sdk.fast.algorithms.isotrees import IsolationForest

        class Derived(np.random.RandomState):
            pass

        class Scripted:
            def __init__(self, feature, split):
                self.feature, self.split = feature, split
            def randint(self, low, high):
                return self.feature
            def uniform(self, low, high):
                return self.split

        one_dimensional = np.arange(5.0)
        two_columns = np.arange(10.0).reshape(5, 2)
        cases = [
            (one_dimensional, np.random.RandomState(0)),
            (one_dimensional, np.random.RandomState(np.random.PCG64(0))),
            (one_dimensional, Derived(0)),
            (one_dimensional, Scripted(0, 1.5)),
            (two_columns, Scripted(7, 1.5)),
            (two_columns, Scripted(0, "x")),
        ]
        for X, rng in cases:
            try:
                IsolationForest()._build_tree(X, 0, 10, rng)
            except Exception as e:
                print(type(e).__name__, e)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["IndexError tuple index out of range"] * 4 + [
        "IndexError index 7 is out of bounds for axis 1 with size 2",
        "TypeError must be real number, not str"]


def test_max_samples_is_read_once(in_child):
    # its __index__ gives a count within the rows twice (comparing it with
    # the row count takes one), then one far beyond them
    proc = in_child("""
        import numpy as np
        from zentory_sdk.fast.algorithms.isotrees import IsolationForest

        class Shifting(np.int64):
            calls = 0
            def __index__(self):
                Shifting.calls += 1
                return 4 if Shifting.calls <= 2 else 10**6

        forest = IsolationForest(n_estimators=3, max_samples=Shifting(4), random_state=0)
        try:
            forest.fit(np.random.RandomState(0).normal(size=(10, 2)))
            print(max(tree.size for tree in forest.trees) <= 10)
        except ValueError as e:  # when the count seen is the one beyond the rows
            print(e)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout in ("True\n",
                           "Cannot take a larger sample than population when 'replace=False'\n")


# ---------------------------------------------------------------------------
# Labels

def test_first_batch_fixes_threshold(blobs):
    forest = IsolationForest(n_estimators=20, contamination=0.1, random_state=3).fit(blobs)
    scores = forest.decision_function(blobs)
    labels = forest.predict(blobs)
    assert forest.threshold_ == np.percentile(scores, 90)
    np.testing.assert_array_equal(labels, np.where(scores <= forest.threshold_, -1, 1))
    assert labels.dtype.kind == "i" and set(labels) == {-1, 1}
    assert (labels == 1).sum() == int(np.sum(scores > np.percentile(scores, 90)))
    # a later batch is compared with the same threshold
    threshold = forest.threshold_
    later = forest.predict(blobs[:10])
    assert forest.threshold_ == threshold
    np.testing.assert_array_equal(later, labels[:10])


def test_ties_at_threshold_are_inliers():
    forest = IsolationForest(max_samples=4)
    # leaves of different sizes give three distinct scores, two rows each
    tree = _inner(0, 1.5, _inner(0, 0.5, IsolationTreeNode(size=1, height=2),
                                 IsolationTreeNode(size=4, height=2), height=1),
                  IsolationTreeNode(size=1, height=1))
    forest.trees = [tree]
    X = np.array([[0.0], [0.0], [1.0], [1.0], [2.0], [2.0]])
    forest.contamination = 0.5  # threshold at the median: the middle score
    labels = forest.predict(X)
    scores = forest.decision_function(X)
    assert forest.threshold_ == np.median(scores)
    np.testing.assert_array_equal(labels, np.where(scores <= np.median(scores), -1, 1))
    assert list(labels).count(-1) == 4


@pytest.mark.parametrize("contamination, minus_ones", [(0.0, 306), (1.0, None)])
def test_contamination_extremes(blobs, contamination, minus_ones):
    forest = IsolationForest(n_estimators=10, contamination=contamination, random_state=1)
    forest.fit(blobs)
    scores = forest.decision_function(blobs)
    labels = forest.predict(blobs)
    if minus_ones is not None:
        assert forest.threshold_ == scores.max() and (labels == -1).sum() == minus_ones
    else:
        assert forest.threshold_ == scores.min()
        np.testing.assert_array_equal(labels == -1, scores == scores.min())


def test_one_sample_first_batch(blobs):
    forest = IsolationForest(n_estimators=5, random_state=0).fit(blobs)
    assert list(forest.predict(blobs[:1])) == [-1]
    assert forest.threshold_ == forest.decision_function(blobs[:1])[0]


@pytest.mark.parametrize("contamination", [1.5, -0.2])
def test_contamination_out_of_range(blobs, contamination):
    forest = IsolationForest(n_estimators=5, contamination=contamination, random_state=0)
    forest.fit(blobs)
    with pytest.raises(ValueError, match="Percentiles must be in the range"):
        forest.predict(blobs)
    assert forest.threshold_ is None


def test_refit_clears_threshold(blobs):
    forest = IsolationForest(n_estimators=10, random_state=0).fit(blobs)
    forest.predict(blobs)
    assert forest.threshold_ is not None
    shifted = blobs + 100.0
    forest.fit(shifted)
    assert forest.threshold_ is None
    fresh = IsolationForest(n_estimators=10, random_state=0).fit(shifted)
    np.testing.assert_array_equal(forest.predict(shifted), fresh.predict(shifted))


# ---------------------------------------------------------------------------
# Classes, constructors and the demonstration

def test_constructor_fields_and_checks():
    forest = IsolationForest(5, 0.5, 1, 9)
    assert vars(forest) == {"n_estimators": 5, "max_samples": 0.5, "contamination": 1.0,
                            "random_state": 9, "trees": [], "threshold_": None}
    assert type(forest.contamination) is float
    assert IsolationForest().trees is not IsolationForest().trees
    assert vars(IsolationForest()) == {"n_estimators": 100, "max_samples": 256,
                                       "contamination": 0.1, "random_state": None,
                                       "trees": [], "threshold_": None}
    node = IsolationTreeNode(1, 2, 3)
    assert list(vars(node)) == ["split_feature", "split_value", "size", "left", "right", "height"]
    assert node.split_value == 2 and type(node.split_value) is int and node.height == 0


@pytest.mark.parametrize("make, name, expected", [
    (lambda: IsolationForest(n_estimators=2.0), "n_estimators", "int"),
    (lambda: IsolationForest(random_state="7"), "random_state", "int"),
    (lambda: IsolationTreeNode(height=None), "height", "int"),
    (lambda: IsolationTreeNode(split_feature=1.0), "split_feature", "int"),
    (lambda: IsolationTreeNode(split_value="x"), "split_value", "float"),
    (lambda: IsolationTreeNode(size=2.5), "size", "int"),
    (lambda: IsolationForest()._build_tree(np.zeros((2, 2)), 0.0, 3, None), "height", "int"),
])
def test_typed_parameters(make, name, expected):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got "):
        make()


def test_contamination_takes_any_number():
    assert IsolationForest(contamination=np.float32(0.25)).contamination == 0.25
    with pytest.raises(TypeError):
        IsolationForest(contamination="0.1")


def test_signatures():
    import inspect
    params = inspect.signature(IsolationForest.__init__).parameters
    assert {name: p.default for name, p in params.items() if name != "self"} == {
        "n_estimators": 100, "max_samples": 256, "contamination": 0.1, "random_state": None}
    assert list(inspect.signature(IsolationTreeNode.__init__).parameters) == [
        "self", "split_feature", "split_value", "size", "left", "right", "height"]
    assert list(inspect.signature(IsolationForest._build_tree).parameters) == [
        "self", "X", "height", "max_height", "rng"]
    assert isinstance(inspect.getattr_static(IsolationForest, "_average_path_length"), staticmethod)


def test_demonstration_runs_as_program():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-m", "zentory_sdk.fast", "algorithms.isotrees"],
                          capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "restored from JSON labels the same: True" in proc.stdout
    assert "planted outliers found:" in proc.stdout
    # nothing of the demonstration exists after an ordinary import
    assert not hasattr(isotrees, "forest") and not hasattr(isotrees, "X")


def test_scoring_when_threads_cannot_be_started(short_of_threads):
    proc = short_of_threads("""
        import numpy as np
        from zentory_sdk.fast.algorithms.isotrees import IsolationForest
        X = np.random.RandomState(0).normal(size=(40000, 4))
        forest = IsolationForest(n_estimators=20, random_state=0).fit(X)
        expected = forest.decision_function(X)
        leave_room_for_one_thread()
        print(np.array_equal(forest.decision_function(X), expected))
    """)
    assert (proc.returncode, proc.stdout) == (0, "True\n"), proc.stderr


# ---------------------------------------------------------------------------
# The garbage collector while a fit makes its node objects

def test_fits_set_off_no_collections_of_their_nodes():
    # each forest is ~12,500 node objects, enough for a dozen collections
    X = np.random.RandomState(0).normal(size=(2000, 16))
    starts = []

    def count(phase, info):
        if phase == "start":
            starts.append(info["generation"])

    gc.collect()
    gc.callbacks.append(count)
    try:
        for seed in range(5):
            IsolationForest(n_estimators=100, random_state=seed).fit(X)
    finally:
        gc.callbacks.remove(count)
    assert len(starts) <= 5, starts


@pytest.mark.parametrize("enabled", [True, False], ids=["collector on", "collector off"])
def test_fit_restores_the_collector_state_also_on_failure(monkeypatch, enabled):
    class RefusingNode(IsolationTreeNode):
        made = 0

        def __init__(self, *args):
            RefusingNode.made += 1
            if RefusingNode.made > 50:
                raise RuntimeError("node refused")
            super().__init__(*args)

    X = np.random.RandomState(0).normal(size=(200, 4))
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        monkeypatch.setattr(isotrees, "IsolationTreeNode", RefusingNode)
        with pytest.raises(RuntimeError, match="node refused"):
            IsolationForest(n_estimators=10, random_state=0).fit(X)
        assert gc.isenabled() is enabled
        monkeypatch.setattr(isotrees, "IsolationTreeNode", IsolationTreeNode)
        IsolationForest(n_estimators=10, random_state=0).fit(X)
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
