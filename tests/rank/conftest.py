import importlib
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

TESTS = str(Path(__file__).resolve().parents[1])
if TESTS not in sys.path:
    sys.path.append(TESTS)
import scoring_kit  # noqa: E402  (shared with the layer scoring tests)

RANKSCOPE = "zentory_sdk.fast.train.rank.rankscope"


@pytest.fixture(scope="session")
def rankscope():
    return importlib.import_module(RANKSCOPE)


@pytest.fixture
def progress(monkeypatch, rankscope):
    return scoring_kit.record_progress(monkeypatch, rankscope)


def column_stats(rows):
    """Reference count, mean and sum of squared deviations, in float64."""
    rows = rows.double()
    mean = rows.mean(dim=0)
    return rows.shape[0], mean, ((rows - mean) ** 2).sum(dim=0)


@pytest.fixture(scope="session")
def kit():
    return SimpleNamespace(Emit=scoring_kit.Emit, Net=scoring_kit.Net,
                           hooks_left=scoring_kit.hooks_left, column_stats=column_stats,
                           ConvBetweenTransposes=scoring_kit.ConvBetweenTransposes,
                           layer_outputs=scoring_kit.layer_outputs)
