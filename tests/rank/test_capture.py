"""The estimator object, its hooks and the data pass that feeds its statistics."""

import gc
import inspect
import logging
import subprocess
import sys
import weakref

import pytest
import torch
from torch import nn


def test_module_loads_with_its_logger_and_defaults(rankscope):
    E = rankscope.EmpiricalRankEstimator4Bit
    assert rankscope.logger.name == "zentory_sdk.fast.train.rank.rankscope"
    assert E.__init__.__defaults__ == (4, 128, 10000, torch.float32)
    assert list(inspect.signature(E).parameters) == [
        "model", "selected_layers", "min_rank", "max_rank", "max_activations", "accum_dtype"]
    model = nn.Linear(3, 3)
    est = E(model=model, selected_layers=["x"])
    assert vars(est) == {"model": model, "selected_layers": ["x"], "min_rank": 4,
                         "max_rank": 128, "max_activations": 10000,
                         "accum_dtype": torch.float32, "online_stats": {}, "hooks": []}
    assert not model._forward_hooks


def test_running_the_module_as_a_program_does_nothing_more():
    proc = subprocess.run([sys.executable, "-m", "zentory_sdk.fast", "train.rank.rankscope"],
                          capture_output=True, text=True, check=True)
    assert proc.stdout == "" and proc.stderr == ""


@pytest.mark.parametrize("args, name, expected", [
    ((("a",),), "selected_layers", "list"),
    ((None,), "selected_layers", "list"),
    ((("a",), 1.0), "selected_layers", "list"),
    ((["a"], True), "min_rank", "int"),
    ((["a"], 4, 8.0), "max_rank", "int"),
    ((["a"], 4, 8, None), "max_activations", "int"),
])
def test_constructor_rejects_wrong_kinds_in_order(rankscope, args, name, expected):
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected {expected},"):
        rankscope.EmpiricalRankEstimator4Bit(nn.Linear(1, 1), *args)


def test_rank_bounds_are_stored_unchanged(rankscope):
    layers = []
    est = rankscope.EmpiricalRankEstimator4Bit(nn.Linear(1, 1), layers, 200, 8, 0)
    assert (est.min_rank, est.max_rank, est.max_activations) == (200, 8, 0)
    assert est.selected_layers is layers


def test_registry_logs_and_skips_unhookable_paths(rankscope, kit, caplog):
    net = kit.Net(a=nn.Linear(4, 4), b=nn.Linear(4, 4))
    layers = ["a", "nope", "a.weight", "b"]
    est = rankscope.EmpiricalRankEstimator4Bit(net, layers)
    layers.append("a")  # the stored list is the caller's: appended paths are hooked too
    with caplog.at_level(logging.ERROR, logger=rankscope.logger.name):
        est.register_hooks()
    assert [r.getMessage() for r in caplog.records] == [
        "Error registering hook for nope: 'Net' object has no attribute 'nope'",
        "Error registering hook for a.weight: 'Parameter' object has no attribute "
        "'register_forward_hook'",
    ]
    assert len(est.hooks) == 3 and kit.hooks_left(net) == 3
    hook = next(iter(net.b._forward_hooks.values()))
    assert str(inspect.signature(hook)) == "(module: 'nn.Module', _input: 'Any', output: 'Any')"
    est.remove_hooks()
    est.remove_hooks()
    assert est.hooks == [] and kit.hooks_left(net) == 0


def test_a_hooked_model_keeps_its_estimator_and_both_can_be_collected(rankscope, kit):
    net = kit.Net(a=nn.Linear(2, 2))
    est = rankscope.EmpiricalRankEstimator4Bit(net, ["a"])
    est.register_hooks()
    gone = weakref.ref(est)
    del est
    gc.collect()
    assert gone() is not None  # the hook holds it
    dead_net = weakref.ref(net)
    del net
    gc.collect()
    assert gone() is None and dead_net() is None


@pytest.mark.parametrize("make, rows, width", [
    (lambda x: torch.randn(2, 7, 16), 14, 16),
    (lambda x: torch.randn(5, 16), 5, 16),
    (lambda x: torch.randn(2, 3, 4, 8), 24, 8),
    (lambda x: (torch.randn(2, 7, 16), torch.randn(2, 7, 7)), 14, 16),
    (lambda x: torch.randn(0, 5), 0, 5),
])
def test_output_shapes_become_feature_rows(rankscope, kit, make, rows, width):
    net = kit.Net(layer=kit.Emit(make))
    est = rankscope.EmpiricalRankEstimator4Bit(net, ["layer"])
    est.process_data([{"x": torch.zeros(1)}], 1)
    entry = est.online_stats["layer"]
    assert entry["count"] == rows and entry["mean"].shape == (width,)
    if rows == 0:
        assert not entry["mean"].any() and not entry["M2_diag"].any()


def test_entries_follow_execution_order_and_survive_the_pass(rankscope, kit):
    net = kit.Net(second=nn.Linear(3, 5), first=nn.Linear(3, 2))
    net.order = ["first", "second"]
    est = rankscope.EmpiricalRankEstimator4Bit(net, ["second", "first"])
    est.process_data([{"x": torch.randn(4, 3)}] * 2, 5)
    assert list(est.online_stats) == ["first", "second"]
    assert [e["count"] for e in est.online_stats.values()] == [8, 8]
    assert est.hooks == [] and kit.hooks_left(net) == 0


def test_cap_and_sampling_across_two_passes(rankscope, kit, monkeypatch):
    blocks = [torch.randn(1, 10, 3) for _ in range(4)]
    feed = iter(blocks)
    net = kit.Net(layer=kit.Emit(lambda x: next(feed)))
    est = rankscope.EmpiricalRankEstimator4Bit(net, ["layer"], max_activations=25)
    draws = []
    real_randperm = torch.randperm

    def randperm(n, *args, **kw):
        draws.append((n, args, kw))
        return real_randperm(n, *args, **kw)

    monkeypatch.setattr(torch, "randperm", randperm)
    est.process_data([{"x": torch.zeros(1)}] * 2, 2)
    assert est.online_stats["layer"]["count"] == 20 and draws == []

    torch.manual_seed(7)
    est.process_data([{"x": torch.zeros(1)}] * 2, 2)
    torch.manual_seed(7)
    kept = blocks[2][0][real_randperm(10)[:5]]
    entry = est.online_stats["layer"]
    assert entry["count"] == 25 and draws == [(10, (), {})]  # the fourth batch adds nothing
    _, mean, m2 = kit.column_stats(torch.cat([blocks[0][0], blocks[1][0], kept]))
    torch.testing.assert_close(entry["mean"].double(), mean, rtol=1e-5, atol=1e-6)
    torch.testing.assert_close(entry["M2_diag"].double(), m2, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("limit, counts", [
    (10000, [512 * k for k in range(1, 20)] + [10000, 10000]),
    (300, [300, 300]),
    (0, [0, 0]),
])
def test_row_limit_over_batches(rankscope, kit, limit, counts):
    net = kit.Net(layer=kit.Emit(lambda x: x))
    est = rankscope.EmpiricalRankEstimator4Bit(net, ["layer"], max_activations=limit)
    seen = []
    net.register_forward_hook(lambda *a: seen.append(est.online_stats["layer"]["count"]))
    est.process_data([{"x": torch.randn(1, 512, 4)} for _ in counts], len(counts))
    assert seen == counts


def test_conv1d_features_are_its_channels_whatever_the_length(rankscope, kit):
    conv = nn.Conv1d(3, 5, kernel_size=3)
    batches = [{"x": torch.randn(2, 3, 10)}, {"x": torch.randn(1, 3, 17)},
               {"x": torch.randn(3, 12)}]  # the last one unbatched
    with torch.no_grad():
        outs = [conv(b["x"]) for b in batches]
    rows = [o.transpose(1, 2).reshape(-1, 5) for o in outs[:2]] + [outs[2].t()]
    est = rankscope.EmpiricalRankEstimator4Bit(kit.Net(conv=conv), ["conv"])
    est.process_data(batches, 3)
    entry = est.online_stats["conv"]
    count, mean, m2 = kit.column_stats(torch.cat(rows))
    assert entry["count"] == count == 2 * 8 + 15 + 10
    torch.testing.assert_close(entry["mean"].double(), mean, rtol=1e-5, atol=1e-6)
    torch.testing.assert_close(entry["M2_diag"].double(), m2, rtol=1e-5, atol=1e-5)


def test_conv1d_between_transposes_feeds_every_layer(rankscope, kit):
    """The block around the convolution outputs a transposed view."""
    torch.manual_seed(5)
    model = kit.ConvBetweenTransposes()
    batches = [{"x": torch.randn(2, 7, 4)}, {"x": torch.randn(1, 9, 4)}]
    rows = {path: [] for path in model.layer_paths}
    for batch in batches:
        for path, out in kit.layer_outputs(model, model.layer_paths, batch, backward=False).items():
            channels_last = out.transpose(1, 2) if path == "mix.conv" else out
            rows[path].append(channels_last.reshape(-1, out.shape[1 if path == "mix.conv" else -1]))
    est = rankscope.EmpiricalRankEstimator4Bit(model, model.layer_paths)
    est.process_data(batches, 2)
    for path, blocks in rows.items():
        count, mean, m2 = kit.column_stats(torch.cat(blocks))
        entry = est.online_stats[path]
        assert entry["count"] == count == 23
        torch.testing.assert_close(entry["mean"].double(), mean, rtol=1e-5, atol=1e-6)
        torch.testing.assert_close(entry["M2_diag"].double(), m2, rtol=1e-5, atol=1e-5)
    assert est.estimate_rank()["num_layers"] == 4


def test_batch_mapping_is_moved_in_place_and_passed_whole(rankscope, kit):
    got = {}

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.layer = nn.Linear(2, 2)

        def forward(self, x, tags, flag):
            got.update(x=x, tags=tags, flag=flag, grad=torch.is_grad_enabled())
            self.layer(x)  # returns nothing

    batch = {"x": torch.randn(3, 2), "tags": ["a"], "flag": True}
    tags = batch["tags"]
    est = rankscope.EmpiricalRankEstimator4Bit(Model(), ["layer"])
    est.process_data([batch], 1)
    assert got["x"] is batch["x"] and got["tags"] is tags and got["flag"] is True
    assert got["grad"] is False
    assert est.online_stats["layer"]["count"] == 3


class HugeDims:
    """An output that reports more dimensions than a C long holds."""

    def dim(self):
        return 2**64

    def size(self, axis):
        return 4


@pytest.mark.parametrize("make, error", [
    (lambda x: [x], AttributeError),
    (lambda x: (), IndexError),
    (lambda x: torch.randn(16), IndexError),
    (lambda x: HugeDims(), AttributeError),  # no reshape; the dimension count is compared as an int
])
def test_failures_in_the_hook_end_the_pass_logged(rankscope, kit, caplog, progress, make, error):
    net = kit.Net(good=nn.Linear(1, 1), bad=kit.Emit(make))
    est = rankscope.EmpiricalRankEstimator4Bit(net, ["good", "bad"])
    with caplog.at_level(logging.ERROR, logger=rankscope.logger.name):
        with pytest.raises(error) as info:
            est.process_data([{"x": torch.ones(2, 1)}], 1)
    assert [r.getMessage() for r in caplog.records] == [f"Error during data processing: {info.value}"]
    assert est.hooks == [] and kit.hooks_left(net) == 0
    assert est.online_stats["good"]["count"] == 2  # rows merged before the failure remain
    assert progress[0].added == [("[cyan]Collecting activation patterns...", {"total": 1})]
    assert progress[0].exited_with is error


def test_a_forward_outside_the_pass_feeds_the_statistics(rankscope, kit):
    net = kit.Net(layer=nn.Linear(3, 4))
    est = rankscope.EmpiricalRankEstimator4Bit(net, ["layer"])
    est.register_hooks()
    net(torch.randn(2, 5, 3, requires_grad=True))
    assert torch.is_grad_enabled()
    entry = est.online_stats["layer"]
    assert entry["count"] == 10
    assert not entry["mean"].requires_grad and not entry["M2_diag"].requires_grad
    est.remove_hooks()
