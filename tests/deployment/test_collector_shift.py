"""The per-interval shift test over the handler's live rings and references."""

import threading

import numpy as np
import pytest

from support.collector import fill, reference
from zentory_sdk.dto.model import Role2Int

pytestmark = pytest.mark.usefixtures("no_thread_left")  # every thread a test starts ends with it

USER, ASSISTANT = int(Role2Int.USER), int(Role2Int.ASSISTANT)
DIM = 8


def rows(n, seed=0, shift=0.0):
    return np.random.default_rng(seed).normal(size=(n, DIM)) + shift


class RecordingPipeline:
    """Stands in for OODPipeline: records what it is given and whether the
    handler's lock is held meanwhile."""

    built = []
    handler = None

    def __init__(self, kept_rows):
        self.kept = kept_rows
        RecordingPipeline.built.append(self)

    def detect_shift(self, live):
        self.live = live
        self.lock_held = RecordingPipeline.handler.embedding_lock.locked()
        return self

    def model_dump(self):
        return {"kept": len(self.kept), "live": len(self.live)}


@pytest.fixture
def recording(monkeypatch, collector, collector_handler):
    RecordingPipeline.built = []
    RecordingPipeline.handler = collector_handler
    monkeypatch.setattr(collector, "OODPipeline", RecordingPipeline)
    return RecordingPipeline


def test_no_handler_gives_none(monkeypatch, collector):
    monkeypatch.setattr(collector, "zentory_shift_detection_handler", None)
    assert collector.compute_shift_detection() is None


def test_empty_rings_give_an_empty_mapping(collector, collector_handler):
    collector_handler.train_test_embeddings = {"m": {"text": reference(rows(20), [USER] * 20)}}
    assert collector.compute_shift_detection() == {}


@pytest.mark.parametrize("n_live, n_rows, roles, expected", [
    (15, 20, [USER] * 20, "only 15/16 samples"),
    (16, 20, [USER] * 15 + [ASSISTANT] * 5, "only 15/16 training samples"),
    (16, 20, [USER] * 16 + [ASSISTANT] * 4, {"kept": 16, "live": 16}),
    (16, 30, [USER] * 10, "only 10/16 training samples"),  # rows past the roles are left out
    (16, 30, [USER] * 30 + [ASSISTANT], {"kept": 30, "live": 16}),  # an extra assistant code passes
])
def test_thresholds(collector, collector_handler, recording, capsys, n_live, n_rows, roles, expected):
    model = "m[1]\\"
    fill(collector_handler, model, "text", rows(n_live))
    collector_handler.train_test_embeddings = {model: {"text": reference(rows(n_rows, 1), roles)}}
    capsys.readouterr()

    results = collector.compute_shift_detection()

    out = capsys.readouterr().out.strip()
    if isinstance(expected, dict):
        assert results == {model: {"text": expected}} and out == ""
        [pipeline] = recording.built
        assert pipeline.lock_held
        assert isinstance(pipeline.live, np.ndarray) and pipeline.live.shape == (16, DIM)
        kept_roles = [r for r in roles[:n_rows] if r != ASSISTANT]
        assert len(pipeline.kept) == len(kept_roles)
    else:
        assert results == {}
        # the model name prints exactly as it is, markup and backslash included
        assert out == f"Skipping text shift detection for {model}: {expected}"


def test_kept_rows_are_the_non_assistant_rows_in_order(collector, collector_handler, recording):
    train = rows(30, 3)
    roles = [ASSISTANT if i % 3 == 0 else USER for i in range(30)]
    fill(collector_handler, "m", "text", rows(16))
    collector_handler.train_test_embeddings = {"m": {"text": reference(train, roles)}}

    collector.compute_shift_detection()

    [pipeline] = recording.built
    expected = [train[i] for i in range(30) if roles[i] != ASSISTANT]
    assert len(pipeline.kept) == len(expected)
    assert all(np.array_equal(a, b) for a, b in zip(pipeline.kept, expected))
    # the live matrix is a copy of the ring, in storage order
    ring = collector_handler.live_embeddings["m"]["text"]["live"]
    assert np.array_equal(pipeline.live, np.array(ring))
    pipeline.live[0, 0] = 99.0
    assert ring[0][0] != 99.0


def test_models_and_modalities_tested_and_skipped(collector, collector_handler, recording, capsys):
    fill(collector_handler, "b", "image", rows(16))
    fill(collector_handler, "b", "text", rows(16))
    fill(collector_handler, "a", "text", rows(20))
    fill(collector_handler, "a", "image", rows(40))   # no image reference: skipped without a line
    fill(collector_handler, "no-ref", "text", rows(40))  # no reference at all: skipped without a line
    both = {"text": reference(rows(16), [USER] * 16), "image": reference(rows(16), [USER] * 16)}
    collector_handler.train_test_embeddings = {"a": {"text": both["text"]}, "b": both,
                                     "ref-only": both}  # no live rings: not visited
    capsys.readouterr()

    results = collector.compute_shift_detection()

    assert results == {"b": {"text": {"kept": 16, "live": 16}, "image": {"kept": 16, "live": 16}},
                       "a": {"text": {"kept": 16, "live": 20}}}
    assert list(results) == ["b", "a"] and list(results["b"]) == ["text", "image"]
    assert capsys.readouterr().out == ""


def test_a_failure_ends_the_test_and_frees_the_lock(collector, collector_handler, recording, capsys):
    fill(collector_handler, "a", "text", rows(3))
    fill(collector_handler, "b", "text", rows(16))
    # a role code past the last row that is not the assistant's
    collector_handler.train_test_embeddings = {"a": {"text": reference(rows(16), [USER] * 16)},
                                     "b": {"text": reference(rows(16), [USER] * 17)}}
    capsys.readouterr()
    with pytest.raises(IndexError):
        collector.compute_shift_detection()
    assert not collector_handler.embedding_lock.locked()
    # the skip line printed before the failure stays printed
    assert "Skipping text shift detection for a: only 3/16 samples" in capsys.readouterr().out


def test_waits_for_the_lock(collector, collector_handler, recording):
    fill(collector_handler, "m", "text", rows(16))
    collector_handler.train_test_embeddings = {"m": {"text": reference(rows(16), [USER] * 16)}}
    out = []
    with collector_handler.embedding_lock:
        worker = threading.Thread(target=lambda: out.append(collector.compute_shift_detection()))
        worker.start()
        worker.join(0.2)
        assert worker.is_alive() and out == []
    worker.join(5)
    assert out == [{"m": {"text": {"kept": 16, "live": 16}}}]


@pytest.mark.parametrize("shift, detected", [(0.0, False), (1.5, True)])
def test_real_pipeline_on_shifted_and_unshifted_rows(collector, collector_handler, shift, detected):
    fill(collector_handler, "m", "text", rows(60, seed=5, shift=shift))
    collector_handler.train_test_embeddings = {"m": {"text": reference(rows(60, seed=6), [USER] * 60)}}

    result = collector.compute_shift_detection()["m"]["text"]

    assert result["shift_detected"] is detected
    assert (result["p_value"] < 0.05) is detected
    assert result["n_reference"] == 60 and result["n_live"] == 60
    # Rows like the reference are mostly inliers; rows moved far away are outliers.
    assert (result["outlier_fraction"] > 0.5) is detected
