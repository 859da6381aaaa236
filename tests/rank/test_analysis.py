"""Per-layer rank analysis and the rank report."""

import json
import logging

import pytest
import torch
from torch import nn

RECORD_KEYS = ["recommended_rank", "rankscope", "effective_dim_ratio", "rank_90", "rank_95",
               "rank_99", "eigenvalue_decay"]
REPORT_KEYS = ["recommended_rank", "avg_dim_ratio", "max_dim_ratio", "min_dim_ratio",
               "num_layers", "layers"]


def estimator(rankscope, **kw):
    return rankscope.EmpiricalRankEstimator4Bit(nn.Linear(1, 1), [], **kw)


def entry(count, m2, dtype=torch.float32):
    m2 = torch.tensor(m2, dtype=dtype)
    return {"count": count, "mean": torch.zeros_like(m2), "M2_diag": m2}


@pytest.mark.parametrize("stats, bounds, rank, dim, ratio", [
    # equal variances: every feature counts
    (entry(3, [2.0] * 16), (4, 128), 128, 16.0, 1.0),
    # no variance at all
    (entry(5, [0.0] * 8), (4, 128), 4, 0.0, 0.0),
    # one feature of two: ratio 0.5 exactly in float32, halfway ranks go to the even one
    (entry(2, [1.0, 0.0]), (4, 5), 4, 1.0, 0.5),
    (entry(2, [1.0, 0.0]), (5, 6), 6, 1.0, 0.5),
    (entry(2, [1.0, 0.0]), (4, 128), 66, 1.0, 0.5),
    # inverted bounds interpolate all the same
    (entry(3, [2.0] * 4, torch.float64), (100, 10), 10, 4.0, 1.0),
])
def test_layer_record(rankscope, stats, bounds, rank, dim, ratio):
    est = estimator(rankscope, min_rank=bounds[0], max_rank=bounds[1])
    record = est._analyze_online_stats(stats)
    assert list(record) == RECORD_KEYS
    assert record["recommended_rank"] == record["rank_90"] == record["rank_95"] == \
        record["rank_99"] == rank
    assert record["rankscope"] == pytest.approx(dim, rel=1e-6, abs=1e-12)
    assert record["effective_dim_ratio"] == pytest.approx(ratio, rel=1e-6, abs=1e-12)
    assert record["eigenvalue_decay"] == 1.0
    assert all(type(v) in (int, float) for v in record.values())
    assert type(record["recommended_rank"]) is int


def test_participation_ratio_of_unequal_variances(rankscope):
    variances = torch.tensor([4.0, 1.0, 1.0, 0.0], dtype=torch.float64)
    record = estimator(rankscope)._analyze_online_stats(entry(11, (variances * 10).tolist(),
                                                               torch.float64), eps=0)
    assert record["rankscope"] == pytest.approx(36 / 18)
    assert record["effective_dim_ratio"] == pytest.approx(0.5)
    assert record["recommended_rank"] == 66


def test_scale_is_clipped_by_the_module_numpy(rankscope, monkeypatch):
    import numpy

    class Recording:
        clips = []

        def __getattr__(self, name):
            return getattr(numpy, name)

        def clip(self, a, lo, hi):
            self.clips.append((a, lo, hi))
            return numpy.clip(a, lo, hi)

    monkeypatch.setattr(rankscope, "np", Recording())
    record = estimator(rankscope)._analyze_online_stats(entry(3, [2.0] * 4))
    assert Recording.clips == [(record["effective_dim_ratio"], 0, 1)]
    assert [type(v) for v in Recording.clips[0][1:]] == [int, int]
    assert type(record["recommended_rank"]) is int


@pytest.mark.parametrize("count", [0, 1])
def test_too_few_rows_give_no_record(rankscope, caplog, count):
    with caplog.at_level(logging.WARNING, logger=rankscope.logger.name):
        assert estimator(rankscope)._analyze_online_stats(entry(count, [1.0, 2.0])) is None
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "Not enough samples for analysis.")]


def test_analysis_argument_kinds(rankscope):
    est = estimator(rankscope)

    class Sub(dict):
        pass

    with pytest.raises(TypeError, match=r"Argument 'stats' has incorrect type \(expected dict"):
        est._analyze_online_stats(Sub(entry(3, [1.0])))
    with pytest.raises(TypeError) as info:
        est._analyze_online_stats(entry(3, [1.0]), "tiny")
    assert "eps" not in str(info.value)


@pytest.mark.parametrize("stats, error", [
    (entry(3, [float("inf")] * 2), ValueError),  # not a number: the integer conversion fails
    (entry(3, []), ZeroDivisionError),
    ({"count": 3}, KeyError),
])
def test_analysis_failures_end_the_estimate(rankscope, progress, stats, error):
    est = estimator(rankscope)
    est.online_stats["ok"] = entry(3, [1.0, 1.0])
    est.online_stats["bad"] = stats
    with pytest.raises(error):
        est.estimate_rank()
    bar = progress[0]
    assert bar.exited_with is error
    assert bar.updates == [{"advance": 1}]  # no completion update


def fake_records(est, ranks, ratios):
    records = iter([{"recommended_rank": r, "effective_dim_ratio": q}
                    for r, q in zip(ranks, ratios)])
    for i in range(len(ranks)):
        est.online_stats[f"layer{i}"] = entry(3, [1.0])
    est._analyze_online_stats = lambda stats: next(records)


@pytest.mark.parametrize("ranks, median", [
    ([10, 13], 11),
    ([10, 13, 40], 13),
    ([8, 9], 8),
    ([66, 67], 66),
    ([7], 7),
])
def test_overall_rank_is_the_truncated_median(rankscope, ranks, median):
    est = estimator(rankscope)
    fake_records(est, ranks, [0.5] * len(ranks))
    report = est.estimate_rank()
    assert report["recommended_rank"] == median and type(report["recommended_rank"]) is int
    assert report["num_layers"] == len(ranks)


def test_report_over_a_data_pass(rankscope, kit, progress, tmp_path):
    torch.manual_seed(0)
    net = kit.Net(wide=nn.Linear(6, 12), narrow=nn.Linear(6, 3), idle=nn.Linear(6, 6),
                  single=kit.Emit(lambda x: x[:1]))
    net.order = ["narrow", "single", "wide"]
    est = rankscope.EmpiricalRankEstimator4Bit(net, ["wide", "narrow", "idle", "single"])
    est.process_data([{"x": torch.randn(5, 6)}], 1)
    before = {k: (v["count"], v["M2_diag"].clone()) for k, v in est.online_stats.items()}
    report = est.estimate_rank()

    assert list(report) == REPORT_KEYS
    assert list(report["layers"]) == ["narrow", "wide"]  # the one-row layer is left out
    ratios = [r["effective_dim_ratio"] for r in report["layers"].values()]
    assert report["num_layers"] == 2
    assert report["avg_dim_ratio"] == pytest.approx(sum(ratios) / 2)
    assert (report["max_dim_ratio"], report["min_dim_ratio"]) == (max(ratios), min(ratios))
    assert all(type(report[k]) is float for k in REPORT_KEYS[1:4])
    (tmp_path / "rankscopes.json").write_text(json.dumps(report, indent=4))
    assert json.loads((tmp_path / "rankscopes.json").read_text()) == report

    # estimation reads the statistics only
    assert all(est.online_stats[k]["count"] == c and torch.equal(est.online_stats[k]["M2_diag"], m)
               for k, (c, m) in before.items())
    bar = progress[-1]
    assert bar.added == [("[cyan]Compute effective adapter size...", {"total": 3})]
    assert bar.updates == [{"advance": 1}] * 3 + [{"completed": 3}]
    assert bar.exited_with is None


def test_one_layer_report(rankscope):
    est = estimator(rankscope)
    est.online_stats["only"] = entry(4, [3.0, 1.0, 0.5])
    report = est.estimate_rank()
    ratio = report["layers"]["only"]["effective_dim_ratio"]
    assert report["num_layers"] == 1
    assert report["avg_dim_ratio"] == report["max_dim_ratio"] == report["min_dim_ratio"] == ratio


def test_no_valid_layer_gives_an_empty_report(rankscope, caplog, progress):
    est = estimator(rankscope)
    with caplog.at_level(logging.WARNING, logger=rankscope.logger.name):
        assert est.estimate_rank() == {}
        est.online_stats["lonely"] = entry(1, [1.0])
        assert est.estimate_rank() == {}
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("ERROR", "No valid layer results found for rank estimation."),
        ("WARNING", "Not enough samples for analysis."),
        ("ERROR", "No valid layer results found for rank estimation."),
    ]
    assert progress[0].added == [("[cyan]Compute effective adapter size...", {"total": 0})]
