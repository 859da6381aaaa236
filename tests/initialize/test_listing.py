"""Candidate layer listing and memory release."""

import inspect
import operator
from types import SimpleNamespace

import pytest
import torch
from torch import nn

TREE_PATHS = ["model.layers.0.layer1", "model.layers.0.layer2",
              "model.layers.1.layer1", "model.layers.1.layer2"]


def test_tiny_transformer_lists_every_projection_in_module_order(initialize, tiny_model_dir):
    from zentory_sdk.utils.model import load_empty_model

    model = load_empty_model(tiny_model_dir)
    paths = initialize.get_linear_module_paths(model, exclude_patterns=["embed_tokens", "lm_head"])
    projections = ["self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                   "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"]
    assert paths == [f"model.layers.{i}.{p}" for i in range(2) for p in projections]
    for path in paths:
        assert isinstance(operator.attrgetter(path)(model), nn.Linear)
    # without patterns the output head is a candidate too
    assert initialize.get_linear_module_paths(model)[-1] == "lm_head"


def test_listing_signature(initialize):
    sig = inspect.signature(initialize.get_linear_module_paths)
    assert str(sig) == ("(model: 'nn.Module', base_path: 'str' = '', "
                        "exclude_patterns: 'Union[List[str], Set[str]]' = None) -> 'List[str]'")
    assert initialize.get_linear_module_paths.__doc__.endswith(
        "Retrieves linear/conv1d submodules from the given model.")
    assert inspect.signature(initialize.cleanup_gpu_memory).parameters == {}


@pytest.mark.parametrize("patterns, expected", [
    (["embed_tokens", "lm_head"], TREE_PATHS),
    ({"lm_head", "embed_tokens", "lm_head"}, TREE_PATHS),
    (["layers.1"], TREE_PATHS[:2] + ["lm_head"]),
    (["0.layer"], TREE_PATHS[2:] + ["lm_head"]),       # across a "." boundary
    (["model"], ["lm_head"]),                          # the whole subtree goes
    (["", "x"], []),                                   # the empty text is in every path
    ("head", []),                                      # a text is the set of its characters
    ("z", TREE_PATHS + ["lm_head"]),
    (None, TREE_PATHS + ["lm_head"]),
    ([], TREE_PATHS + ["lm_head"]),
    (set(), TREE_PATHS + ["lm_head"]),
    ((), TREE_PATHS + ["lm_head"]),
])
def test_exclusion_patterns(initialize, kit, patterns, expected):
    assert initialize.get_linear_module_paths(kit.Tree(), "", patterns) == expected


def test_pattern_removes_layers_1_and_10_to_19(initialize):
    model = nn.Module()
    model.layers = nn.ModuleList(nn.Linear(1, 1) for _ in range(21))
    kept = initialize.get_linear_module_paths(model, "model", exclude_patterns=["layers.1"])
    assert kept == ["model.layers.0"] + [f"model.layers.{i}" for i in range(2, 10)] + ["model.layers.20"]


class Wrapped(nn.Linear):
    """A linear layer that holds further layers of its own."""

    def __init__(self):
        super().__init__(2, 2)
        self.inner = nn.Linear(2, 2)
        self.conv = nn.Conv1d(2, 2, 1)


def test_layer_kinds_and_traversal(initialize):
    shared = nn.Linear(2, 2)
    model = nn.Module()
    model.a = nn.Sequential(Wrapped(), nn.Conv1d(1, 1, 1), nn.Conv2d(1, 1, 1), nn.Embedding(3, 2))
    model.b = nn.Sequential(shared)
    model.c = nn.ModuleDict({"again": shared, "conv": nn.Sequential(nn.Conv1d(1, 1, 1))})
    assert initialize.get_linear_module_paths(model) == ["a.0", "a.1", "b.0", "c.again", "c.conv.0"]
    # the model itself is never tested
    assert initialize.get_linear_module_paths(nn.Linear(2, 2)) == []


def test_walk_descends_through_the_module_attribute(initialize, kit, monkeypatch):
    real = initialize.get_linear_module_paths
    seen = []

    def spy(model, base_path="", exclude_patterns=None):
        seen.append((base_path, exclude_patterns))
        return real(model, base_path, exclude_patterns)

    monkeypatch.setattr(initialize, "get_linear_module_paths", spy)
    assert real(kit.Tree(), "root", ["lm_head"]) == ["root." + p for p in TREE_PATHS]
    assert [path for path, _ in seen] == ["root.model", "root.model.embed_tokens", "root.model.layers",
                                          "root.model.layers.0", "root.model.layers.1"]
    assert all(patterns == {"lm_head"} and type(patterns) is set for _, patterns in seen)


def test_module_containing_itself_hits_the_recursion_limit(initialize):
    # the walk recurses once per level, like the interpreter's own calls, so a
    # cyclic module tree ends in RecursionError instead of exhausting the stack
    model = nn.Module()
    model.loop = model
    with pytest.raises(RecursionError):
        initialize.get_linear_module_paths(model)


class Odd:
    def __init__(self, *children):
        self.children = children

    def named_children(self):
        return iter(self.children)


@pytest.mark.parametrize("call, error, message", [
    (lambda f: f(Odd(), None), TypeError,
     "Argument 'base_path' has incorrect type (expected str, got NoneType)"),
    (lambda f: f(Odd(), b"x"), TypeError,
     "Argument 'base_path' has incorrect type (expected str, got bytes)"),
    (lambda f: f(Odd(("a", nn.Linear(1, 1), 3))), ValueError, "too many values to unpack (expected 2)"),
    (lambda f: f(Odd(("a",))), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (lambda f: f(Odd(7)), TypeError, "cannot unpack non-iterable int object"),
    (lambda f: f(Odd(("a", nn.Linear(1, 1))), exclude_patterns=[1]), TypeError,
     "'in <string>' requires string as left operand, not int"),
    (lambda f: f(Odd(("a", nn.Linear(1, 1))), exclude_patterns=5), TypeError,
     "'int' object is not iterable"),
    (lambda f: f(Odd(("a", nn.Linear(1, 1))), exclude_patterns=[["x"]]), TypeError,
     "unhashable type: 'list'"),
    (lambda f: f(Odd(("a", object()))), AttributeError, "named_children"),
])
def test_listing_errors(initialize, call, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        call(initialize.get_linear_module_paths)


@pytest.mark.parametrize("available, expected", [
    (False, ["collect", "is_available"]),
    (True, ["collect", "is_available", "empty_cache", "synchronize"]),
])
def test_cleanup_collects_then_releases_cuda_only_when_available(initialize, monkeypatch,
                                                                 available, expected):
    calls = []

    def rec(name, result=None):
        return lambda *a: calls.append(name) or result

    cuda = SimpleNamespace(is_available=rec("is_available", available),
                           empty_cache=rec("empty_cache"), synchronize=rec("synchronize"))
    monkeypatch.setattr(initialize, "gc", SimpleNamespace(collect=rec("collect", 17)))
    monkeypatch.setattr(initialize, "torch", SimpleNamespace(cuda=cuda))
    assert initialize.cleanup_gpu_memory() is None
    assert calls == expected


def test_cleanup_frees_unreachable_cycles(initialize):
    import gc
    import weakref

    class Node:
        pass

    gc.disable()
    try:
        a, b = Node(), Node()
        a.other, b.other = b, a
        ref = weakref.ref(a)
        del a, b
        assert ref() is not None
        initialize.cleanup_gpu_memory()
        assert ref() is None
    finally:
        gc.enable()


def test_module_binds_what_the_run_uses(initialize):
    import gc
    import json
    import os

    import peft
    import rich.console
    import transformers
    from torch.utils.data import DataLoader

    from zentory_sdk.fast.train import dataset
    from zentory_sdk.fast.train.layer_scorer import gradient
    from zentory_sdk.fast.train.rank import rankscope
    from zentory_sdk.utils import model

    expected = {
        "os": os, "json": json, "gc": gc, "torch": torch, "nn": nn, "DataLoader": DataLoader,
        "BitsAndBytesConfig": transformers.BitsAndBytesConfig, "LoraConfig": peft.LoraConfig,
        "Console": rich.console.Console, "load_empty_model": model.load_empty_model,
        "load_model": model.load_model, "load_dataset": dataset.load_dataset,
        "EmpiricalRankEstimator4Bit": rankscope.EmpiricalRankEstimator4Bit,
        "LayerOutputSensitivity": gradient.LayerOutputSensitivity,
    }
    public = {name for name in vars(initialize) if not name.startswith("__")}
    assert public == set(expected) | {"cleanup_gpu_memory", "get_linear_module_paths", "initialize_adapter"}
    assert all(getattr(initialize, name) is value for name, value in expected.items())
    assert [n for n in vars(initialize) if n in ("cleanup_gpu_memory", "get_linear_module_paths",
                                                 "initialize_adapter")] == [
        "cleanup_gpu_memory", "get_linear_module_paths", "initialize_adapter"]
