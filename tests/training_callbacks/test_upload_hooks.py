"""Construction, trainer hooks, the evaluation timer and the failure entry."""

import logging
from datetime import datetime, timedelta, timezone
from pathlib import Path
from types import SimpleNamespace

import pytest
from transformers import TrainerCallback, TrainerControl

from support.distributed import (CLEAN_UP_CASES, STORE_CASES, run_store_children, run_timer_children, store_problems,
                                 timer_problems)
from support.upload import RecordingDisplay, StatsStub, make_callback, meta_of, revisions, trainer_state
from zentory_sdk.fast.train.callbacks import statistic, upload

BOTH = pytest.mark.parametrize("module", [upload, statistic], ids=["full", "reduced"])


@BOTH
@pytest.mark.parametrize("field, value", [
    ("output_dir", None), ("output_dir", Path("ck")), ("upload_interval_minutes", 2.5),
    ("upload_interval_minutes", True), ("upload_interval_minutes", None)])
def test_constructor_kinds(platform, module, field, value):
    with pytest.raises(TypeError, match=field):
        make_callback(module, platform, StatsStub(), "ck", **{field: value})


def test_reduced_class_has_no_model_reference_and_no_hooks(platform):
    cb = statistic.CheckpointAndUploadCallback(platform, None, "r", 1, StatsStub())
    assert (cb.output_dir, cb.upload_interval_minutes) == ("./checkpoint", 5)
    assert cb.last_save.tzinfo is not None
    with pytest.raises(TypeError, match="model_id"):
        statistic.CheckpointAndUploadCallback(platform, None, "r", 1, StatsStub(), model_id="m")
    for hook in ("on_train_begin", "on_step_end", "on_evaluate", "on_train_end"):
        assert getattr(statistic.CheckpointAndUploadCallback, hook) is getattr(TrainerCallback, hook)


class Untouchable:
    def __getattr__(self, name):
        raise AssertionError(f"{name} read on a process that is not the main one")


def test_hooks_do_nothing_off_the_main_process(tmp_path):
    cb = upload.CheckpointAndUploadCallback(Untouchable(), Untouchable(), 1, 1, 1, 1, Untouchable(),
                                            output_dir=str(tmp_path / "ck"), upload_interval_minutes=0)
    state, control = trainer_state(main=False), TrainerControl()
    args = SimpleNamespace(eval_strategy="steps")
    cb.on_train_begin(args, state, control, model=object())
    cb.on_step_end(args, state, control)
    cb.on_evaluate(args, state, control, metrics={})
    cb.on_train_end(args, state, control)
    assert not control.should_evaluate and not (tmp_path / "ck").exists()


class BrokenModel:
    def save_pretrained(self, path):
        raise RuntimeError("disk gone")


@pytest.mark.parametrize("hook, prefix, raised", [
    ("on_train_begin", "Could not save initial training state: ", True),
    ("on_evaluate", "Could not save intermediate training state: ", False),
    ("on_train_end", "Could not save final training state: ", True),
    ("trigger_final_upload_on_error", "Could not save failed training state: ", False),
])
def test_failing_save_in_each_entry(tmp_path, platform, caplog, hook, prefix, raised):
    display = RecordingDisplay(live=True)
    cb = make_callback(upload, platform, StatsStub(display, model=BrokenModel()), tmp_path / "ck")
    state = trainer_state()
    call = (lambda: cb.trigger_final_upload_on_error(state)) if hook.startswith("trigger") else (
        lambda: getattr(cb, hook)(None, state, TrainerControl(), metrics={}))
    with caplog.at_level(logging.ERROR):
        if raised:
            with pytest.raises(RuntimeError, match="disk gone"):
                call()
        else:
            assert call() is None
    assert [(r.name, r.levelno, r.getMessage(), r.exc_info) for r in caplog.records] == [
        ("root", logging.ERROR, prefix + "disk gone", None)]
    assert display.calls == ([("stop",)] if hook == "on_train_end" else [])


def test_final_hook_stops_the_display_when_interrupted(tmp_path, platform, caplog):
    class Interrupting:
        def save_pretrained(self, path):
            raise KeyboardInterrupt

    display = RecordingDisplay(live=True)
    cb = make_callback(upload, platform, StatsStub(display, model=Interrupting()), tmp_path / "ck")
    with pytest.raises(KeyboardInterrupt):
        cb.on_train_end(None, trainer_state(), TrainerControl())
    assert display.calls == [("stop",)] and caplog.records == []


def test_reduced_failure_entry_is_silent(tmp_path, platform, caplog):
    class Refusing:
        def __getattr__(self, name):
            def call(*a, **kw):
                raise ConnectionError("offline")
            return call

    display = RecordingDisplay(live=True)
    cb = make_callback(statistic, platform, StatsStub(display), tmp_path / "ck")
    cb.client = Refusing()
    with caplog.at_level(logging.DEBUG):
        assert cb.trigger_final_upload_on_error(trainer_state()) is None
    assert caplog.records == [] and display.live
    assert meta_of(SimpleNamespace(files={"meta.json": (tmp_path / "ck/meta.json").read_bytes()}))[
        "state"] == "failed"


def test_failure_entry_after_the_final_save(tmp_path, platform):
    display = RecordingDisplay(live=True)
    cb = make_callback(upload, platform, StatsStub(display), tmp_path / "ck")
    cb.on_train_end(None, trainer_state(), TrainerControl())
    cb.trigger_final_upload_on_error(trainer_state())
    assert [meta_of(r)["state"] for r in revisions(platform)] == ["finished", "failed"]
    assert not display.live


@pytest.mark.parametrize("age_s, interval, evaluates", [
    (61, 1, True), (50, 1, False), (-5, 0, False), (0.5, 0, True), (10, -1, True)])
def test_timer_requests_an_evaluation(tmp_path, platform, age_s, interval, evaluates):
    cb = make_callback(upload, platform, StatsStub(), tmp_path / "ck", upload_interval_minutes=interval)
    start = datetime.now(timezone.utc) - timedelta(seconds=age_s)
    cb.last_save = start
    control = TrainerControl()
    cb.on_step_end(SimpleNamespace(eval_strategy="no"), trainer_state(), control, eval_dataloader=[1])
    assert control.should_evaluate is evaluates
    assert (cb.last_save != start) is evaluates
    assert revisions(platform) == []


class Runner:
    """Stands for the trainer that runs the callback: its handler lists it among others."""

    def __init__(self, cb, eval_dataset, listed=True):
        self.callback_handler = SimpleNamespace(callbacks=[object(), cb if listed else object()])
        self.eval_dataset = eval_dataset

    def step_end(self, cb, state, control):
        cb.on_step_end(SimpleNamespace(eval_strategy="no"), state, control, eval_dataloader=None)


# no loader yet and no schedule: the trainer that holds the callback tells whether it can
# evaluate; where none is found, the evaluation is requested
@pytest.mark.parametrize("runner, model, evaluates, logged", [
    ({"eval_dataset": None}, None, False, []),
    ({"eval_dataset": None}, BrokenModel(), False, ["Could not save intermediate training state: disk gone"]),
    ({"eval_dataset": [1, 2]}, None, True, []),
    ({"eval_dataset": None, "listed": False}, None, True, []),
    (None, None, True, []),
], ids=["no-data", "no-data-failing-save", "data", "other-callback", "no-trainer"])
def test_timer_with_no_loader_yet(tmp_path, platform, caplog, runner, model, evaluates, logged):
    cb = make_callback(upload, platform, StatsStub(model=model), tmp_path / "ck", upload_interval_minutes=0)
    cb.last_save -= timedelta(seconds=1)
    before = cb.last_save
    control = TrainerControl()
    with caplog.at_level(logging.ERROR):
        if runner is None:
            cb.on_step_end(SimpleNamespace(eval_strategy="no"), trainer_state(4), control, eval_dataloader=None)
        else:
            Runner(cb, **runner).step_end(cb, trainer_state(4), control)
    assert control.should_evaluate is evaluates
    assert cb.last_save > before
    assert [r.getMessage() for r in caplog.records] == logged
    saved = not evaluates and not logged
    assert [meta_of(r)["state"] for r in revisions(platform)] == (["training"] if saved else [])


def test_methods_keep_their_order():
    def methods(cls):
        return [n for n, v in vars(cls).items() if callable(v) and (n == "__init__" or not n.startswith("__"))]

    assert methods(statistic.CheckpointAndUploadCallback) == [
        "__init__", "_update_meta", "_upload_to_zentory", "save_and_upload", "trigger_final_upload_on_error"]
    assert methods(upload.CheckpointAndUploadCallback) == [
        "__init__", "_update_meta", "on_step_end", "on_evaluate", "on_train_end", "on_train_begin",
        "save_and_upload", "_upload_to_zentory", "trigger_final_upload_on_error"]


# with evaluation data every process takes the main process's decision, whatever groups the
# application made before (in the documented way, of some processes or of all); a group it
# makes afterwards works
@pytest.mark.parametrize("world_size, before", [(2, "none"), (2, "uneven"), (2, "even"), (4, "uneven")])
def test_timer_decision_is_shared_by_all_processes(tmp_path, world_size, before):
    problems = timer_problems(run_timer_children(tmp_path, world_size, before))
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("scenario, want", STORE_CASES)
def test_a_process_that_loses_a_decision_raises_and_groups_keep_apart(tmp_path, scenario, want):
    problems = store_problems(run_store_children(tmp_path, scenario, len(want)), want)
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("scenario, want", CLEAN_UP_CASES)
def test_a_failed_removal_or_a_give_up_at_the_join_keeps_the_processes_in_step_and_leaves_no_key(
        tmp_path, scenario, want):
    problems = store_problems(run_store_children(tmp_path, scenario, len(want)), want)
    assert not problems, "\n".join(problems)
