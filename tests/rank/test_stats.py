"""Running per-feature statistics: the pairwise merge and the per-layer update."""

import pytest
import torch
from torch import nn


class Marked(torch.Tensor):
    """A tensor subclass: the merge runs on tensor operations for it."""


def reference_merge(count, mean, m2, x):
    """The merge written out with tensor operations, in the tensors' own type."""
    n = x.size(0)
    batch_mean = x.mean(dim=0)
    batch_m2 = ((x - batch_mean) ** 2).sum(dim=0)
    if count == 0:
        return count + n, batch_mean, batch_m2
    delta = batch_mean - mean
    new_count = count + n
    new_mean = (mean * count + batch_mean * n) / new_count
    return new_count, new_mean, (m2 + batch_m2) + delta ** 2 * (count * n / new_count)


# (element type, how the block is presented, tolerance): the plain CPU float32
# and float64 blocks take the host path, the others the tensor operations.
LAYOUTS = [
    pytest.param(torch.float64, lambda t: t, 1e-12, id="float64"),
    pytest.param(torch.float32, lambda t: t, 2e-6, id="float32"),
    pytest.param(torch.float64, lambda t: t.t().contiguous().t(), 1e-12, id="float64-strided"),
    pytest.param(torch.float64, lambda t: t.as_subclass(Marked), 1e-12, id="float64-subclass"),
    pytest.param(torch.float16, lambda t: t, 2e-3, id="float16"),
]


@pytest.mark.parametrize("dtype, present, tol", LAYOUTS)
def test_merging_blocks_equals_the_statistics_of_one_block(rankscope, kit, dtype, present, tol):
    torch.manual_seed(0)
    a = (torch.randn(37, 11) * 3 + 5).to(dtype)
    b = (torch.randn(50, 11) * 0.5 - 2).to(dtype)
    merge = rankscope.update_stats_diag
    zeros = torch.zeros(11, dtype=dtype)
    count, mean, m2 = merge(0, zeros, zeros, present(a))
    count, mean, m2 = merge(count, mean, m2, present(b))
    n, want_mean, want_m2 = kit.column_stats(torch.cat([a, b]))
    assert type(count) is int and count == n == 87
    assert mean.dtype == m2.dtype == dtype
    torch.testing.assert_close(mean.double(), want_mean, rtol=tol, atol=tol)
    torch.testing.assert_close(m2.double(), want_m2, rtol=tol, atol=tol * 100)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("rows, width", [(300, 64), (2048, 520)])  # the large block is split
def test_host_merge_agrees_with_the_tensor_formula(rankscope, dtype, rows, width):
    torch.manual_seed(1)
    mean, m2 = torch.randn(width, dtype=dtype), torch.rand(width, dtype=dtype) * 40
    x = torch.randn(rows, width, dtype=dtype) * 2 + 1
    args = (1234, mean.clone(), m2.clone(), x.clone())
    got = rankscope.update_stats_diag(*args)
    want = reference_merge(1234, mean, m2, x)
    assert got[0] == want[0] == 1234 + rows
    tol = 1e-6 if dtype == torch.float32 else 1e-13
    torch.testing.assert_close(got[1], want[1], rtol=tol, atol=tol)
    torch.testing.assert_close(got[2], want[2], rtol=tol, atol=tol)
    # the arguments are left as they were
    for given, original in zip(args[1:], (mean, m2, x)):
        assert torch.equal(given, original)


def test_first_block_takes_its_own_statistics(rankscope):
    garbage = torch.full((3,), float("nan"))
    count, mean, m2 = rankscope.update_stats_diag(0, garbage, garbage, torch.tensor([[1.0, 2.0, 3.0]]))
    assert count == 1
    assert mean.tolist() == [1.0, 2.0, 3.0] and m2.tolist() == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("count", [True, None, 1.0])
def test_count_must_be_an_int(rankscope, count):
    x = torch.ones(2, 3)
    with pytest.raises(TypeError, match=r"Argument 'count' has incorrect type \(expected int"):
        rankscope.update_stats_diag(count, x[0], x[0], x)


def test_update_creates_converts_and_merges(rankscope, kit):
    est = rankscope.EmpiricalRankEstimator4Bit(nn.Linear(2, 2), [], accum_dtype=torch.float16)
    est._update_online_stats("layer", torch.zeros(0, 4))
    assert est.online_stats == {}
    blocks = [torch.randn(6, 4), torch.randn(3, 4)]
    for block in blocks:
        est._update_online_stats("layer", block)
    entry = est.online_stats["layer"]
    assert list(entry) == ["count", "mean", "M2_diag"]
    assert entry["count"] == 9
    assert entry["mean"].dtype == entry["M2_diag"].dtype == torch.float16
    _, mean, m2 = kit.column_stats(torch.cat(blocks).half())
    torch.testing.assert_close(entry["mean"].double(), mean, rtol=1e-2, atol=1e-2)
    torch.testing.assert_close(entry["M2_diag"].double(), m2, rtol=1e-2, atol=5e-2)
    with pytest.raises(TypeError, match="Argument 'layer_name' has incorrect type"):
        est._update_online_stats(None, blocks[0])


def test_update_looks_the_merge_up_at_each_call(rankscope, monkeypatch):
    est = rankscope.EmpiricalRankEstimator4Bit(nn.Linear(2, 2), [])
    seen = []

    def merge(count, mean, m2, x):
        seen.append((count, mean.tolist(), x.shape[0]))
        return count + 100, mean + 1, m2

    monkeypatch.setattr(rankscope, "update_stats_diag", merge)
    est._update_online_stats("a", torch.ones(2, 3))
    est._update_online_stats("a", torch.ones(5, 3))
    assert seen == [(0, [0.0, 0.0, 0.0], 2), (100, [1.0, 1.0, 1.0], 5)]
    assert est.online_stats["a"]["count"] == 200

    # a failed merge leaves the entry as it was
    monkeypatch.setattr(rankscope, "update_stats_diag", lambda *a: (1, 2))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        est._update_online_stats("a", torch.ones(1, 3))
    assert est.online_stats["a"]["count"] == 200


@pytest.mark.parametrize("result, error, text", [
    (5, TypeError, "cannot unpack non-iterable int object"),
    ((1, 2, 3, 4), ValueError, r"too many values to unpack \(expected 3\)"),
])
def test_merge_results_unpack_as_three(rankscope, monkeypatch, result, error, text):
    est = rankscope.EmpiricalRankEstimator4Bit(nn.Linear(2, 2), [])
    monkeypatch.setattr(rankscope, "update_stats_diag", lambda *a: result)
    with pytest.raises(error, match=text):
        est._update_online_stats("a", torch.ones(2, 3))
    assert est.online_stats["a"]["count"] == 0  # created, never merged


def test_host_block_statistics_hold_under_a_large_common_offset(rankscope, kit):
    torch.manual_seed(2)
    rows = 3000.0 + torch.randn(500, 40) * 1e-2  # float32: spacing 2.4e-4 near 3000
    count, mean, m2 = rankscope.update_stats_diag(0, torch.zeros(40), torch.zeros(40), rows)
    _, want_mean, want_m2 = kit.column_stats(rows)
    torch.testing.assert_close(mean.double(), want_mean, rtol=1e-7, atol=0)
    torch.testing.assert_close(m2.double(), want_m2, rtol=1e-5, atol=0)


def replace_on_class(monkeypatch, rankscope, est, calls):
    original = rankscope.EmpiricalRankEstimator4Bit._update_online_stats

    def update(self, layer_name, x):
        calls.append(x.shape[0])
        original(self, layer_name, x)

    monkeypatch.setattr(rankscope.EmpiricalRankEstimator4Bit, "_update_online_stats", update)


def replace_on_instance(monkeypatch, rankscope, est, calls):
    original = est._update_online_stats

    def update(layer_name, x):
        calls.append(x.shape[0])
        original(layer_name, x)

    est._update_online_stats = update


def replace_merge(monkeypatch, rankscope, est, calls):
    original = rankscope.update_stats_diag

    def merge(count, mean, m2, x):
        calls.append(x.shape[0])
        return original(count, mean, m2, x)

    monkeypatch.setattr(rankscope, "update_stats_diag", merge)


@pytest.mark.parametrize("replace", [replace_on_class, replace_on_instance, replace_merge])
def test_the_hook_calls_a_replaced_update_or_merge(rankscope, kit, monkeypatch, replace):
    est = rankscope.EmpiricalRankEstimator4Bit(kit.Net(layer=nn.Linear(3, 2)), ["layer"])
    calls = []
    replace(monkeypatch, rankscope, est, calls)
    est.process_data([{"x": torch.randn(4, 3)}, {"x": torch.randn(2, 5, 3)}], 2)
    assert calls == [4, 10] and est.online_stats["layer"]["count"] == 14


@pytest.mark.parametrize("special", [float("inf"), float("-inf"), float("nan")])
@pytest.mark.parametrize("row", [0, 3])
def test_infinite_and_nan_rows_give_what_the_tensor_formula_gives(rankscope, special, row):
    x = torch.arange(12.0).reshape(6, 2)
    x[row, 0] = special
    _, mean, m2 = rankscope.update_stats_diag(0, torch.zeros(2), torch.zeros(2), x)
    _, want_mean, want_m2 = reference_merge(0, None, None, x)
    torch.testing.assert_close(mean, want_mean, equal_nan=True)
    torch.testing.assert_close(m2, want_m2, equal_nan=True)
