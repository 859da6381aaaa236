import importlib
from types import SimpleNamespace

import pytest
import torch

from support import scoring  # shared with the rank estimation tests

GRADIENT = "zentory_sdk.fast.train.layer_scorer.gradient"
MAGNITUDE = "zentory_sdk.fast.train.layer_scorer.magnitude"


@pytest.fixture(scope="session")
def gradient():
    return importlib.import_module(GRADIENT)


@pytest.fixture(scope="session")
def magnitude():
    return importlib.import_module(MAGNITUDE)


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


@pytest.fixture
def progress(monkeypatch, gradient, magnitude):
    return scoring.record_progress(monkeypatch, gradient, magnitude)


# The helpers above, for the test modules (which cannot import this file).
@pytest.fixture(scope="session")
def kit():
    return SimpleNamespace(TwoLayer=scoring.TwoLayer, Feed=Feed, Batch=Batch,
                           hooks_left=scoring.hooks_left,
                           ConvBetweenTransposes=scoring.ConvBetweenTransposes,
                           layer_outputs=scoring.layer_outputs)
