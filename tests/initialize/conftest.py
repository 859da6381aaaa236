import importlib
import io
from types import SimpleNamespace

import pytest
import rich.console
import rich.progress
import torch
from torch import nn

INITIALIZE = "zentory_sdk.fast.train.initialize"


@pytest.fixture(scope="session")
def initialize():
    return importlib.import_module(INITIALIZE)


@pytest.fixture(scope="session")
def tiny_model_dir(tmp_path_factory):
    from zentory_sdk.utils.model import save_tiny_model

    return save_tiny_model(str(tmp_path_factory.mktemp("tiny") / "model"))


@pytest.fixture
def dataset_file(tmp_path):
    path = tmp_path / "train.txt"
    path.write_text("\n".join(f"sample {i}: the quick brown fox jumps" for i in range(12)) + "\n")
    return str(path)


class RecordingConsole(rich.console.Console):
    """A real console writing to memory, remembering every printed text."""

    printed = []

    def __init__(self, *a, **kw):
        super().__init__(*a, file=io.StringIO(), **kw)

    def print(self, *objects, **kw):
        RecordingConsole.printed.append(objects)
        super().print(*objects, **kw)


@pytest.fixture
def console(monkeypatch, initialize):
    RecordingConsole.printed = []
    monkeypatch.setattr(initialize, "Console", RecordingConsole)
    return RecordingConsole.printed


@pytest.fixture
def quiet_passes(monkeypatch):
    """The data passes draw their progress bars on a throwaway console."""
    from zentory_sdk.fast.train.layer_scorer import gradient
    from zentory_sdk.fast.train.rank import rankscope

    for mod in (gradient, rankscope):
        real = mod.Progress
        monkeypatch.setattr(mod, "Progress", lambda *cols, _real=real, **kw: _real(
            *cols, console=rich.console.Console(file=io.StringIO()), **kw))


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.layer1 = nn.Linear(3, 3)
        self.layer2 = nn.Linear(3, 3)


class Tree(nn.Module):
    """"model" holds "embed_tokens" and `n` blocks under "layers"; "lm_head" is linear."""

    def __init__(self, n=2):
        super().__init__()
        self.model = nn.Module()
        self.model.embed_tokens = nn.Embedding(10, 3)
        self.model.layers = nn.ModuleList(Block() for _ in range(n))
        self.lm_head = nn.Linear(3, 10)


class Road:
    """Stand-ins for every outside callee of the run, recording the calls in order.

    `scores` and `report` are what the scorer's and the estimator's passes give;
    `fail` names a method ("scorer.process_data", "estimator.estimate_rank", ...)
    that raises RuntimeError("pass failed").
    """

    def __init__(self, initialize, monkeypatch, scores=None, report=None, examples=40,
                 processor=None, fail=None):
        self.log = []
        self.init_kwargs = {}
        self.scores = scores if scores is not None else {
            "model.layers.0.layer1": {"sensitivity": 0.5}, "model.layers.1.layer2": {"sensitivity": 2.0}}
        self.report = report if report is not None else {"recommended_rank": 16, "layers": {}}
        self.fail = fail
        self.processor = processor
        self.examples = examples
        self.real_bnb = initialize.BitsAndBytesConfig
        for name in ("load_empty_model", "load_model", "load_dataset", "cleanup_gpu_memory",
                     "BitsAndBytesConfig"):
            monkeypatch.setattr(initialize, name, getattr(self, name))
        monkeypatch.setattr(initialize, "LayerOutputSensitivity", self.analyser("scorer", "compute_scores"))
        monkeypatch.setattr(initialize, "EmpiricalRankEstimator4Bit", self.analyser("estimator", "estimate_rank"))

    def calls(self, name):
        return [entry[1:] for entry in self.log if entry[0] == name]

    def names(self):
        return [entry[0] for entry in self.log]

    def load_empty_model(self, path):
        self.log.append(("load_empty_model", path))
        return Tree()

    def load_model(self, *a, **kw):
        self.log.append(("load_model", a, kw))
        analysis = len(self.calls("load_model")) == 1
        return SimpleNamespace(model=nn.Linear(2, 2) if analysis else SimpleNamespace(save_pretrained=self.save),
                               processor=self.processor, tokenizer="plain tokenizer")

    def save(self, path):
        self.log.append(("save_pretrained", path))

    def load_dataset(self, *a, **kw):
        self.log.append(("load_dataset", a, kw))
        return list(range(self.examples)), None, lambda items: {"x": torch.tensor(items)}

    def cleanup_gpu_memory(self):
        self.log.append(("cleanup",))

    def BitsAndBytesConfig(self, **kw):
        self.log.append(("bnb", kw))
        return self.real_bnb(**kw)

    def analyser(self, role, result_method):
        road = self

        class Analyser:
            def __init__(self, **kw):
                road.init_kwargs[role] = kw
                road.log.append((role, "init"))

            def process_data(self, feed, num_samples):
                road.log.append((role, "process_data", len(feed), num_samples))
                road.maybe_fail(role + ".process_data")

            def remove_hooks(self):
                road.log.append((role, "remove_hooks"))
                road.maybe_fail(role + ".remove_hooks")

        def result(self):
            road.log.append((role, result_method))
            road.maybe_fail(role + "." + result_method)
            return road.scores if role == "scorer" else road.report

        setattr(Analyser, result_method, result)
        return Analyser

    def maybe_fail(self, where):
        if self.fail == where:
            raise RuntimeError("pass failed")


@pytest.fixture
def road(initialize, monkeypatch, console):
    def make(**kw):
        return Road(initialize, monkeypatch, **kw)
    return make


@pytest.fixture
def records():
    from zentory_sdk.dto.adapter import AdapterArgs, InitArgs, TrainArgs

    def make(adapter=None, train=None, init=None):
        return (AdapterArgs(**(adapter or {})), TrainArgs(**(train or {})), InitArgs(**(init or {})))
    return make


@pytest.fixture(scope="session")
def kit():
    return SimpleNamespace(Tree=Tree, Block=Block)
