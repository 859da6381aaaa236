"""The data pass shared by the scorers: limit, progress bar, errors, hooks."""

import logging

import pytest
import torch
from rich.progress import BarColumn, TaskProgressColumn, TextColumn, TimeRemainingColumn

# torch warns that full backward hooks fire for models whose inputs need no grad
pytestmark = pytest.mark.filterwarnings("ignore:Full backward hook:UserWarning")

GRADIENT_TEXT = "[cyan]Computing output sensitivities..."
MAGNITUDE_TEXT = "[cyan]Processing (param-based, no actual forward pass)..."

LIMITS = [
    # batches in the source, num_samples, per-batch steps, batches drawn
    (5, 3, 3, 4),
    (3, 3, 3, 3),
    (2, 5, 2, 2),
    (3, 0, 0, 1),
    (3, -2, 0, 1),
    (0, 4, 0, 0),
]


@pytest.mark.parametrize("n, limit, steps, drawn", LIMITS)
def test_gradient_pass_limit_and_draws(gradient, kit, progress, caplog, n, limit, steps, drawn):
    model = kit.TwoLayer()
    feed = kit.Feed(n)
    scorer = gradient.LayerOutputSensitivity(model, ["layer1", "layer2"])
    with caplog.at_level(logging.INFO):
        assert scorer.process_data(feed, limit) is None
    assert (model.calls, feed.drawn) == (steps, drawn)
    assert not caplog.records
    # processed batches had their tensor (and only it) put back; the rest untouched
    assert [b.written for b in feed.batches] == [["x"]] * steps + [[]] * (n - steps)
    assert scorer.hooks == [] and kit.hooks_left(model) == 0
    assert set(scorer.compute_scores()) == ({"layer1", "layer2"} if steps else set())

    (bar,) = progress
    assert [type(col) for col in bar.given_columns] == [TextColumn, BarColumn, TaskProgressColumn,
                                                        TimeRemainingColumn]
    assert bar.given_columns[0].text_format == "[progress.description]{task.description}"
    assert bar.given_kw == {}
    (task,) = bar.tasks
    assert (task.description, task.total, task.completed) == (GRADIENT_TEXT, limit, steps)
    assert bar.exited_with is None


@pytest.mark.parametrize("n, limit, steps, drawn", LIMITS)
def test_magnitude_pass_walks_the_source_only(magnitude, kit, progress, n, limit, steps, drawn):
    feed = kit.Feed(n)
    scorer = magnitude.LayerScorerParamMagnitude(torch.nn.Identity(), ["missing"])
    assert scorer.process_data(batchfeed=feed, num_samples=limit) is None
    assert feed.drawn == drawn
    assert all(b.written == [] for b in feed.batches)
    (task,) = progress[0].tasks
    assert (task.description, task.total, task.completed) == (MAGNITUDE_TEXT, limit, steps)


@pytest.mark.parametrize("make, error, logged", [
    (lambda kit: kit.TwoLayer(fail_at=3), RuntimeError, "Error during processing: boom"),
    (lambda kit: kit.TwoLayer(loss_none=True), AttributeError,
     "Error during processing: 'NoneType' object has no attribute 'backward'"),
    (lambda kit: kit.TwoLayer(fail_at=2, fail=KeyboardInterrupt()), KeyboardInterrupt, None),
])
def test_failing_pass_logs_reraises_and_unhooks(gradient, kit, progress, caplog, make, error,
                                                logged):
    model = make(kit)
    scorer = gradient.LayerOutputSensitivity(model, ["layer1", "layer2"])
    with caplog.at_level(logging.INFO), pytest.raises(error) as raised:
        scorer.process_data(kit.Feed(5), 5)
    if model.fail is not None and model.fail_at:
        assert raised.value is model.fail
    assert [r.getMessage() for r in caplog.records] == ([logged] if logged else [])
    assert all(r.levelno == logging.ERROR and r.name == gradient.__name__ for r in caplog.records)
    assert scorer.hooks == [] and kit.hooks_left(model) == 0
    assert progress[0].exited_with is error
    # the batches completed before the failure stay counted and recorded
    completed = (model.fail_at or 1) - 1
    assert progress[0].tasks[0].completed == completed
    assert bool(scorer.gradient_stats) == (completed > 0)


def test_source_that_is_not_iterable_takes_the_error_path(gradient, kit, caplog):
    model = kit.TwoLayer()
    scorer = gradient.LayerOutputSensitivity(model, ["layer1"])
    with caplog.at_level(logging.ERROR), pytest.raises(TypeError):
        scorer.process_data(42, 1)
    assert caplog.messages == ["Error during processing: 'int' object is not iterable"]
    assert kit.hooks_left(model) == 0


class OddItems(dict):
    """A batch mapping whose `items` yields the given entries instead of key-value pairs."""

    def __init__(self, entries, **kw):
        super().__init__(**kw)
        self.entries = entries

    def items(self):
        return self.entries


@pytest.mark.parametrize("entry, text", [
    (("x", torch.ones(1, 4), "extra"), "too many values to unpack (expected 2)"),
    (("x",), "not enough values to unpack (expected 2, got 1)"),
    (7, "cannot unpack non-iterable int object"),
])
def test_batch_items_unpack_as_pairs(gradient, kit, caplog, entry, text):
    model = kit.TwoLayer()
    scorer = gradient.LayerOutputSensitivity(model, ["layer1"])
    batch = OddItems([entry], x=torch.ones(1, 4))
    with caplog.at_level(logging.ERROR), pytest.raises((ValueError, TypeError)) as err:
        scorer.process_data([batch], 1)
    assert str(err.value) == text
    assert caplog.messages == [f"Error during processing: {text}"]
    assert model.calls == 0 and kit.hooks_left(model) == 0


def test_magnitude_pass_errors_pass_unlogged(magnitude, progress, caplog):
    scorer = magnitude.LayerScorerParamMagnitude(torch.nn.Identity(), [])
    with caplog.at_level(logging.INFO), pytest.raises(TypeError, match="not iterable"):
        scorer.process_data(42, 1)
    assert not caplog.records
    assert progress[0].exited_with is TypeError


def test_registration_failures_are_logged_and_skipped(gradient, kit, caplog):
    model = kit.TwoLayer()
    scorer = gradient.LayerOutputSensitivity(model, ["layer1", "missing", "layer2.weight", "layer2"])
    with pytest.raises(AttributeError) as missing:
        getattr(model, "missing")
    with pytest.raises(AttributeError) as tensor:
        getattr(model.layer2.weight, "register_full_backward_hook")
    with caplog.at_level(logging.ERROR):
        scorer.register_hooks()
    assert caplog.messages == [
        f"Error registering hook for missing: {missing.value}",
        f"Error registering hook for layer2.weight: {tensor.value}",
    ]
    assert len(scorer.hooks) == 2
    assert (len(model.layer1._backward_hooks), len(model.layer2._backward_hooks)) == (1, 1)
    scorer.remove_hooks()
    scorer.remove_hooks()
    assert scorer.hooks == [] and kit.hooks_left(model) == 0


def test_other_registration_errors_propagate_before_the_guarded_section(gradient, kit, caplog):
    model = kit.TwoLayer()
    scorer = gradient.LayerOutputSensitivity(model, ["layer1", 7, "layer2"])
    feed = kit.Feed(2)
    with caplog.at_level(logging.INFO), pytest.raises(TypeError, match="'name'"):
        scorer.process_data(feed, 2)
    assert not caplog.records and feed.drawn == 0
    assert len(scorer.hooks) == 1 and kit.hooks_left(model) == 1


def test_model_without_parameters_stops_before_the_guarded_section(gradient, caplog):
    model = torch.nn.Sequential(torch.nn.ReLU())
    scorer = gradient.LayerOutputSensitivity(model, ["0"])
    with caplog.at_level(logging.INFO), pytest.raises(StopIteration):
        scorer.process_data([{"x": torch.ones(1)}], 1)
    assert not caplog.records
    assert len(scorer.hooks) == 1
    scorer.remove_hooks()
    assert not model[0]._backward_hooks


def test_layer_paths_resolve_attribute_by_attribute(gradient, magnitude):
    model = torch.nn.Sequential(torch.nn.Sequential(torch.nn.Linear(2, 2)))
    for scorer in (gradient.LayerOutputSensitivity(model, []),
                   magnitude.LayerScorerParamMagnitude(model, [])):
        assert scorer._get_module("0.0") is model[0][0]
        assert scorer._get_module("0.0.weight") is model[0][0].weight
        for bad in ("", "0.", "0..0"):
            with pytest.raises(AttributeError, match="has no attribute ''"):
                scorer._get_module(bad)


def _rejects(call):
    with pytest.raises(TypeError) as err:
        call()
    return str(err.value)


def arg_error(name, expected, given):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {given})"


def test_typed_parameters_are_exact(gradient, magnitude, kit):
    LOS, LSPM = gradient.LayerOutputSensitivity, magnitude.LayerScorerParamMagnitude
    model = kit.TwoLayer()
    scorer = LOS(model, ["layer1"])
    cases = [
        (lambda: LOS(model, ("layer1",)), arg_error("selected_layers", "list", "tuple")),
        (lambda: LOS(model, None), arg_error("selected_layers", "list", "NoneType")),
        (lambda: LOS(model, ("a",), True), arg_error("selected_layers", "list", "tuple")),
        (lambda: LOS(model, ["a"], True), arg_error("batch_size", "int", "bool")),
        (lambda: LOS(model, ["a"], batch_size=None), arg_error("batch_size", "int", "NoneType")),
        (lambda: scorer.process_data([], True), arg_error("num_samples", "int", "bool")),
        (lambda: scorer.process_data([], 1.0), arg_error("num_samples", "int", "float")),
        (lambda: scorer.process_data([], num_samples=None), arg_error("num_samples", "int", "NoneType")),
        (lambda: scorer._register_hooks(model.layer1, None), arg_error("layer_name", "str", "NoneType")),
        (lambda: scorer._get_module(b"layer1"), arg_error("name", "str", "bytes")),
        (lambda: LSPM(model, ("a",)), arg_error("selected_layers", "list", "tuple")),
        (lambda: LSPM(model, ["a"], True), arg_error("batch_size", "int", "bool")),
        # eps is converted first, with the conversion's own error
        (lambda: LSPM(model, ("a",), True, "1e-8"), "must be real number, not str"),
        (lambda: LSPM(model, ["a"]).process_data([], False), arg_error("num_samples", "int", "bool")),
    ]
    for call, text in cases:
        assert _rejects(call) == text
    assert scorer.hooks == [] and kit.hooks_left(model) == 0
