import importlib
from types import SimpleNamespace

import pytest

from support import scoring  # shared with the layer scoring tests

RANKSCOPE = "zentory_sdk.fast.train.rank.rankscope"


@pytest.fixture(scope="session")
def rankscope():
    return importlib.import_module(RANKSCOPE)


@pytest.fixture
def progress(monkeypatch, rankscope):
    return scoring.record_progress(monkeypatch, rankscope)


def column_stats(rows):
    """Reference count, mean and sum of squared deviations, in float64."""
    rows = rows.double()
    mean = rows.mean(dim=0)
    return rows.shape[0], mean, ((rows - mean) ** 2).sum(dim=0)


@pytest.fixture(scope="session")
def kit():
    return SimpleNamespace(Emit=scoring.Emit, Net=scoring.Net,
                           hooks_left=scoring.hooks_left, column_stats=column_stats,
                           ConvBetweenTransposes=scoring.ConvBetweenTransposes,
                           layer_outputs=scoring.layer_outputs)
