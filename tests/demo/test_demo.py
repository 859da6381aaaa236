"""The demo's steps on small settings: the adapter is initialized, trained into
ready revisions with their tables, served with shift found only for the
unlike batch, and nothing is left running or written outside the output
folder."""

import importlib.util
import sys
import threading
import time
from pathlib import Path

import pandas as pd
import pytest

from support.interceptor import lives_with_the_process


def _load_demo():
    # The demo is a script, not part of any package: it is loaded from its
    # file, so that demo/ never goes on the import path of the whole suite.
    path = Path(__file__).resolve().parents[2] / "demo" / "run_demo.py"
    spec = importlib.util.spec_from_file_location("run_demo", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclasses look their module up by name
    spec.loader.exec_module(module)
    return module


run_demo = _load_demo()

SMALL = run_demo.Settings(train_examples=24, eval_examples=4, max_steps=6, eval_steps=3,
                          live_per_batch=16, collector_interval=0.1, wait_seconds=60)


class LastMessage(dict):
    """A queued message whose first read ends the interceptor's worker thread
    (an exit request passes every guard of the worker)."""

    def get(self, *args, **kwargs):
        raise SystemExit


@pytest.fixture
def isolated(monkeypatch, tmp_path):
    """A fresh shared display and shift-detection handler for the demo (the
    process-wide ones stay untouched); the working directory is an empty folder."""
    import zentory_sdk.fast.deployment.collector as collector
    import zentory_sdk.fast.deployment.ood.interceptor as interceptor
    from zentory_sdk.fast.progress import ProgressWrapper

    monkeypatch.delenv("USE_TQDM", raising=False)
    monkeypatch.setattr(ProgressWrapper, "_instance", None)
    handler = interceptor.ShiftDetectionRequestHandler()
    monkeypatch.setattr(interceptor, "zentory_shift_detection_handler", handler)
    monkeypatch.setattr(collector, "zentory_shift_detection_handler", handler)
    # the collector thread and the worker end by SystemExit, which the
    # default hook passes over silently
    ended = []
    monkeypatch.setattr(threading, "excepthook", ended.append)
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    before = set(threading.enumerate())
    with run_demo.quiet_tiny_runs():
        yield handler
        display = ProgressWrapper._instance
        if display is not None and getattr(display, "_initialized", False):
            display.stop()
        if handler.embedding_thread is not None:
            handler.live_messages_queue.put(LastMessage(), timeout=5)
            handler.embedding_thread.join(5)

    def started():
        # tqdm's process-wide monitor comes with its first bar, a disabled one too
        return [t for t in threading.enumerate()
                if t not in before and t.name != "tqdm_monitor" and not lives_with_the_process(t)]

    deadline = time.monotonic() + 5
    while started() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert started() == []
    assert [e.exc_type for e in ended if e.exc_type is not SystemExit] == []


@pytest.fixture
def console():
    import io

    from rich.console import Console

    return Console(file=io.StringIO(), width=200, color_system=None)


def test_the_adapter_lifecycle_from_initialization_to_a_detected_shift(isolated, tmp_path, console):
    out = run_demo.fresh_output(tmp_path / "out")

    prepared, trained, served = run_demo.run_steps(out, SMALL, console)

    assert prepared.adapter_args.target_modules
    assert (Path(prepared.run_dir) / "init" / "adapter_config.json").is_file()

    revs = trained.revisions
    # the start, the evaluations at steps 3 and 6, the end
    assert [(r.meta["state"], r.meta["completed_steps"]) for r in revs] == [
        ("training", 0), ("training", 3), ("training", 6), ("finished", 6)]
    assert all(r.record["state"] == "ready" for r in revs)
    assert revs[0].tables == []
    assert revs[1].tables == ["eval_metrics.parquet", "train_metrics.parquet"]
    assert trained.adapter.last_revision == revs[-1].record["id"]
    metrics = Path(revs[-1].files) / "_zentory" / "metrics"
    assert pd.read_parquet(metrics / "train_metrics.parquet")["step"].tolist() == list(range(1, 7))
    assert pd.read_parquet(metrics / "eval_metrics.parquet")["step"].tolist() == [3, 6]
    # the adapter's own weights travel with every revision
    assert all((Path(r.files) / "adapter_model.safetensors").is_file() for r in revs)
    assert "Evaluation Results (Step 6)" in console.file.getvalue()
    # the display stopped on the finished training, not on its reset row
    assert "Step: 6/6" in console.file.getvalue()
    assert "Step: 0/100" not in console.file.getvalue()

    like, unlike = served.batches
    assert (like["n_live"], like["shift_detected"]) == (16, False)
    assert (unlike["n_live"], unlike["shift_detected"]) == (32, True)
    # assistant answers of the reference are left out of the test
    assert like["n_reference"] == SMALL.train_examples
    assert served.deployment["name"] == "support-desk"
    assert len(Path(served.updates_file).read_text().splitlines()) == len(served.updates)
    assert served.updates[-1]["metrics"]["models"][run_demo.SERVED_MODEL]["metrics"]["counter"][
        "prompt_tokens_total"]["value"] > 0
    assert "shift detected = True" in console.file.getvalue()
    # nothing was written relative to the working directory
    assert list(Path.cwd().iterdir()) == []


@pytest.mark.parametrize("content, reused", [(None, True), (run_demo.MARKER, True), ("notes.txt", False)])
def test_output_folder_is_replaced_only_when_an_earlier_run_made_it(tmp_path, content, reused):
    out = tmp_path / "out"
    if content is not None:
        out.mkdir()
        (out / content).write_text("x")
        (out / "old.txt").write_text("x")
    if reused:
        assert run_demo.fresh_output(out) == out
        assert sorted(p.name for p in out.iterdir()) == [run_demo.MARKER]
    else:
        with pytest.raises(SystemExit, match="not the output of an earlier demo run"):
            run_demo.fresh_output(out)
        assert (out / "notes.txt").is_file()
