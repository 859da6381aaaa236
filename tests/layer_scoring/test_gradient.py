"""The output-sensitivity scorer: hook statistics, scores and their order."""

import logging
import os
import subprocess
import sys
import threading
import time
from types import SimpleNamespace

import pytest
import torch
from torch import nn

pytestmark = pytest.mark.filterwarnings("ignore:Full backward hook:UserWarning")


class HalfSum(nn.Module):
    """The loss is half the sum of a 4-wide layer output: every output
    gradient element is 0.5."""

    def __init__(self):
        super().__init__()
        self.lin = nn.Linear(3, 4)

    def forward(self, x):
        return SimpleNamespace(loss=0.5 * self.lin(x).sum())


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.float64])
def test_four_gradient_elements_of_half_score_a_quarter(gradient, dtype):
    scorer = gradient.LayerOutputSensitivity(HalfSum(), ["lin"], accum_dtype=dtype)
    scorer.process_data([{"x": torch.ones(1, 3)}], num_samples=1)
    assert scorer.compute_scores() == {"lin": {"sensitivity": 0.25}}
    entry = scorer.gradient_stats["lin"]
    assert list(entry) == ["sum_sq_grad", "count"] and entry["count"] == 4
    assert entry["sum_sq_grad"].item() == 1.0 and entry["sum_sq_grad"].dim() == 0
    # the same gradient in a second pass: 2.0 over 8
    scorer.process_data([{"x": torch.ones(1, 3)}], 1)
    assert (entry["sum_sq_grad"].item(), entry["count"]) == (2.0, 8)
    assert scorer.gradient_stats["lin"] is entry
    assert scorer.compute_scores() == {"lin": {"sensitivity": 0.25}}


class Stack(nn.Module):
    """5 -> 8 -> tanh -> 3; returns (loss, logits), so the loss is element 0."""

    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(nn.Linear(5, 8), nn.Tanh(), nn.Linear(8, 3))

    def forward(self, x):
        out = self.body(x)
        return ((out - 1.0) ** 2).mean(), out


def direct_sensitivities(model, batches):
    """Mean squared output gradient per layer, from retained activations."""
    sums, counts = {}, {}
    for batch in batches:
        acts, h = {}, batch["x"]
        for name, layer in model.body.named_children():
            h = layer(h)
            h.retain_grad()
            acts[name] = h
        ((h - 1.0) ** 2).mean().backward()
        for name, a in acts.items():
            sums[name] = sums.get(name, 0.0) + float((a.grad.double() ** 2).sum())
            counts[name] = counts.get(name, 0) + a.grad.numel()
    model.zero_grad()
    return {f"body.{n}": sums[n] / counts[n] for n in sums}


def test_scores_match_a_direct_computation_in_backward_order(gradient):
    torch.manual_seed(0)
    model = Stack()
    batches = [{"x": torch.randn(3, 5)} for _ in range(4)]
    expected = direct_sensitivities(model, batches)
    scorer = gradient.LayerOutputSensitivity(model, ["body.0", "body.1", "body.2", "absent"])
    scorer.process_data(batches, 10)
    scores = scorer.compute_scores()
    assert list(scores) == ["body.2", "body.1", "body.0"]
    for name, value in expected.items():
        assert scores[name]["sensitivity"] == pytest.approx(value, rel=1e-5)
    assert all(type(r["sensitivity"]) is float for r in scores.values())
    assert scores is not scorer.compute_scores()


class UnreadableLoss:
    """A model output whose `loss` cannot be read; its element 0 is the loss."""

    def __init__(self, loss):
        self.items = [loss]

    @property
    def loss(self):
        raise RuntimeError("loss not computed")

    def __getitem__(self, i):
        return self.items[i]


def test_output_whose_loss_cannot_be_read_gives_its_element_0(gradient):
    class Model(HalfSum):
        def forward(self, x):
            return UnreadableLoss(super().forward(x).loss)

    scorer = gradient.LayerOutputSensitivity(Model(), ["lin"])
    scorer.process_data([{"x": torch.ones(1, 3)}], 1)
    assert scorer.compute_scores() == {"lin": {"sensitivity": 0.25}}


def test_parameter_gradients_add_up_over_batches(gradient):
    torch.manual_seed(1)
    model = Stack()
    batches = [{"x": torch.randn(2, 5)} for _ in range(2)]
    expected = torch.zeros_like(model.body[0].weight)
    for b in batches:
        model.zero_grad()
        model(**b)[0].backward()
        expected += model.body[0].weight.grad
    model.zero_grad(set_to_none=True)
    gradient.LayerOutputSensitivity(model, ["body.0"]).process_data(batches, 2)
    torch.testing.assert_close(model.body[0].weight.grad, expected)


def test_a_layer_listed_twice_records_twice_and_scores_once(gradient):
    scorer = gradient.LayerOutputSensitivity(HalfSum(), ["lin", "lin"])
    scorer.process_data([{"x": torch.ones(2, 3)}], 1)
    assert scorer.gradient_stats["lin"]["count"] == 16
    assert scorer.compute_scores() == {"lin": {"sensitivity": 0.25}}


def installed_hook(scorer, module):
    scorer.register_hooks()
    (hook,) = module._backward_hooks.values()
    return hook


@pytest.mark.parametrize("grads, count, score", [
    ((None, torch.full((2, 2), 0.5)), 4, 0.25),
    ((torch.ones(3), None, torch.full((1,), 3.0)), 4, 3.0),
    ((torch.empty(0),), 0, 0.0),
    ((None,), None, None),
])
def test_hook_records_each_gradient_that_is_not_none(gradient, grads, count, score):
    model = HalfSum()
    scorer = gradient.LayerOutputSensitivity(model, ["lin"])
    hook = installed_hook(scorer, model.lin)
    assert hook(model.lin, (), grads) is None
    if count is None:
        assert scorer.gradient_stats == {} and scorer.compute_scores() == {}
    else:
        assert scorer.gradient_stats["lin"]["count"] == count
        assert scorer.compute_scores() == {"lin": {"sensitivity": score}}
    with pytest.raises(TypeError, match="grad_output"):
        hook(model.lin, (), list(grads))


def reference_square_sum(grad, dtype):
    return grad.detach().to(dtype).view(-1).pow(2).sum()


GRADS = {
    "float32": lambda: torch.randn(8, 32),
    "float64": lambda: torch.randn(5, 7, dtype=torch.float64) * 1e3,
    "float16 subnormals": lambda: torch.tensor([6e-8, -1.2e-7, 3e-6, 6.1e-5, -1e-4, 0.0, -0.0],
                                               dtype=torch.float16),
    "float16 range": lambda: torch.tensor([0.5, -255.0, 65504.0, 1.0 / 3], dtype=torch.float16),
    "float16 infinite": lambda: torch.tensor([1.0, float("-inf")], dtype=torch.float16),
    "float16 blocks": lambda: torch.cat([torch.randn(1000) * 2.0 ** e for e in (-20, -5, 3)])[
        :2999].to(torch.float16),
    "bfloat16": lambda: (torch.randn(300) * 1e-3).to(torch.bfloat16),
    "zero-dim": lambda: torch.tensor(-3.0),
    "threaded size": lambda: torch.randn(1 << 22),
    "parameter subclass": lambda: nn.Parameter(torch.randn(4, 4)),
    "offset view": lambda: torch.randn(10, 6)[3:],
}


@pytest.mark.parametrize("accum", [torch.float32, torch.float64])
@pytest.mark.parametrize("kind", list(GRADS))
def test_hook_square_sums_follow_the_tensor_formula(gradient, kind, accum):
    torch.manual_seed(3)
    grad = GRADS[kind]()
    model = HalfSum()
    scorer = gradient.LayerOutputSensitivity(model, ["lin"], accum_dtype=accum)
    hook = installed_hook(scorer, model.lin)
    hook(model.lin, (), (grad, grad))
    first = reference_square_sum(grad, accum)
    expected = torch.tensor(0.0, dtype=accum).add_(first).add_(first)
    entry = scorer.gradient_stats["lin"]
    assert entry["count"] == 2 * grad.numel()
    assert entry["sum_sq_grad"].dtype == accum
    torch.testing.assert_close(entry["sum_sq_grad"], expected, rtol=1e-6, atol=0)


# A gradient large enough to be summed on several threads, recorded once while the
# address space has no room left for a thread's stack.
NO_THREADS_LEFT = """
import resource, torch
from torch import nn
from zentory_sdk.fast.train.layer_scorer.gradient import LayerOutputSensitivity

layer = nn.Identity()
scorer = LayerOutputSensitivity(layer, ["x"])
scorer._register_hooks(layer, "x")
(hook,) = layer._backward_hooks.values()
grad = torch.full((1 << 22,), 0.5)
hook(layer, (), (grad,))
size = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 20), resource.RLIM_INFINITY))
hook(layer, (), (grad,))
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
entry = scorer.gradient_stats["x"]
print(entry["count"], entry["sum_sq_grad"].item())
"""


def test_square_sum_without_threads_to_spare_runs_on_the_calling_thread():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", NO_THREADS_LEFT], capture_output=True, text=True,
                         env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [str(2 << 22), str(float(1 << 22) / 2)]


def test_gradient_without_a_flat_view_is_recorded_from_a_copy(gradient):
    model = HalfSum()
    scorer = gradient.LayerOutputSensitivity(model, ["lin"], accum_dtype=torch.float64)
    hook = installed_hook(scorer, model.lin)
    transposed = torch.randn(4, 3, dtype=torch.float64).t()
    hook(model.lin, (), (torch.ones(3, 4), transposed))
    entry = scorer.gradient_stats["lin"]
    assert entry["count"] == 24
    assert entry["sum_sq_grad"].item() == pytest.approx(12 + float((transposed ** 2).sum()))


def test_conv1d_between_transposes_is_scored_end_to_end(gradient, kit):
    """The convolution's output gradient arrives transposed (not contiguous)."""
    torch.manual_seed(4)
    model = kit.ConvBetweenTransposes()
    batches = [{"x": torch.randn(2, 7, 4)} for _ in range(2)]
    sums = dict.fromkeys(model.layer_paths, 0.0)
    counts = dict.fromkeys(model.layer_paths, 0)
    for batch in batches:
        for path, out in kit.layer_outputs(model, model.layer_paths, batch).items():
            sums[path] += float((out.grad.double() ** 2).sum())
            counts[path] += out.grad.numel()
    scorer = gradient.LayerOutputSensitivity(model, model.layer_paths)
    scorer.process_data(batches, 2)
    scores = scorer.compute_scores()
    assert sorted(scores) == sorted(model.layer_paths)
    for path in model.layer_paths:
        assert scorer.gradient_stats[path]["count"] == counts[path]
        assert scores[path]["sensitivity"] == pytest.approx(sums[path] / counts[path], rel=1e-5)


def test_running_sum_of_another_type_is_added_by_the_tensor_library(gradient):
    model = HalfSum()
    scorer = gradient.LayerOutputSensitivity(model, ["lin"])
    hook = installed_hook(scorer, model.lin)
    hook(model.lin, (), (torch.full((2,), 0.5),))
    running = scorer.gradient_stats["lin"]["sum_sq_grad"]
    scorer.accum_dtype = torch.float64
    hook(model.lin, (), (torch.full((1,), 0.1, dtype=torch.float64),))
    entry = scorer.gradient_stats["lin"]
    assert entry["sum_sq_grad"] is running and running.dtype == torch.float32
    assert running.item() == torch.tensor(0.5, dtype=torch.float32).add_(
        torch.tensor(0.1, dtype=torch.float64) ** 2).item()


def test_half_precision_request_accumulates_in_float32(gradient):
    """float16 squares of small gradients vanish and those of 256 overflow;
    the statistics are kept in float32 instead."""
    model = HalfSum()
    scorer = gradient.LayerOutputSensitivity(model, ["lin"], accum_dtype=torch.float16)
    hook = installed_hook(scorer, model.lin)
    hook(model.lin, (), (torch.full((1,), 256.0),))
    assert scorer.compute_scores()["lin"]["sensitivity"] == 65536.0
    hook(model.lin, (), (torch.full((3,), 1e-4, dtype=torch.float16),))
    entry = scorer.gradient_stats["lin"]
    assert entry["sum_sq_grad"].dtype == torch.float32 and entry["count"] == 4
    assert entry["sum_sq_grad"].item() == pytest.approx(65536.0 + 3e-8, rel=1e-6)
    assert scorer.accum_dtype is torch.float16
    # float64 stays as asked
    scorer.accum_dtype = torch.float64
    scorer.gradient_stats.clear()
    hook(model.lin, (), (torch.full((1,), 0.1),))
    assert scorer.gradient_stats["lin"]["sum_sq_grad"].dtype == torch.float64


class YieldingStats(dict):
    """Statistics mapping whose membership test lets other threads run, as a
    switch of autograd threads at that point would."""

    def __contains__(self, key):
        time.sleep(0.0002)
        return super().__contains__(key)


@pytest.mark.parametrize("stats", [dict, YieldingStats])
def test_hook_calls_from_many_threads_lose_no_update(gradient, stats):
    threads, calls, width = 8, 100, 64
    model = HalfSum()
    scorer = gradient.LayerOutputSensitivity(model, ["lin"])
    scorer.gradient_stats = stats()
    hook = installed_hook(scorer, model.lin)
    grad = torch.full((width,), 0.5)
    start = threading.Barrier(threads)

    def work():
        start.wait()
        for _ in range(calls):
            hook(model.lin, (), (grad,))

    pool = [threading.Thread(target=work) for _ in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    entry = scorer.gradient_stats["lin"]
    assert entry["count"] == threads * calls * width
    assert entry["sum_sq_grad"].item() == threads * calls * width * 0.25


def test_a_failing_hook_fails_the_pass(gradient, caplog):
    class Wide(nn.Module):
        def __init__(self):
            super().__init__()
            self.lin = nn.Linear(2, 2)

        def forward(self, x):
            return (self.lin(x).sum(),)

    model = Wide()
    scorer = gradient.LayerOutputSensitivity(model, ["lin"], accum_dtype="no dtype")
    with caplog.at_level(logging.ERROR), pytest.raises(RuntimeError) as err:
        scorer.process_data([{"x": torch.ones(1, 2)}], 1)
    assert caplog.messages == [f"Error during processing: {err.value}"]
    assert scorer.hooks == [] and not model.lin._backward_hooks and scorer.gradient_stats == {}


def test_constructor_state_and_signature(gradient):
    import inspect

    layers = ["a"]
    model = nn.Linear(1, 1)
    scorer = gradient.LayerOutputSensitivity(model, layers)
    assert vars(scorer) == {"model": model, "selected_layers": layers, "batch_size": 1,
                            "accum_dtype": torch.float32, "gradient_stats": {}, "hooks": []}
    assert scorer.selected_layers is layers
    sig = inspect.signature(gradient.LayerOutputSensitivity)
    assert list(sig.parameters) == ["model", "selected_layers", "batch_size", "accum_dtype"]
    assert sig.parameters["accum_dtype"].default is torch.float32
