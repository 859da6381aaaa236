import importlib
from types import SimpleNamespace

import pytest
import rich.progress
import torch
from torch import nn

GRADIENT = "zentory_sdk.fast.train.layer_scorer.gradient"
MAGNITUDE = "zentory_sdk.fast.train.layer_scorer.magnitude"


@pytest.fixture(scope="session")
def gradient():
    return importlib.import_module(GRADIENT)


@pytest.fixture(scope="session")
def magnitude():
    return importlib.import_module(MAGNITUDE)


class TwoLayer(nn.Module):
    """4 -> 6 -> 3; the output carries `loss`. Raises `fail` at call `fail_at`."""

    def __init__(self, fail_at=None, fail=RuntimeError("boom"), loss_none=False):
        super().__init__()
        self.layer1 = nn.Linear(4, 6)
        self.layer2 = nn.Linear(6, 3)
        self.calls = 0
        self.fail_at, self.fail, self.loss_none = fail_at, fail, loss_none

    def forward(self, x, note=None):
        self.calls += 1
        if self.calls == self.fail_at:
            raise self.fail
        out = self.layer2(self.layer1(x))
        return SimpleNamespace(loss=None if self.loss_none else ((out - 1.0) ** 2).mean())


class Batch(dict):
    """A batch mapping that records the keys written into it."""

    def __init__(self, **kw):
        super().__init__(**kw)
        self.written = []

    def __setitem__(self, key, value):
        self.written.append(key)
        super().__setitem__(key, value)


class Feed:
    """Batch source that counts the batches drawn from it."""

    def __init__(self, n, rows=2):
        self.batches = [Batch(x=torch.randn(rows, 4), note="text") for _ in range(n)]
        self.drawn = 0

    def __iter__(self):
        for b in self.batches:
            self.drawn += 1
            yield b


def hooks_left(model):
    return sum(len(m._backward_hooks) + len(m._forward_hooks) for m in model.modules())


class RecordingProgress(rich.progress.Progress):
    """The real rich bar, remembering how it was built, fed and left."""

    made = []

    def __init__(self, *columns, **kw):
        super().__init__(*columns, **kw)
        self.given_columns, self.given_kw = columns, kw
        self.exited_with = "not exited"
        RecordingProgress.made.append(self)

    def __exit__(self, exc_type, exc, tb):
        self.exited_with = exc_type
        return super().__exit__(exc_type, exc, tb)


@pytest.fixture
def progress(monkeypatch, gradient, magnitude):
    RecordingProgress.made = []
    for mod in (gradient, magnitude):
        monkeypatch.setattr(mod, "Progress", RecordingProgress)
    return RecordingProgress.made


# The helpers above, for the test modules (which cannot import this file).
@pytest.fixture(scope="session")
def kit():
    return SimpleNamespace(TwoLayer=TwoLayer, Feed=Feed, Batch=Batch, hooks_left=hooks_left)
