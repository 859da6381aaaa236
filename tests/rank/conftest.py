import importlib
from types import SimpleNamespace

import pytest
import rich.progress
import torch
from torch import nn

RANKSCOPE = "zentory_sdk.fast.train.rank.rankscope"


@pytest.fixture(scope="session")
def rankscope():
    return importlib.import_module(RANKSCOPE)


class Emit(nn.Module):
    """A layer whose output is whatever `make(x)` returns for its input."""

    def __init__(self, make):
        super().__init__()
        self.make = make

    def forward(self, x):
        return self.make(x)


class Net(nn.Module):
    """One weight (so the model has a device) and the given layers in order."""

    def __init__(self, **layers):
        super().__init__()
        self.anchor = nn.Parameter(torch.zeros(1))
        self.calls = 0
        for name, layer in layers.items():
            setattr(self, name, layer)
        self.order = list(layers)

    def forward(self, x, **_):
        self.calls += 1
        for name in self.order:
            getattr(self, name)(x)


class RecordingProgress(rich.progress.Progress):
    """The real rich bar, remembering its tasks and updates."""

    made = []

    def __init__(self, *columns, **kw):
        super().__init__(*columns, **kw)
        self.added, self.updates, self.exited_with = [], [], "not exited"
        RecordingProgress.made.append(self)

    def add_task(self, description, **kw):
        self.added.append((description, kw))
        return super().add_task(description, **kw)

    def update(self, task, **kw):
        self.updates.append(kw)
        return super().update(task, **kw)

    def __exit__(self, exc_type, exc, tb):
        self.exited_with = exc_type
        return super().__exit__(exc_type, exc, tb)


@pytest.fixture
def progress(monkeypatch, rankscope):
    RecordingProgress.made = []
    monkeypatch.setattr(rankscope, "Progress", RecordingProgress)
    return RecordingProgress.made


def hooks_left(model):
    return sum(len(m._forward_hooks) for m in model.modules())


def column_stats(rows):
    """Reference count, mean and sum of squared deviations, in float64."""
    rows = rows.double()
    mean = rows.mean(dim=0)
    return rows.shape[0], mean, ((rows - mean) ** 2).sum(dim=0)


@pytest.fixture(scope="session")
def kit():
    return SimpleNamespace(Emit=Emit, Net=Net, hooks_left=hooks_left, column_stats=column_stats)
