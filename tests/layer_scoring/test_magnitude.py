"""The parameter-magnitude scorer: norms of each selected layer's parameters."""

import pytest
import torch
from torch import nn


@pytest.fixture
def model():
    torch.manual_seed(0)
    return nn.Sequential(nn.Linear(4, 5).to(torch.float16), nn.ReLU(),
                         nn.Sequential(nn.Linear(5, 3), nn.Linear(3, 2, bias=False)))


def direct(module):
    flat = torch.cat([p.detach().float().flatten() for p in module.parameters()])
    return {"l2_norm": torch.norm(flat, 2).item(), "mean_abs": flat.abs().mean().item()}


def test_scores_are_the_norms_of_all_parameters_below_the_layer(magnitude, model):
    scorer = magnitude.LayerScorerParamMagnitude(model, ["2", "0", "1", "2.1", "0"])
    scores = scorer.compute_scores()
    assert list(scores) == ["2", "0", "1", "2.1"]
    for path in ("2", "0", "2.1"):
        assert scores[path] == direct(scorer._get_module(path))
        assert list(scores[path]) == ["l2_norm", "mean_abs"]
        assert all(type(v) is float for v in scores[path].values())
    assert scores["1"] == {"l2_norm": 0.0, "mean_abs": 0.0}
    assert magnitude.LayerScorerParamMagnitude(model, []).compute_scores() == {}


def test_no_hooks_and_no_state_a_pass_changes_nothing(magnitude, model):
    scorer = magnitude.LayerScorerParamMagnitude(model, ["0", "2"], 4, 1)
    assert vars(scorer) == {"model": model, "selected_layers": ["0", "2"], "batch_size": 4,
                            "eps": 1.0}
    assert type(scorer.eps) is float
    before = scorer.compute_scores()
    for _ in range(2):
        assert scorer.register_hooks() is None and scorer.remove_hooks() is None
    scorer.process_data([{"x": torch.ones(1)}] * 3, 2)
    assert all(not (m._forward_hooks or m._backward_hooks) for m in model.modules())
    assert scorer.compute_scores() == before
    assert vars(scorer).keys() == {"model", "selected_layers", "batch_size", "eps"}


@pytest.mark.parametrize("layers, error", [
    (["0", "missing"], AttributeError),
    (["0", 3], TypeError),
])
def test_scoring_failures_propagate_without_a_partial_result(magnitude, model, layers, error):
    with pytest.raises(error):
        magnitude.LayerScorerParamMagnitude(model, layers).compute_scores()
