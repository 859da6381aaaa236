"""One save: model, metrics tables, meta file, revision upload, last save, display stop."""

import json
import logging
import math
import os
import re
import subprocess
import sys
import textwrap
from datetime import datetime, timedelta, timezone
from decimal import Decimal
from fractions import Fraction
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
import torch
from transformers import TrainerControl

from support import child_env
from support.upload import (
    ADAPTER_ID, Mute, RecordingDisplay, StatsStub, leftovers, make_callback, meta_of, revisions,
    table_of, tiny_lm, trainer_state)
from zentory_sdk.fast.train.callbacks import statistic, upload

BOTH = pytest.mark.parametrize("module", [upload, statistic], ids=["full", "reduced"])
TS = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00"


@pytest.mark.parametrize("state, error, tail", [
    (trainer_state(3, 10), None, '"completed_steps": 3, "total_steps": 10}'),
    (trainer_state(0, None), "", '"completed_steps": 0, "total_steps": "unknown"}'),
    (SimpleNamespace(global_step=4), "disk \u00e9t\u00e9 full",
     '"completed_steps": 4, "total_steps": "unknown", "error": "disk \\u00e9t\\u00e9 full"}'),
    # a lone surrogate (a file name that is not UTF-8) escaped as backslashreplace does
    (trainer_state(5, None), "no file a\udcffb", '"completed_steps": 5, "total_steps": "unknown", '
                                                 '"error": "no file a\\\\udcffb"}'),
])
def test_meta_file_text(tmp_path, platform, state, error, tail):
    cb = make_callback(upload, platform, StatsStub(), tmp_path)
    cb._update_meta(state, "training", error)
    text = (tmp_path / "meta.json").read_text()
    assert re.fullmatch(r'\{"state": "training", "timestamp": "' + TS + '", ' + re.escape(tail), text)
    stamp = datetime.fromisoformat(json.loads(text)["timestamp"])
    assert abs(stamp - datetime.now(timezone.utc)) < timedelta(seconds=30)
    with pytest.raises(TypeError, match="overall_state"):
        cb._update_meta(state, None)
    assert (tmp_path / "meta.json").read_text() == text


@BOTH
@pytest.mark.parametrize("calls, states, stops", [
    ([{}], ["training"], 0),
    ([{"final_upload": True}], ["finished"], 1),
    ([{"failed_upload": True}], ["failed"], 0),
    ([{"final_upload": True, "failed_upload": True}], ["failed"], 1),
    # a save after the final one keeps saying the run finished; failure still wins
    ([{"final_upload": True}, {}, {"failed_upload": True}], ["finished", "finished", "failed"], 1),
])
def test_overall_state_and_display_stop(tmp_path, platform, module, calls, states, stops):
    display = RecordingDisplay(live=True)
    cb = make_callback(module, platform, StatsStub(display), tmp_path / "ck")
    before = cb.last_save
    for kw in calls:
        cb.save_and_upload(trainer_state(), **kw)
    revs = revisions(platform)
    assert [meta_of(r)["state"] for r in revs] == states
    assert display.calls.count(("stop",)) == stops
    assert cb.last_save > before and cb.last_save.tzinfo is not None
    assert cb.adapter.last_revision == len(revs)
    assert cb.adapter.model_dump(mode="json") == platform.read(f"adapters/{ADAPTER_ID}")
    recipe = {"id": "recipe-1", "revision": 2, "type": "recipe"}
    model = {"id": "model-1", "revision": 5, "type": "model"}
    for r in revs:
        assert r.record["dependencies"] == ([model, recipe] if module is upload else [recipe])


@BOTH
def test_tables_rows_columns_and_tags_on_the_buffered_entries(tmp_path, platform, module):
    gpu0 = [{"step": 50, "memory_used": 1, "timestamp": 1.0}, {"step": 100, "memory_used": 2, "timestamp": 2.0}]
    gpu1 = [{"step": 50, "memory_used": 3, "util": 0.5}]
    layer = [{"step": 1, "norm": 0.5}]
    stats = StatsStub(train=[{"step": 1, "loss": 2.0, "epoch": 0.1, "learning_rate": 1e-3, "flos": 5.0,
                              "timestamp": 9.0}],
                      gpu={0: gpu0, 1: gpu1}, layers={"h.0.attn": layer})
    cb = make_callback(module, platform, stats, tmp_path / "ck")
    cb.save_and_upload(trainer_state())
    cb.save_and_upload(trainer_state())

    # tagged once, in place, with the mapping key unchanged
    assert gpu0[0] == {"step": 50, "memory_used": 1, "timestamp": 1.0, "gpu_index": 0}
    assert gpu1[0]["gpu_index"] == 1 and list(gpu1[0])[-1] == "gpu_index"
    assert layer[0] == {"step": 1, "norm": 0.5, "layer_name": "h.0.attn"}
    rev = revisions(platform)[-1]
    gpu = table_of(rev, "gpu_metrics.parquet", tmp_path)
    assert list(gpu.columns) == ["step", "memory_used", "timestamp", "gpu_index", "util"]
    assert gpu["memory_used"].tolist() == [1, 2, 3]
    assert gpu["gpu_index"].tolist() == [0, 0, 1]
    assert math.isnan(gpu["util"][0]) and gpu["util"][2] == 0.5
    assert table_of(rev, "layer_metrics.parquet", tmp_path).to_dict("records") == [layer[0]]
    train = table_of(rev, "train_metrics.parquet", tmp_path)
    assert train.to_dict("records") == stats.train and list(train.index) == [0]
    assert "_zentory/metrics/eval_metrics.parquet" not in rev.files


def test_a_table_without_rows_keeps_the_earlier_file_and_uploads_it(tmp_path, platform):
    stats = StatsStub(evals=[{"step": 2, "eval_loss": 1.5}])
    cb = make_callback(upload, platform, stats, tmp_path / "ck")
    cb.save_and_upload(trainer_state())
    stats.evals, stats.gpu = [], {}
    del stats.layers
    stats.get_all_metrics = lambda: {"train": [], "eval": []}  # no "gpu", no "layers"
    cb.save_and_upload(trainer_state())
    first, second = revisions(platform)
    name = "_zentory/metrics/eval_metrics.parquet"
    assert second.files[name] == first.files[name]
    assert sorted(second.files) == ["_zentory/metrics/eval_metrics.parquet", "adapter_model.bin", "meta.json"]


@pytest.mark.parametrize("module, logged", [(upload, ["Failed to write meta.json: "]), (statistic, [])],
                         ids=["full", "reduced"])
def test_meta_file_that_cannot_be_written(tmp_path, platform, caplog, module, logged):
    (tmp_path / "ck" / "meta.json").mkdir(parents=True)
    cb = make_callback(module, platform, StatsStub(), tmp_path / "ck")
    before = cb.last_save
    with caplog.at_level(logging.ERROR):
        cb.save_and_upload(trainer_state())
    assert [r.getMessage()[:len(p)] for r, p in zip(caplog.records, logged)] == logged
    assert len(caplog.records) == len(logged)
    assert all(r.name == "root" and r.exc_info is None for r in caplog.records)
    (rev,) = revisions(platform)
    assert "meta.json" not in rev.files and rev.record["state"] == "ready"
    assert cb.last_save > before
    assert not leftovers(tmp_path)


@pytest.mark.parametrize("blocked, prefix", [
    ("meta.json", "Failed to write meta.json: "),
    ("_zentory/metrics/train_metrics.parquet", "Could not save intermediate training state: ")])
def test_error_lines_name_the_file_itself(tmp_path, platform, caplog, blocked, prefix):
    (tmp_path / "ck" / blocked).mkdir(parents=True)   # a folder in the way of the rename
    cb = make_callback(upload, platform, StatsStub(train=[{"step": 1, "loss": 0.5}]), tmp_path / "ck")
    with caplog.at_level(logging.ERROR):
        cb.on_evaluate(None, trainer_state(), TrainerControl(), metrics={})
    assert [r.getMessage() for r in caplog.records] == [
        f"{prefix}[Errno 21] Is a directory: '{tmp_path / 'ck' / blocked}'"]
    assert not leftovers(tmp_path)


@BOTH
@pytest.mark.parametrize("output_dir, local", [("", "."), ("memory://ck", "memory:/ck")],
                         ids=["empty", "scheme"])
def test_output_folder_is_the_local_folder_its_text_names(tmp_path, platform, monkeypatch, module,
                                                         output_dir, local):
    # "" is the current folder; a text that reads like a URL is a local path too
    import fsspec

    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    stats = StatsStub(model=tiny_lm(), train=[{"step": 1, "loss": 2.0}], evals=[{"step": 1, "eval_loss": 1.5}])
    cb = make_callback(module, platform, stats, output_dir)
    cb.save_and_upload(trainer_state())

    (rev,) = revisions(platform)
    assert rev.record["state"] == "ready"
    assert {"config.json", "model.safetensors", "meta.json", "_zentory/metrics/train_metrics.parquet",
            "_zentory/metrics/eval_metrics.parquet"} <= set(rev.files)
    assert all(data == (work / local / name).read_bytes() for name, data in rev.files.items())
    assert table_of(rev, "train_metrics.parquet", tmp_path).to_dict("records") == stats.train
    assert table_of(rev, "eval_metrics.parquet", tmp_path).to_dict("records") == stats.evals
    assert not any("metrics.parquet" in key for key in fsspec.filesystem("memory").store)


KILLED_CHILD = textwrap.dedent("""
    import os, signal, sys
    from pathlib import Path
    from support.upload import StatsStub, make_callback, trainer_state
    from zentory_sdk.client import FolderPlatformClient
    from zentory_sdk.fast.train.callbacks import upload

    tmp, kill_at = Path(sys.argv[1]), int(sys.argv[2])
    cb = make_callback(upload, FolderPlatformClient(tmp / "platform"),
                       StatsStub(train=[{"step": 1, "loss": 1.0}], evals=[{"step": 1, "eval_loss": 1.0}]),
                       tmp / "ck")
    renames, rename = 0, os.replace

    def dying_rename(src, dst):
        # the process dies after a file is written and before it is renamed
        global renames
        renames += 1
        if renames == kill_at:
            os.kill(os.getpid(), signal.SIGKILL)
        rename(src, dst)

    os.replace = dying_rename
    cb.save_and_upload(trainer_state())
""")


def test_a_save_removes_what_killed_saves_left_of_its_own_files(tmp_path, platform):
    metrics = tmp_path / "ck" / "_zentory" / "metrics"
    metrics.mkdir(parents=True)
    # hidden files of other names, or of a process still running (pid 1), stay
    others = [metrics / ".train_metrics.parquet.tmp", metrics / ".train_metrics.parquet.1.0.tmp",
              metrics / ".other.parquet.999999999.0.tmp", tmp_path / "ck" / ".meta.json.x.0.tmp"]
    for p in others:
        p.write_text("not ours")
    # the renames of a save: training table, evaluation table, meta file; each
    # killed save's later writes clear what the save killed before it left
    for kill_at, name in [(1, "train_metrics.parquet"), (1, "train_metrics.parquet"), (3, "meta.json")]:
        out = subprocess.run([sys.executable, "-c", KILLED_CHILD, str(tmp_path), str(kill_at)],
                             capture_output=True, text=True, timeout=120, env=child_env())
        assert out.returncode == -9, out.stderr
        (left,) = set(leftovers(tmp_path / "ck")) - set(map(str, others))
        assert re.fullmatch(re.escape("." + name) + r"\.\d+\.\d+\.tmp", Path(left).name)

    stats = StatsStub(train=[{"step": 2, "loss": 0.5}], evals=[{"step": 2, "eval_loss": 0.5}])
    make_callback(upload, platform, stats, tmp_path / "ck").save_and_upload(trainer_state())
    assert sorted(leftovers(tmp_path / "ck")) == sorted(map(str, others))
    assert pd.read_parquet(metrics / "train_metrics.parquet").to_dict("records") == stats.train
    assert all(p.read_text() == "not ours" for p in others)


@pytest.mark.parametrize("module, logged", [(upload, True), (statistic, False)], ids=["full", "reduced"])
def test_a_record_json_cannot_hold_fails_only_the_meta_write(tmp_path, platform, caplog, module, logged):
    cb = make_callback(module, platform, StatsStub(), tmp_path / "ck")
    cb.save_and_upload(trainer_state(1))
    meta = tmp_path / "ck" / "meta.json"
    before = meta.read_bytes()
    state, kind = trainer_state(object()), "object"
    with caplog.at_level(logging.ERROR):
        if module is upload:   # the hooks that raise a failed save again go on
            cb.on_train_begin(None, state, TrainerControl())
            cb.on_train_end(None, state, TrainerControl())
        else:
            cb.save_and_upload(state, final_upload=True)
    assert meta.read_bytes() == before
    saves = 3 if module is upload else 2
    revs = revisions(platform)
    assert len(revs) == saves and all(r.record["state"] == "ready" for r in revs)
    assert all(r.files["meta.json"] == before for r in revs)
    expected = [f"Failed to write meta.json: Object of type {kind} is not JSON serializable"] * (saves - 1)
    assert [r.getMessage() for r in caplog.records] == (expected if logged else [])
    assert not leftovers(tmp_path)


@pytest.mark.parametrize("step, total, written", [
    (np.int64(3), np.int32(10), 10), (torch.tensor(3), np.array([10]), 10), (np.uint8(3), Decimal(10), 10.0)])
def test_step_counts_of_numpy_and_torch_are_plain_numbers_in_the_meta_file(tmp_path, platform, caplog,
                                                                         step, total, written):
    cb = make_callback(upload, platform, StatsStub(), tmp_path / "ck")
    with caplog.at_level(logging.ERROR):
        cb.save_and_upload(trainer_state(step, total))
    assert caplog.records == []
    meta = meta_of(revisions(platform)[0])
    assert (meta["completed_steps"], meta["total_steps"]) == (3, written)
    assert type(meta["completed_steps"]) is int and type(meta["total_steps"]) is type(written)


@BOTH
def test_values_of_one_number_are_numbers_and_odd_columns_text_in_the_tables(tmp_path, platform, module):
    train = [{"step": 1, "loss": 0.5, "epoch": 0.25, "learning_rate": 1e-3},
             {"step": 2, "loss": np.array(0.25), "epoch": Decimal("0.5"), "learning_rate": [2e-3]},
             {"step": 3, "loss": torch.tensor([0.125]), "epoch": Fraction(3, 4), "learning_rate": 3j},
             {"step": 4, "loss": np.array([1.5], dtype=np.float32), "learning_rate": None}]
    logged = [dict(e) for e in train]
    cb = make_callback(module, platform, StatsStub(train=train), tmp_path / "ck")
    cb.save_and_upload(trainer_state(4))

    (rev,) = revisions(platform)
    table = table_of(rev, "train_metrics.parquet", tmp_path)
    assert table["step"].tolist() == [1, 2, 3, 4] and table["step"].dtype == np.int64
    assert table["loss"].tolist() == [0.5, 0.25, 0.125, 1.5] and table["loss"].dtype == np.float64
    assert table["epoch"].tolist()[:3] == [0.25, 0.5, 0.75] and math.isnan(table["epoch"][3])
    # numbers and a list together: the column is text, its empty cell stays empty
    rates = table["learning_rate"].tolist()
    assert rates[:3] == ["0.001", "[0.002]", "3j"] and pd.isna(rates[3])
    assert all(a.keys() == b.keys() and all(a[k] is b[k] for k in a) for a, b in zip(train, logged))


@BOTH
def test_text_of_values_that_are_no_numbers_is_taken_value_by_value(tmp_path, platform, module):
    train = [{"step": 1, "loss": 0.5, "note": Mute(), "rate": 5e-05,
              "when": np.datetime64("2024-01-02T03:04:05.000000001"), "big": Decimal("1e400")},
             {"step": 2, "loss": Decimal("sNaN"), "rate": 1 + 2j, "when": np.timedelta64(90, "s"),
              "big": 10**5000, "name": "a\ud800b"},
             {"step": 3, "loss": 0.25, "note": b"\x00", "rate": np.float64(0.5), "when": np.datetime64("2024-01-02"),
              "big": Decimal("-Infinity"), "name": "plain", "n\udcffame": 1.0}]
    cb = make_callback(module, platform, StatsStub(train=train), tmp_path / "ck")
    cb.save_and_upload(trainer_state(3))

    table = table_of(revisions(platform)[0], "train_metrics.parquet", tmp_path)
    assert table["step"].tolist() == [1, 2, 3]
    assert table["loss"].tolist() == ["0.5", "sNaN", "0.25"]
    notes = table["note"].tolist()
    assert notes[0] == "<unprintable Mute object>" and pd.isna(notes[1]) and notes[2] == "b'\\x00'"
    # each cell from its own value: the complex number turns no other cell complex
    assert table["rate"].tolist() == ["5e-05", "(1+2j)", "0.5"]
    # dates and time spans are text, whatever their unit
    assert table["when"].tolist() == ["2024-01-02T03:04:05.000000001", "90 seconds", "2024-01-02"]
    # a finite Decimal beyond the float range stays as logged; a too long int has no text
    assert table["big"].tolist() == ["1E+400", "<unprintable int object>", "-inf"]
    # what UTF-8 cannot hold is escaped
    names = table["name"].tolist()
    assert pd.isna(names[0]) and names[1:] == ["a\\ud800b", "plain"]
    # and so is a name that cannot be a column's as it is
    assert table["n\\udcffame"].tolist()[2] == 1.0


@BOTH
def test_numpy_scalars_and_0d_tensors_are_plain_numbers_in_the_tables(tmp_path, platform, module):
    loss = torch.tensor(0.5, requires_grad=True)
    train = [{"step": 1, "loss": loss, "epoch": np.float32(0.25)}, {"step": 2, "loss": 0.75, "epoch": 0.5}]
    evals = [{"step": 2, "eval_loss": np.float64(1.5), "eval_runtime": torch.tensor(3)}]
    gpu = {0: [{"step": 2, "util": np.int64(40), "busy": np.bool_(True)}]}
    layers = {"h.0": [{"step": 2, "norm": torch.tensor(2.0, dtype=torch.float64)}]}
    stats = StatsStub(train=train, evals=evals, gpu=gpu, layers=layers)
    cb = make_callback(module, platform, stats, tmp_path / "ck")
    cb.save_and_upload(trainer_state(1))
    cb.save_and_upload(trainer_state(2))

    revs = revisions(platform)
    assert len(revs) == 2
    tables = {n: table_of(revs[1], f"{n}_metrics.parquet", tmp_path).to_dict("records")
              for n in ("train", "eval", "gpu", "layer")}
    assert tables == {
        "train": [{"step": 1, "loss": 0.5, "epoch": 0.25}, {"step": 2, "loss": 0.75, "epoch": 0.5}],
        "eval": [{"step": 2, "eval_loss": 1.5, "eval_runtime": 3}],
        "gpu": [{"step": 2, "util": 40, "busy": True, "gpu_index": 0}],
        "layer": [{"step": 2, "norm": 2.0, "layer_name": "h.0"}]}
    # the buffered entries stay as logged, tagged in place
    assert train[0]["loss"] is loss and type(train[0]["epoch"]) is np.float32
    assert type(gpu[0][0]["util"]) is np.int64 and gpu[0][0]["gpu_index"] == 0
    assert isinstance(layers["h.0"][0]["norm"], torch.Tensor) and layers["h.0"][0]["layer_name"] == "h.0"


class FailingAt:
    """The folder platform, failing at its n-th call."""

    def __init__(self, inner, n):
        self.inner, self.n, self.count = inner, n, 0

    def __getattr__(self, name):
        call = getattr(self.inner, name)

        def counted(*a, **kw):
            self.count += 1
            if self.count == self.n:
                raise ConnectionError(f"call {self.n} refused")
            return call(*a, **kw)
        return counted


# calls of one upload of 3 files: post, 3 uploads, put revision, put adapter
@BOTH
@pytest.mark.parametrize("n, files_kept, revision_ready", [
    (1, None, False), (2, 0, False), (4, 2, False), (5, 3, False), (6, 3, True)])
def test_failing_platform_call(tmp_path, platform, module, n, files_kept, revision_ready):
    display = RecordingDisplay(live=True)
    stats = StatsStub(display, train=[{"step": 1, "loss": 1.0}])
    cb = make_callback(module, platform, stats, tmp_path / "ck")
    cb.save_and_upload(trainer_state(1), final_upload=False)  # a good first save on disk
    kept = {p.name: p.read_bytes() for p in (tmp_path / "ck").rglob("*") if p.is_file()}
    before, adapter_before = cb.last_save, platform.read(f"adapters/{ADAPTER_ID}")

    stats.train.append({"step": 2, "loss": 0.5})
    cb.client = FailingAt(platform, n)
    with pytest.raises(ConnectionError):
        cb.save_and_upload(trainer_state(2), final_upload=True)

    assert display.tasks == {}  # the upload task leaves the display on failure too
    assert display.calls.count(("stop",)) == 0
    assert cb.last_save == before
    assert meta_of(SimpleNamespace(files={"meta.json": (tmp_path / "ck" / "meta.json").read_bytes()}))[
        "state"] == "finished"
    assert len(pd.read_parquet(tmp_path / "ck" / "_zentory/metrics/train_metrics.parquet")) == 2
    assert set(kept) <= {p.name for p in (tmp_path / "ck").rglob("*")}
    assert not leftovers(tmp_path)
    assert platform.read(f"adapters/{ADAPTER_ID}") == adapter_before
    revs = revisions(platform)
    if files_kept is None:
        assert len(revs) == 1
    else:
        assert len(revs) == 2 and len(revs[1].files) == files_kept
        assert (revs[1].record.get("state") == "ready") == revision_ready


FSIZE_CHILD = textwrap.dedent("""
    import resource, signal, sys
    from pathlib import Path
    from support.upload import FileModel, StatsStub, make_callback, trainer_state
    from zentory_sdk.client import FolderPlatformClient
    from zentory_sdk.dto.adapter import AdapterMeta
    from zentory_sdk.fast.train.callbacks import upload

    tmp = Path(sys.argv[1])
    client = FolderPlatformClient(tmp / "platform")
    client.write("adapters/7", AdapterMeta(id=7))
    stats = StatsStub(train=[{"step": 1, "loss": 1.0, "note": "x"}])
    cb = make_callback(upload, client, stats, tmp / "ck")
    cb.save_and_upload(trainer_state(1))
    # a much larger table no longer fits under the limit
    stats.train += [{"step": i, "loss": 1.0 / i, "note": "y" * 200 + str(i)} for i in range(2, 3000)]
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (16384, 16384))
    try:
        cb.save_and_upload(trainer_state(2))
    except OSError as e:
        print("refused", e.errno)
""")


def test_file_size_limit_during_a_save_leaves_the_previous_files_whole(tmp_path):
    out = subprocess.run([sys.executable, "-c", FSIZE_CHILD, str(tmp_path)],
                         capture_output=True, text=True, timeout=120, env=child_env())
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("refused 27")  # EFBIG
    table = pd.read_parquet(tmp_path / "ck" / "_zentory/metrics/train_metrics.parquet")
    assert table["step"].tolist() == [1]
    assert json.loads((tmp_path / "ck" / "meta.json").read_text())["completed_steps"] == 1
    assert not leftovers(tmp_path)
    from zentory_sdk.client import FolderPlatformClient
    assert len(revisions(FolderPlatformClient(tmp_path / "platform"))) == 1
