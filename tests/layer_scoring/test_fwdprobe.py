"""Forward-only layer selector: construction, capture hook, metrics, scores."""

import gc
import inspect
import logging
import math
import subprocess
import sys
import weakref

import pytest
import rich.progress
import torch
import torch.nn.functional as F
from torch import nn

from zentory_sdk.fast.train.layer_scorer import fwdprobe
from zentory_sdk.fast.train.layer_scorer.fwdprobe import ForwardOnlyLayerSelector

MODNAME = "zentory_sdk.fast.train.layer_scorer.fwdprobe"


# --- small models -----------------------------------------------------------


class Returns(nn.Module):
    """A layer whose forward returns what `make(x)` builds from its input."""

    def __init__(self, make):
        super().__init__()
        self.proj = nn.Linear(4, 4)
        self.make = make

    def forward(self, x):
        return self.make(self.proj(x))


class Net(nn.Module):
    def __init__(self, layer):
        super().__init__()
        self.layer = layer
        self.unused = nn.Linear(4, 4)

    def forward(self, x, tag=None):
        out = self.layer(x)
        return out if isinstance(out, torch.Tensor) else out[0]


def attn_of(y):
    return torch.softmax(y, dim=-1).requires_grad_()


def pass_over(sel, *batches):
    sel.process_data(list(batches), len(batches))


@pytest.fixture
def seq():
    torch.manual_seed(0)
    return nn.Sequential(nn.Linear(10, 20), nn.Identity(), nn.Linear(20, 5))


# --- module and constructor ---------------------------------------------------


def test_module_surface():
    assert fwdprobe.LayerOutputSensitivity is ForwardOnlyLayerSelector
    assert ForwardOnlyLayerSelector.__name__ == "ForwardOnlyLayerSelector"
    assert fwdprobe.logger.name == MODNAME
    for name in ("DummyModel", "dummy_batchfeed", "model", "scorer", "scores", "layer", "score"):
        assert not hasattr(fwdprobe, name)
    sig = inspect.signature(ForwardOnlyLayerSelector)
    assert list(sig.parameters) == ["model", "selected_layers", "batch_size", "accum_dtype"]
    assert sig.parameters["batch_size"].default == 1
    assert sig.parameters["accum_dtype"].default is torch.float32
    ops = [k for k in vars(ForwardOnlyLayerSelector) if not k.startswith("__") or k == "__init__"]
    assert ops == ["__init__", "_get_module", "_register_hook", "register_hooks", "remove_hooks",
                   "compute_cosine_metric", "compute_attention_entropy",
                   "compute_noise_sensitivity", "process_batch", "process_data",
                   "compute_scores"]


def test_constructor_state(seq):
    layers = ["2", "0", "2"]
    sel = ForwardOnlyLayerSelector(seq, layers)
    assert sel.selected_layers is layers
    assert sel.batch_size == 1 and sel.accum_dtype is torch.float32
    assert list(sel.metric_accum.items()) == [("2", 0.0), ("0", 0.0)]
    assert list(sel.metric_counts.items()) == [("2", 0), ("0", 0)]
    assert type(sel.metric_accum["2"]) is float and type(sel.metric_counts["2"]) is int
    assert sel.layer_activations == {} and sel.layer_attentions == {} and sel.hooks == []
    assert (sel.noise_std, sel.alpha, sel.beta, sel.gamma) == (0.01, 0.5, 0.3, 0.2)


class ListChild(list):
    pass


@pytest.mark.parametrize("layers, batch_size, name, given", [
    (("0",), 1, "selected_layers", "tuple"),
    (None, 1, "selected_layers", "NoneType"),
    (ListChild(["0"]), 1, "selected_layers", "ListChild"),
    (("0",), True, "selected_layers", "tuple"),  # the list is tested first
    (["0"], True, "batch_size", "bool"),
    (["0"], 1.0, "batch_size", "float"),
    (["0"], None, "batch_size", "NoneType"),
])
def test_constructor_rejects_and_stores_nothing(seq, layers, batch_size, name, given):
    sel = ForwardOnlyLayerSelector.__new__(ForwardOnlyLayerSelector)
    with pytest.raises(TypeError) as err:
        sel.__init__(seq, layers, batch_size)
    expected = "list" if name == "selected_layers" else "int"
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {given})"
    assert vars(sel) == {}


@pytest.mark.parametrize("method", ["compute_cosine_metric", "compute_attention_entropy",
                                    "compute_noise_sensitivity", "_get_module"])
def test_layer_name_must_be_text(seq, method):
    sel = ForwardOnlyLayerSelector(seq, ["0"])
    with pytest.raises(TypeError, match="expected str, got NoneType"):
        getattr(sel, method)(None)


# --- capture hook -----------------------------------------------------------


@pytest.mark.parametrize("make, has_attn", [
    (lambda y: y, False),
    (lambda y: (y,), False),
    (lambda y: [y], False),
    (lambda y: (y, attn_of(y)), True),
    (lambda y: [y, attn_of(y), "extra"], True),
])
def test_hook_captures_first_input_output_and_attention(make, has_attn):
    seen = {}

    def make_and_keep(y):
        out = make(y)
        seen["out"] = out
        return out

    model = Net(Returns(make_and_keep))
    sel = ForwardOnlyLayerSelector(model, ["layer"], accum_dtype=torch.float64)
    x = torch.randn(3, 4)
    sel.register_hooks()
    model(x)
    sel.remove_hooks()
    cap = sel.layer_activations["layer"]
    assert list(cap) == ["input", "output"]
    out = seen["out"]
    first = out if isinstance(out, torch.Tensor) else out[0]
    assert torch.equal(cap["input"], x.double()) and cap["output"].dtype == torch.float64
    assert torch.allclose(cap["output"], first.double())
    assert not cap["output"].requires_grad
    if has_attn:
        assert sel.layer_attentions["layer"] is out[1]  # kept as returned: not detached
        assert out[1].requires_grad
    else:
        assert sel.layer_attentions["layer"] is None


def test_hook_of_half_layer_gives_float32_captures_and_last_call_wins():
    lin = nn.Linear(4, 4).half()

    class Twice(nn.Module):
        def __init__(self):
            super().__init__()
            self.lin = lin

        def forward(self, x):
            return self.lin(self.lin(x))

    model = Twice()
    sel = ForwardOnlyLayerSelector(model, ["lin"])
    x = torch.randn(2, 4).half()
    sel.register_hooks()
    with torch.no_grad():
        model(x)
    assert len(sel.hooks) == 1
    cap = sel.layer_activations["lin"]
    assert cap["input"].dtype == torch.float32
    assert torch.equal(cap["input"], lin(x).float())  # input of the second call
    sel.remove_hooks()
    assert sel.hooks == [] and not lin._forward_hooks


def test_hook_checks_input_tuple_and_keeps_entries_on_failure():
    sel = ForwardOnlyLayerSelector(nn.Linear(2, 2), ["x"])
    ident = nn.Identity()
    sel._register_hook(module=ident, layer_name="x")
    hook = ident._forward_hooks[sel.hooks[0].id]
    assert list(inspect.signature(hook).parameters) == ["module", "inp", "out"]
    with pytest.raises(TypeError, match="Argument 'inp' has incorrect type \\(expected tuple, got list\\)"):
        hook(None, [torch.ones(1)], torch.ones(1))
    hook(None, (torch.ones(2),), torch.ones(2))
    before = dict(sel.layer_activations), dict(sel.layer_attentions)
    with pytest.raises(TypeError):
        hook(None, (torch.zeros(2),), 5)  # output neither a tensor nor indexable
    with pytest.raises(IndexError):
        hook(None, (), torch.ones(2))
    assert (sel.layer_activations, sel.layer_attentions) == before
    sel.remove_hooks()


def test_selector_left_hooked_is_collectable():
    # the hook refers back to its selector, which refers to the model: a cycle
    model = nn.Sequential(nn.Linear(2, 2))
    sel = ForwardOnlyLayerSelector(model, ["0"])
    sel.register_hooks()
    refs = weakref.ref(sel), weakref.ref(model)
    del sel, model
    gc.collect()
    assert refs[0]() is None and refs[1]() is None


def test_keyword_only_layer_call_fails_the_pass(caplog):
    class KwCaller(nn.Module):
        def __init__(self):
            super().__init__()
            self.lin = nn.Linear(4, 4)

        def forward(self, x):
            return self.lin(input=x)

    model = KwCaller()
    sel = ForwardOnlyLayerSelector(model, ["lin"])
    with caplog.at_level(logging.ERROR, logger=MODNAME), pytest.raises(IndexError) as err:
        pass_over(sel, {"x": torch.randn(2, 4)})
    assert f"Error during processing: {err.value}" in caplog.messages
    assert sel.hooks == [] and not model.lin._forward_hooks


def test_unhookable_paths_are_logged_and_skipped(seq, caplog):
    sel = ForwardOnlyLayerSelector(seq, ["0.weight", "nope", "2"])
    with caplog.at_level(logging.ERROR, logger=MODNAME):
        sel.register_hooks()
    assert len(sel.hooks) == 1 and len(seq[2]._forward_hooks) == 1
    assert [m.split(":")[0] for m in caplog.messages] == [
        "Error registering hook for 0.weight", "Error registering hook for nope"]
    sel.remove_hooks()


# --- metrics against direct torch computations ------------------------------


def selector_with(inp=None, out=None, attn=None, name="l"):
    sel = ForwardOnlyLayerSelector(nn.Linear(1, 1), [name])
    if inp is not None:
        sel.layer_activations[name] = {"input": inp, "output": out}
    sel.layer_attentions[name] = attn
    return sel


def direct_cosine(inp, out):
    a, b = inp.flatten(1), out.flatten(1)
    k = min(a.size(1), b.size(1))
    return 1.0 - F.cosine_similarity(a[:, :k], b[:, :k], dim=1).mean().item()


class TorchPath(torch.Tensor):
    """A tensor subclass: the selector leaves tensors of another class to torch's own
    operations, so captures of this class show what torch computes."""


def torch_path(t):
    return t.as_subclass(TorchPath)


@pytest.mark.parametrize("in_shape, out_shape", [
    ((4, 10), (4, 20)),     # a linear layer 10 -> 20: the first 10 output columns
    ((2, 6, 4), (2, 6, 8)),  # rows cut after flattening: 3 whole output vectors
    ((3, 7), (3, 5)),
    ((1, 5), (4, 5)),       # rows broadcast together
    ((5, 33), (5, 33)),
])
@pytest.mark.parametrize("dtype, tol", [(torch.float32, 1e-6), (torch.float64, 1e-12)])
def test_cosine_metric_matches_torch(in_shape, out_shape, dtype, tol):
    torch.manual_seed(1)
    inp, out = torch.randn(in_shape, dtype=dtype), torch.randn(out_shape, dtype=dtype)
    forced = selector_with(torch_path(inp), torch_path(out)).compute_cosine_metric("l")
    assert type(forced) is float and forced == direct_cosine(inp, out)
    got = selector_with(inp, out).compute_cosine_metric("l")
    assert type(got) is float and got == pytest.approx(forced, rel=tol, abs=tol)


@pytest.mark.parametrize("make", [
    lambda x: x.t().contiguous().t(),  # a strided view
    lambda x: x.half(),
    lambda x: x.to(torch.bfloat16),
], ids=["strided", "half", "bfloat16"])
def test_cosine_metric_of_other_tensors_is_torchs(make):
    torch.manual_seed(2)
    inp, out = make(torch.randn(6, 9)), make(torch.randn(6, 9))
    assert selector_with(inp, out).compute_cosine_metric("l") == direct_cosine(inp, out)


def test_cosine_metric_cuts_flattened_rows():
    inp = torch.randn(2, 6, 4)
    out = torch.zeros(2, 6, 8)
    out[:, :3, :] = inp.reshape(2, 3, 8)  # first 24 output values equal the input
    assert selector_with(inp, out).compute_cosine_metric("l") == pytest.approx(0.0, abs=1e-6)


def test_cosine_metric_identical_input_and_output():
    x = torch.randn(5, 8)
    assert selector_with(x, x.clone()).compute_cosine_metric("l") == pytest.approx(0.0, abs=1e-6)


@pytest.mark.parametrize("in_shape", [(4,), ()])
def test_cosine_metric_needs_rows(in_shape):
    x = torch.randn(in_shape)
    with pytest.raises((IndexError, RuntimeError)):
        selector_with(x, x).compute_cosine_metric("l")


def direct_entropy_metric(attn):
    a = attn.float()
    ent = (-torch.sum(a * torch.log(a + 1e-9), dim=-1)).mean().item()
    m = math.log(a.size(-1))
    return 1.0 - (ent / m if m > 0 else ent)


@pytest.mark.parametrize("attn, expected", [
    (torch.full((2, 3, 5, 4), 0.25), pytest.approx(0.0, abs=1e-6)),   # uniform
    (torch.ones(2, 4, 1), 1.0),                                        # one key: no normalisation
    (torch.softmax(torch.randn(2, 2, 3, 6), -1).half(), None),
    (torch.softmax(torch.randn(3, 7), -1).double(), None),
])
def test_attention_entropy_matches_torch(attn, expected):
    sel = selector_with(attn=attn)
    got = sel.compute_attention_entropy("l")
    assert type(got) is float and got == direct_entropy_metric(attn)
    if expected is not None:
        assert got == expected


def test_attention_entropy_failures():
    with pytest.raises(ValueError):
        selector_with(attn=torch.ones(2, 0)).compute_attention_entropy("l")
    with pytest.raises(AttributeError):
        selector_with(attn="weights").compute_attention_entropy("l")


def direct_noise(out, std):
    noisy = out + torch.randn_like(out) * std
    return (noisy - out).abs().mean().item() / (out.abs().mean().item() + 1e-6)


@pytest.mark.parametrize("shape", [(3, 9), (64, 257), (2, 3, 40)])
@pytest.mark.parametrize("dtype, tol", [(torch.float32, 1e-6), (torch.float64, 1e-12)])
@pytest.mark.parametrize("std", [0.05, 3, torch.tensor(0.05), 1e300])
def test_noise_metric_matches_torch_draws(shape, dtype, tol, std):
    torch.manual_seed(5)
    out = torch.randn(shape, dtype=dtype)
    torch.manual_seed(7)
    expected = direct_noise(out, std)
    after_torch = torch.get_rng_state()
    for capture, rel in [(torch_path(out), 0.0), (out, tol)]:
        sel = selector_with(capture, capture)
        sel.noise_std = std
        torch.manual_seed(7)
        got = sel.compute_noise_sensitivity("l")
        assert type(got) is float and got == pytest.approx(expected, rel=rel)
        assert torch.equal(torch.get_rng_state(), after_torch)  # one draw, as torch makes it


def test_noise_metric_of_zero_output_dominates():
    z = torch.zeros(64, 256)
    torch.manual_seed(0)
    # 0.01 * sqrt(2/pi) / 1e-6
    assert selector_with(z, z).compute_noise_sensitivity("l") == pytest.approx(7979, rel=0.02)


# --- values formed in the hook against the torch path ---------------------------


def metrics_both_ways(sel, path, seed):
    """The cosine and noise metrics of `path` on its captures as they stand, then on the
    same captures handed to torch's operations, each after seeding the generator alike."""
    got = []
    for wrap in (lambda t: t, torch_path):
        cap = sel.layer_activations[path]
        sel.layer_activations[path] = {k: wrap(v) for k, v in cap.items()}
        torch.manual_seed(seed)
        got.append((sel.compute_cosine_metric(path), sel.compute_noise_sensitivity(path)))
        sel.layer_activations[path] = cap
    return got


@pytest.mark.parametrize("widths, rows", [([7, 7], 1), ([16, 40, 3], 5), ([33, 12] * 40, 4)])
@pytest.mark.parametrize("dtype, tol", [(torch.float32, 1e-6), (torch.float64, 1e-12)])
def test_hooked_pass_matches_torch_path(widths, rows, dtype, tol):
    # the longest stack also runs through many more captures than layers alive at once
    torch.manual_seed(11)
    model = nn.Sequential(*(nn.Linear(a, b) for a, b in zip(widths, widths[1:] + widths[:1])))
    model = model.to(dtype)
    paths = [str(i) for i in range(len(model))]
    sel = ForwardOnlyLayerSelector(model, paths, accum_dtype=dtype)
    sel.register_hooks()
    for _ in range(2):
        with torch.no_grad():
            model(torch.randn(rows, widths[0], dtype=dtype))
        for i, path in enumerate(paths[:3] + paths[-2:]):
            (cos, noise), (cos_t, noise_t) = metrics_both_ways(sel, path, i)
            assert cos == pytest.approx(cos_t, rel=tol, abs=tol)
            assert noise == pytest.approx(noise_t, rel=tol)
    sel.remove_hooks()


class AfterLayer(nn.Module):
    """A linear layer followed by `then(x, y)`, which may write into its input or output."""

    def __init__(self, then):
        super().__init__()
        self.lin = nn.Linear(6, 6)
        self.then = then

    def forward(self, x):
        x = x.clone()
        y = self.lin(x)
        self.then(x, y)
        return y


@pytest.mark.parametrize("then", [
    lambda x, y: y.relu_(),
    lambda x, y: x.add_(1.0),
    lambda x, y: y.copy_(x),
    lambda x, y: None,
], ids=["output-relu", "input-shifted", "output-overwritten", "untouched"])
def test_writes_after_the_layer_are_seen(then):
    model = AfterLayer(then)
    sel = ForwardOnlyLayerSelector(model, ["lin"])
    sel.register_hooks()
    with torch.no_grad():
        model(torch.randn(4, 6))
    sel.remove_hooks()
    cap = sel.layer_activations["lin"]
    assert sel.compute_cosine_metric("lin") == pytest.approx(
        direct_cosine(cap["input"], cap["output"]), abs=1e-6)


def test_replaced_captures_are_seen():
    model = nn.Sequential(nn.Linear(5, 5))
    sel = ForwardOnlyLayerSelector(model, ["0"])
    sel.register_hooks()
    with torch.no_grad():
        model(torch.randn(3, 5))
    cap = sel.layer_activations["0"]
    other = torch.randn(3, 5)
    sel.layer_activations["0"] = {"input": other, "output": cap["output"]}
    assert sel.compute_cosine_metric("0") == pytest.approx(
        direct_cosine(other, cap["output"]), abs=1e-6)
    sel.layer_activations["0"] = {"input": cap["output"], "output": cap["output"]}
    assert sel.compute_cosine_metric("0") == pytest.approx(0.0, abs=1e-6)
    sel.remove_hooks()


def test_inference_mode_pass():
    # inference tensors keep no version counter
    model = nn.Sequential(nn.Linear(5, 8))
    sel = ForwardOnlyLayerSelector(model, ["0"])
    sel.register_hooks()
    with torch.inference_mode():
        model(torch.randn(3, 5))
        cap = sel.layer_activations["0"]
        assert sel.compute_cosine_metric("0") == pytest.approx(
            direct_cosine(cap["input"], cap["output"]), abs=1e-6)
    sel.remove_hooks()


def test_metrics_without_capture_are_zero():
    sel = selector_with()
    for op in (sel.compute_cosine_metric, sel.compute_attention_entropy,
               sel.compute_noise_sensitivity):
        assert op("l") == 0.0 and op("other") == 0.0


# --- per-batch step and scores ------------------------------------------------


@pytest.mark.parametrize("with_attn", [False, True])
def test_process_batch_combines_in_order(with_attn):
    make = (lambda y: (y, attn_of(y))) if with_attn else (lambda y: y)
    model = Net(Returns(make))
    sel = ForwardOnlyLayerSelector(model, ["layer", "unused"])
    sel.alpha, sel.beta, sel.gamma, sel.noise_std = 0.25, 0.6, 0.15, 0.1  # read at each batch
    sel.register_hooks()
    batch = {"x": torch.randn(5, 4)}
    torch.manual_seed(3)
    sel.process_batch(batch, torch.device("cpu"))
    sel.remove_hooks()

    cos = sel.compute_cosine_metric("layer")
    attn = sel.compute_attention_entropy("layer")
    torch.manual_seed(3)
    noise = sel.compute_noise_sensitivity("layer")
    assert (attn != 0.0) is with_attn
    assert sel.metric_accum == {"layer": 0.25 * cos + 0.6 * attn + 0.15 * noise, "unused": 0.0}
    assert sel.metric_counts == {"layer": 1, "unused": 1}  # counted though nothing was captured


def test_process_batch_moves_batch_and_runs_without_grad(seq):
    seen = {}

    class Probe(nn.Module):
        def __init__(self):
            super().__init__()
            self.lin = nn.Linear(4, 4)

        def forward(self, x, tag):
            seen["grad"] = torch.is_grad_enabled()
            seen["tag"] = tag
            return self.lin(x)

    model = Probe()
    sel = ForwardOnlyLayerSelector(model, ["lin"])
    sel.layer_activations["stale"] = 1
    activations = sel.layer_activations
    batch = {"x": torch.randn(2, 4), "tag": [1, 2]}
    tag = batch["tag"]
    sel.process_batch(batch, torch.device("cpu"))
    assert seen == {"grad": False, "tag": tag} and batch["tag"] is tag
    assert torch.is_grad_enabled()
    assert sel.layer_activations is activations and list(activations) == []  # no hooks: emptied
    assert sel.metric_counts == {"lin": 1} and sel.metric_accum == {"lin": 0.0}


def test_process_batch_restores_grad_mode_after_failure():
    class Boom(nn.Module):
        def forward(self, x):
            raise RuntimeError("boom")

    sel = ForwardOnlyLayerSelector(Boom(), [])
    with pytest.raises(RuntimeError, match="boom"):
        sel.process_batch({"x": torch.ones(1)}, "cpu")
    assert torch.is_grad_enabled()


class Uncallable:
    """A model object that cannot be called: the call fails before any Python frame runs, so
    its error has no traceback yet."""

    def parameters(self):
        return iter([torch.zeros(1)])


def test_model_that_cannot_be_called_fails_the_batch_and_the_pass(caplog):
    sel = ForwardOnlyLayerSelector(Uncallable(), [])
    with pytest.raises(TypeError, match="not callable"):
        sel.process_batch({"x": torch.ones(1)}, "cpu")
    assert torch.is_grad_enabled()
    with caplog.at_level(logging.ERROR, logger=MODNAME), pytest.raises(TypeError) as err:
        pass_over(sel, {"x": torch.ones(1)})
    assert caplog.messages == [f"Error during processing: {err.value}"]


def test_path_listed_twice_counts_twice_and_scores_once(seq):
    sel = ForwardOnlyLayerSelector(seq, ["2", "0", "2"])
    batches = [{"input": torch.randn(3, 10)} for _ in range(2)]
    pass_over(sel, *batches)
    assert list(sel.metric_counts.items()) == [("2", 4), ("0", 2)]
    scores = sel.compute_scores()
    assert list(scores) == ["2", "0"]
    assert scores["2"]["sensitivity"] == sel.metric_accum["2"] / 4
    assert seq[2]._forward_hooks == {} and sel.hooks == []


def test_scores_average_over_batches_and_passes(seq):
    sel = ForwardOnlyLayerSelector(seq, ["0", "1", "missing"])
    assert sel.compute_scores() == {p: {"sensitivity": 0.0} for p in ["0", "1", "missing"]}
    sel.noise_std = 0.0  # deterministic: cosine metric only
    x = torch.randn(4, 10)
    pass_over(sel, {"input": x}, {"input": x})
    pass_over(sel, {"input": x})  # a second pass adds to the first
    assert sel.metric_counts == {"0": 3, "1": 3, "missing": 3}
    scores = sel.compute_scores()
    assert scores == sel.compute_scores()
    h = seq[0](x).detach()
    assert scores["0"]["sensitivity"] == pytest.approx(0.5 * direct_cosine(x, h), rel=1e-6)
    assert scores["1"]["sensitivity"] == pytest.approx(0.0, abs=1e-6)  # identity layer
    assert scores["missing"] == {"sensitivity": 0.0}


def test_data_pass_progress_and_limit(seq, monkeypatch):
    made = []

    class Recording(rich.progress.Progress):
        def __init__(self, *columns, **kw):
            super().__init__(*columns, **kw)
            made.append(self)

    monkeypatch.setattr(fwdprobe, "Progress", Recording)
    drawn = []

    def feed():
        for i in range(5):
            drawn.append(i)
            yield {"input": torch.randn(2, 10)}

    sel = ForwardOnlyLayerSelector(seq, ["0"])
    sel.process_data(feed(), 2)
    (task,) = made[0].tasks
    assert task.description == "[cyan]Computing layer importance metrics..."
    assert (task.total, task.completed) == (2, 2)
    assert drawn == [0, 1, 2] and sel.metric_counts == {"0": 2}


def test_compute_scores_missing_accumulator_entry(seq):
    sel = ForwardOnlyLayerSelector(seq, ["0"])
    sel.selected_layers.append("late")
    with pytest.raises(KeyError, match="late"):
        sel.compute_scores()


# --- self-test program --------------------------------------------------------


SELF_TEST_NAMES = r"""
import sys
import pytest, torch
from zentory_sdk.fast.__main__ import main

main(["train.layer_scorer.fwdprobe"])
mod = sys.modules["__main__"]
assert mod.logger.name == "__main__"
assert list(mod.scores) == ["layer1", "layer2"] and mod.layer == "layer2"
assert mod.scorer.metric_counts == {"layer1": 50, "layer2": 50}
batches = list(mod.dummy_batchfeed(50, 4))
assert len(batches) == 50 and all(list(b) == ["x"] and b["x"].shape == (4, 10) for b in batches)
assert iter(mod.dummy_batchfeed(1, 1)) is not iter(mod.dummy_batchfeed(1, 1))
for bad in [(50.0, 4), (50, True), (None, 4)]:
    with pytest.raises(TypeError, match="incorrect type"):
        mod.dummy_batchfeed(*bad)
out = mod.DummyModel()(x=torch.randn(4, 10))
assert isinstance(out, type) and out.__name__ == "Out" and out.loss.dim() == 0
assert out.__module__ == "__main__"
assert out is not mod.DummyModel()(x=torch.randn(4, 10))
print("names ok")
"""


def test_self_test_program():
    # runs the module as the main program, then looks at what its block bound
    run = subprocess.run([sys.executable, "-c", SELF_TEST_NAMES], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    rest = lines[lines.index("Layer Sensitivity Scores:") + 1:]
    assert len(rest) == 3 and rest[2] == "names ok"
    assert rest[0].startswith("  layer1: {'sensitivity': ")
    assert rest[1].startswith("  layer2: {'sensitivity': ")
