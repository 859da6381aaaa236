"""Isolation forest model document: to_dict and from_dict of the forest and
of its nodes."""

import copy
import json
import sys

import numpy as np
import pytest

from zentory_sdk.fast.algorithms.isotrees import IsolationForest, IsolationTreeNode

MODEL_KEYS = ["n_estimators", "max_samples", "contamination", "random_state", "threshold_", "trees"]
NODE_KEYS = ["split_feature", "split_value", "size", "height", "left", "right"]


@pytest.fixture(scope="module")
def rows():
    rng = np.random.RandomState(0)
    return np.vstack([rng.normal(size=(200, 3)), rng.uniform(-5, 5, size=(5, 3))])


@pytest.fixture
def fitted(rows):
    return IsolationForest(n_estimators=15, max_samples=64, random_state=11).fit(rows)


def leaf(size=1, height=1, **extra):
    return dict({"split_feature": None, "split_value": None, "size": size, "height": height,
                 "left": None, "right": None}, **extra)


def inner(left, right, feature=0, value=0.5, size=4, height=0):
    return {"split_feature": feature, "split_value": value, "size": size, "height": height,
            "left": left, "right": right}


def nodes(doc):
    yield doc
    for side in ("left", "right"):
        if doc[side] is not None:
            yield from nodes(doc[side])


def test_round_trip_through_json(fitted, rows):
    labels = fitted.predict(rows)
    doc = fitted.to_dict()
    assert list(doc) == MODEL_KEYS
    assert all(list(n) == NODE_KEYS for t in doc["trees"] for n in nodes(t))
    text = json.dumps(doc)
    restored = IsolationForest.from_dict(json.loads(text))
    assert type(restored) is IsolationForest
    assert restored.to_dict() == doc
    assert json.dumps(restored.to_dict()) == text
    np.testing.assert_array_equal(restored.decision_function(rows), fitted.decision_function(rows))
    np.testing.assert_array_equal(restored.predict(rows), labels)
    assert restored.threshold_ == fitted.threshold_


def test_document_holds_the_model_values_unconverted(fitted, rows):
    fitted.predict(rows)
    doc = fitted.to_dict()
    assert doc["threshold_"] is fitted.threshold_
    assert [doc[k] for k in MODEL_KEYS[:4]] == [15, 64, 0.1, 11]
    root = doc["trees"][0]
    tree = fitted.trees[0]
    assert (root["split_feature"], root["split_value"], root["size"], root["height"]) == (
        tree.split_feature, tree.split_value, tree.size, tree.height)
    assert (type(root["split_feature"]), type(root["split_value"])) == (int, float)
    leaves = [n for t in doc["trees"] for n in nodes(t) if n["left"] is None]
    assert all(n["split_feature"] is None and n["split_value"] is None and n["right"] is None
               and type(n["size"]) is int and type(n["height"]) is int for n in leaves)


def test_unfitted_and_unlabelled_forests(rows):
    doc = IsolationForest(max_samples=0.5, random_state=None).to_dict()
    assert doc == {"n_estimators": 100, "max_samples": 0.5, "contamination": 0.1,
                   "random_state": None, "threshold_": None, "trees": []}
    restored = IsolationForest.from_dict(doc)
    with pytest.raises(ValueError, match=r"^Call fit\(\) before decision_function\(\)$"):
        restored.decision_function(rows)
    fitted = IsolationForest(n_estimators=5, random_state=1).fit(rows)
    restored = IsolationForest.from_dict(fitted.to_dict())
    assert restored.threshold_ is None
    restored.predict(rows[:50])
    assert restored.threshold_ == np.percentile(restored.decision_function(rows[:50]), 90)


def test_restored_seed_grows_the_same_trees(fitted, rows):
    restored = IsolationForest.from_dict(fitted.to_dict())
    restored.trees = []
    assert [t.to_dict() for t in restored.fit(rows).trees] == fitted.to_dict()["trees"]


def test_documents_and_models_share_nothing(fitted, rows):
    doc = fitted.to_dict()
    assert fitted.to_dict() is not doc and fitted.to_dict()["trees"] is not doc["trees"]
    kept = copy.deepcopy(doc)
    restored = IsolationForest.from_dict(doc)
    assert doc == kept
    doc["trees"][0]["left"] = None
    doc["trees"].clear()
    assert restored.to_dict() == kept
    restored.trees[0].left = None
    assert fitted.to_dict() == kept


@pytest.mark.parametrize("absent", [None, False, 0, 0.0, "", [], {}])
def test_absent_children(absent):
    node = IsolationTreeNode.from_dict(inner(absent, absent))
    assert node.left is None and node.right is None


@pytest.mark.parametrize("child", [[1], 5, "leaf", (leaf(),)])
def test_present_child_must_be_a_mapping(child):
    with pytest.raises(TypeError, match=r"^Argument 'node_dict' has incorrect type \(expected dict, got "):
        IsolationTreeNode.from_dict(inner(leaf(), child))


def test_one_child_node_scores_as_leaf():
    doc = {"n_estimators": 1, "max_samples": 8, "contamination": 0.1, "random_state": None,
           "threshold_": None, "trees": [inner(leaf(), None, size=8, height=0)]}
    forest = IsolationForest.from_dict(doc)
    assert forest.trees[0].left is not None and forest.trees[0].right is None
    np.testing.assert_array_equal(forest.decision_function(np.zeros((2, 1))), [-1.0, -1.0])


def test_extra_keys_order_and_tree_count():
    tree = {"right": leaf(3), "left": leaf(1, comment="ignored"), "height": 0, "size": 4,
            "split_value": 0.5, "split_feature": 0, "note": "x"}
    doc = {"trees": [tree, tree, tree], "threshold_": -0.6, "random_state": 3,
           "contamination": 0.2, "max_samples": 4, "n_estimators": 1, "extra": 1}
    forest = IsolationForest.from_dict(doc)
    assert len(forest.trees) == 3 and forest.n_estimators == 1
    assert forest.to_dict()["trees"][0] == inner(leaf(1), leaf(3))
    assert list(forest.trees[0].to_dict()) == NODE_KEYS
    assert forest.threshold_ == -0.6
    # scores -1/c(4) (left leaf) and -(1 + c(3))/c(4) (right leaf)
    np.testing.assert_array_equal(forest.predict(np.array([[0.0], [1.0]])), [1, -1])


@pytest.mark.parametrize("call, name", [
    (lambda: IsolationForest.from_dict(None), "model_dict"),
    (lambda: IsolationForest.from_dict([("n_estimators", 1)]), "model_dict"),
    (lambda: IsolationForest.from_dict(model_dict="{}"), "model_dict"),
    (lambda: IsolationTreeNode.from_dict(None), "node_dict"),
    (lambda: IsolationTreeNode.from_dict(node_dict=json), "node_dict"),
])
def test_document_must_be_a_plain_mapping(call, name):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected dict, got "):
        call()


def test_derived_mapping_kinds_are_refused():
    from collections import OrderedDict
    with pytest.raises(TypeError, match=r"expected dict, got (collections\.)?OrderedDict"):
        IsolationTreeNode.from_dict(OrderedDict(leaf()))


def _without(doc, *keys):
    return {k: v for k, v in doc.items() if k not in keys}


@pytest.mark.parametrize("doc, missing", [
    (_without(IsolationForest().to_dict(), "contamination", "trees"), "contamination"),
    (_without(IsolationForest().to_dict(), "threshold_"), "threshold_"),
    (_without(IsolationForest().to_dict(), "trees"), "trees"),
    (dict(IsolationForest().to_dict(), trees=[_without(leaf(), "height", "size")]), "size"),
    (dict(IsolationForest().to_dict(), trees=[_without(leaf(), "right")]), "right"),
    (dict(IsolationForest().to_dict(), trees=[inner(_without(leaf(), "left"), None)]), "left"),
])
def test_first_missing_key_is_reported(doc, missing):
    with pytest.raises(KeyError) as err:
        IsolationForest.from_dict(doc)
    assert err.value.args == (missing,)


@pytest.mark.parametrize("change, error, match", [
    ({"n_estimators": "5"}, TypeError, "Argument 'n_estimators' has incorrect type"),
    ({"random_state": 1.5}, TypeError, "Argument 'random_state' has incorrect type"),
    ({"trees": None}, TypeError, "not iterable"),
    ({"trees": 3}, TypeError, "not iterable"),
    ({"trees": [[1]]}, TypeError, "Argument 'node_dict' has incorrect type"),
    ({"trees": [leaf(height=None)]}, TypeError, "Argument 'height' has incorrect type"),
    ({"trees": [leaf(size=2.0)]}, TypeError, "Argument 'size' has incorrect type"),
])
def test_constructor_checks_apply(change, error, match):
    with pytest.raises(error, match=match):
        IsolationForest.from_dict(dict(IsolationForest().to_dict(), **change))


def test_restored_node_fields_are_checked_when_scored():
    forest = IsolationForest.from_dict(dict(IsolationForest(max_samples=4).to_dict(),
                                            trees=[leaf(size=None)]))
    with pytest.raises(TypeError, match="^Argument 'n_samples' has incorrect type"):
        forest.decision_function(np.zeros((1, 1)))


class Node(IsolationTreeNode):
    pass


class Forest(IsolationForest):
    pass


class CountingNode(IsolationTreeNode):
    calls = 0

    @classmethod
    def from_dict(cls, node_dict):
        CountingNode.calls += 1
        return super().from_dict(node_dict)


def test_derived_classes(fitted):
    doc = fitted.to_dict()
    node = Node.from_dict(doc["trees"][0])
    assert all(type(n) is Node for n in _walk(node))
    assert node.to_dict() == doc["trees"][0]
    forest = Forest.from_dict(doc)
    assert type(forest) is Forest
    assert all(type(n) is IsolationTreeNode for t in forest.trees for n in _walk(t))
    CountingNode.calls = 0
    root = CountingNode.from_dict(doc["trees"][0])
    assert CountingNode.calls == len(list(nodes(doc["trees"][0])))
    assert all(type(n) is CountingNode for n in _walk(root))


def _walk(node):
    yield node
    for child in (node.left, node.right):
        if child is not None:
            yield from _walk(child)


def _chain(depth):
    doc = leaf(height=depth)
    for h in range(depth - 1, -1, -1):
        doc = inner(doc, leaf(height=h + 1), height=h)
    return doc


def test_deep_documents_are_refused_not_crashed():
    limit = sys.getrecursionlimit()
    deep = _chain(limit + 10)
    with pytest.raises(RecursionError):
        IsolationTreeNode.from_dict(deep)
    fine = IsolationTreeNode.from_dict(_chain(limit // 4))
    assert fine.to_dict() == _chain(limit // 4)
    # a tree built by hand deeper than documents may go
    node = IsolationTreeNode(size=1, height=limit + 5)
    for h in range(limit + 4, -1, -1):
        node = IsolationTreeNode(0, 0.5, 2, node, IsolationTreeNode(size=1, height=h + 1), h)
    with pytest.raises(RecursionError):
        node.to_dict()
    forest = IsolationForest(max_samples=2)
    forest.trees = [node]
    assert forest.decision_function(np.zeros((1, 1)))[0] == -(limit + 5) / forest._average_path_length(2)


def test_cyclic_node_document_is_refused():
    doc = inner(None, leaf())
    doc["left"] = doc
    with pytest.raises(RecursionError):
        IsolationTreeNode.from_dict(doc)
