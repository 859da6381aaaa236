"""StatisticsCollectionCallback: construction, entry filters, snapshot and each trainer hook."""

import collections
import math
from fractions import Fraction

import numpy as np
import pytest
import torch
from rich.console import Console
from rich.progress import (BarColumn, SpinnerColumn, TaskProgressColumn, TextColumn,
                           TimeElapsedColumn, TimeRemainingColumn)
from torch.utils.data import DataLoader, IterableDataset

from support.upload import CountAsText, Mute, Unprintable
from zentory_sdk.fast import progress as P
from zentory_sdk.fast.train.callbacks import statistic as S
from zentory_sdk.fast.train.sparselog import AdaptiveLogBuffer
from zentory_sdk.utils.trainlogs import log_gpu_utilization

pytestmark = pytest.mark.usefixtures("fresh_display")

TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"
NAN = float("nan")


class IntSub(int):
    pass


class FloatSub(float):
    pass


@pytest.fixture
def cb(console):
    return S.StatisticsCollectionCallback(object(), console=console)


@pytest.fixture
def gpu_calls(monkeypatch):
    """Replaces the GPU logger: two GPU indices per call, entries carrying the step."""
    calls = []

    def fake(step):
        calls.append(step)
        return {0: {"step": step, "util": 50.0}, 1: {"step": step, "util": NAN if step == 2 else 7.0}}

    monkeypatch.setattr(S, "log_gpu_utilization", fake)
    return calls


def shown(cb, field="current_loss"):
    return cb.progress.tasks_state[cb.train_task]["fields"].get(field)


# --- construction and snapshot ----------------------------------------------------------------


def test_defaults_and_snapshot_hold_the_buffers_own_lists(fresh_display):
    model = object()
    cb = S.StatisticsCollectionCallback(model)
    assert list(vars(cb)) == ["model", "track_layer_stats", "log_layer_stats_every", "log_gpu_every",
                              "console", "train_logs", "eval_logs", "layer_logs", "gpu_logs",
                              "progress", "train_task", "eval_task", "current_step"]
    assert cb.model is model and cb.track_layer_stats is True
    assert (cb.log_layer_stats_every, cb.log_gpu_every, cb.current_step) == (200, 50, 0)
    assert cb.train_task is None and cb.eval_task is None
    assert isinstance(cb.console, Console)
    assert cb.progress is fresh_display._instance and cb.progress.live is False
    assert (cb.train_logs.max_size, cb.eval_logs.max_size) == (4000, 500)
    assert isinstance(cb.gpu_logs, collections.defaultdict) and not cb.gpu_logs and not cb.layer_logs

    first = cb.get_all_metrics()
    assert list(first) == ["train", "eval", "gpu", "layers"]
    assert first["train"] is cb.train_logs.to_list() and first["eval"] is cb.eval_logs.to_list()
    assert first["gpu"] == {} and first["layers"] == {}

    # a subscript read makes a buffer of the kind's capacity, listed in creation order
    assert cb.gpu_logs[3].max_size == 2000 and cb.gpu_logs[0].max_size == 2000
    assert cb.layer_logs["h.0"].max_size == 500
    second = cb.get_all_metrics()
    assert list(second["gpu"]) == [3, 0] and second["gpu"][3] is cb.gpu_logs[3].to_list()
    assert second["layers"]["h.0"] is cb.layer_logs["h.0"].to_list()
    assert second is not first and second["gpu"] is not first["gpu"]
    assert second["train"] is first["train"]

    entry = {"step": 1, "loss": 0.5}
    cb.train_logs.add(entry)
    assert first["train"] == [entry] and first["train"][0] is entry
    first["train"][0]["extra"] = 1
    assert cb.train_logs.logs[0]["extra"] == 1


def test_capacities_reach_every_buffer(console):
    cb = S.StatisticsCollectionCallback(None, False, 3, 7, 11, 12, 13, 14, console)
    assert (cb.track_layer_stats, cb.log_layer_stats_every, cb.log_gpu_every) == (False, 3, 7)
    assert (cb.train_logs.max_size, cb.eval_logs.max_size) == (11, 12)
    assert cb.layer_logs["a"].max_size == 13 and cb.gpu_logs[0].max_size == 14
    # any value is kept for the layer flag
    assert S.StatisticsCollectionCallback(None, track_layer_stats="no").track_layer_stats == "no"


@pytest.mark.parametrize("kwargs, error, text", [
    ({"log_gpu_every": 50.0}, TypeError, TYPE_ERROR.format("log_gpu_every", "int", "float")),
    ({"max_train_logs": True}, TypeError, TYPE_ERROR.format("max_train_logs", "int", "bool")),
    ({"max_gpu_logs": None}, TypeError, TYPE_ERROR.format("max_gpu_logs", "int", "NoneType")),
    ({"log_layer_stats_every": IntSub(3)}, TypeError,
     TYPE_ERROR.format("log_layer_stats_every", "int", "IntSub")),
    # the first failing test ends the construction; kinds before ranges
    ({"max_eval_logs": "5", "log_gpu_every": 0.5}, TypeError,
     TYPE_ERROR.format("log_gpu_every", "int", "float")),
    ({"log_gpu_every": 0, "max_layer_logs": 1.0}, TypeError,
     TYPE_ERROR.format("max_layer_logs", "int", "float")),
    ({"log_gpu_every": 0}, ValueError, "log_gpu_every must be at least 1"),
    ({"log_gpu_every": -50}, ValueError, "log_gpu_every must be at least 1"),
    ({"max_train_logs": 0}, ValueError, "max_train_logs must be at least 1"),
    ({"max_gpu_logs": -1}, ValueError, "max_gpu_logs must be at least 1"),
])
def test_constructor_refuses_before_touching_anything(fresh_display, kwargs, error, text):
    with pytest.raises(error) as info:
        S.StatisticsCollectionCallback(object(), **kwargs)
    assert str(info.value) == text
    assert fresh_display._instance is None


@pytest.mark.parametrize("given", [None, 0, "", False])
def test_a_console_that_is_not_true_is_replaced(given):
    cb = S.StatisticsCollectionCallback(object(), console=given)
    assert isinstance(cb.console, Console) and cb.progress.progress.console is cb.console


def test_the_display_is_shared_and_keeps_its_first_set_up(console):
    first = S.StatisticsCollectionCallback(object(), console=console)
    table = first.progress.progress
    assert table.console is console and table.expand is True
    columns = table.columns
    assert [type(col) for col in columns] == [SpinnerColumn, TextColumn, BarColumn, TaskProgressColumn,
                                              P.CustomLossColumn, TimeElapsedColumn,
                                              TimeRemainingColumn]
    assert (columns[1].text_format, columns[1].justify, columns[1].style) == (
        "[progress.description]{task.description}", "right", "bold green")
    assert columns[2].bar_width is None
    assert columns[3].text_format == (
        "[progress.percentage]{task.percentage:>3.0f}% - Step: {task.completed}/{task.total}")
    assert columns[3].justify == "right"
    assert columns[4].text_format == "[bold red]Loss: {task.fields[current_loss]}"

    second = S.StatisticsCollectionCallback(object(), console=Console())
    assert second.progress is first.progress and second.progress.progress is table
    assert table.console is console and table.columns is columns


# --- entry filters ----------------------------------------------------------------------------


class Step(str):
    """A key equal to "step" that is not the plain text."""


ENTRY_CASES = [
    # (newest buffered entry or None, offered entry, accepted)
    (None, {"step": 5, "loss": NAN}, False),
    (None, {"step": 5, "loss": 1.0, "grad_norm": NAN}, False),
    (None, {"step": 5, "loss": FloatSub(NAN)}, False),
    (None, {"step": 5, "loss": np.float64("nan")}, False),   # a float subclass
    (None, {"step": NAN, "loss": 1.0}, True),                 # NaN under "step" only
    (None, {"step": 5, "loss": math.inf}, True),
    (None, {"step": 5, "loss": None, "note": "nan"}, True),
    (None, {"step": 5, "loss": np.float32("nan")}, True),     # not a float
    (None, {"step": 5, "loss": torch.tensor(NAN)}, True),
    (None, {"loss": 1.0}, True),                              # no step: 0
    (None, {1: NAN, "step": 2}, False),                       # keys of other kinds
    (None, {Step("step"): NAN}, True),
    ({"step": 10}, {"step": 10}, False),                      # equal steps are refused
    ({"step": 10}, {"step": 9}, False),
    ({"step": 10}, {"loss": 2.0}, False),
    ({"step": 10}, {"step": 11}, True),
    ({"step": 10}, {"step": 10.5}, True),
    ({"step": 10}, {"step": 11, "loss": NAN}, False),
    ({"loss": 1.0}, {"step": 1}, True),                       # newest without a step: 0
    ({"loss": 1.0}, {"step": 0}, False),
    ({"loss": 1.0}, {}, False),
]


@pytest.mark.parametrize("newest, entry, accepted", ENTRY_CASES)
def test_acceptance_rule(cb, newest, entry, accepted):
    buffer = AdaptiveLogBuffer(max_size=100)
    if newest is not None:
        buffer.add(newest)
    before = dict(entry)
    assert cb._should_log_entry_in_buffer(entry, buffer) is accepted
    if newest is None:
        assert cb._should_skip_log_entry(entry) is not accepted
    assert entry == before  # neither filter changes the entry
    assert buffer.to_list() == ([] if newest is None else [newest])


def test_only_the_last_stored_entry_counts(cb):
    buffer = AdaptiveLogBuffer(max_size=100)
    for step in (5, 20, 3):
        buffer.add({"step": step})
    assert cb._should_log_entry_in_buffer({"step": 4}, buffer) is True
    assert cb._should_log_entry_in_buffer({"step": 3}, buffer) is False


@pytest.mark.parametrize("entry, kind", [
    (collections.OrderedDict(step=1), "collections.OrderedDict"), ([("step", 1)], "list"),
    (None, "NoneType"),
])
def test_filters_take_plain_dicts_only(cb, entry, kind):
    text = TYPE_ERROR.format("log_entry", "dict", kind)
    with pytest.raises(TypeError) as skip:
        cb._should_skip_log_entry(entry)
    with pytest.raises(TypeError) as accept:
        cb._should_log_entry_in_buffer(entry, AdaptiveLogBuffer())
    assert str(skip.value) == str(accept.value) == text


def test_steps_that_do_not_order_raise(cb):
    buffer = AdaptiveLogBuffer()
    buffer.add({"step": 1})
    with pytest.raises(TypeError):
        cb._should_log_entry_in_buffer({"step": "2"}, buffer)


def test_acceptance_asks_the_instance_skip_rule(console):
    class Strict(S.StatisticsCollectionCallback):
        def _should_skip_log_entry(self, log_entry):
            return log_entry.get("loss") is None

    cb = Strict(object(), console=console)
    assert cb._should_log_entry_in_buffer({"step": 1}, AdaptiveLogBuffer()) is False
    assert cb._should_log_entry_in_buffer({"step": 1, "loss": NAN}, AdaptiveLogBuffer()) is True


# --- hooks ------------------------------------------------------------------------------------


HOOKS = {
    "on_train_begin": {},
    "on_step_end": {},
    "on_log": {"logs": {"loss": 1.0}},
    "on_evaluate": {"metrics": {"eval_loss": 1.0}},
    "on_prediction_step": {"eval_dataloader": [1, 2]},
    "on_train_end": {},
}


class Untouchable:
    """Fails at any use: the display of a process that must not touch it."""

    def __getattr__(self, name):
        raise AssertionError(f"display used: {name}")


@pytest.mark.parametrize("hook", HOOKS)
def test_world_gate(cb, make_state, gpu_calls, console, hook):
    cb.progress = Untouchable()
    cb.train_task, cb.eval_task = "0", "1"
    state = make_state(is_world_process_zero=False, global_step=0)
    assert getattr(cb, hook)(None, state, None, **HOOKS[hook], model=object()) is None
    assert cb.get_all_metrics() == {"train": [], "eval": [], "gpu": {}, "layers": {}}
    assert (cb.train_task, cb.eval_task, cb.current_step) == ("0", "1", 0)
    assert gpu_calls == [] and console.file.getvalue() == ""


@pytest.mark.parametrize("max_steps, total", [(None, 1), (0, 1), (7, 7)])
def test_training_task_lifecycle(cb, make_state, max_steps, total):
    state = make_state(max_steps=max_steps)
    cb.on_train_begin(None, state, None)
    task = cb.train_task
    assert cb.progress.live is True
    assert cb.progress.tasks_state[task]["description"] == "[green]Training"
    assert cb.progress.tasks_state[task]["total"] == total

    state.global_step = 9
    cb.on_step_end(None, state, None)
    assert cb.current_step == 9 and cb.progress.tasks_state[task]["completed"] == min(9, total)

    cb.on_train_end(None, state, None)
    cb.on_train_end(None, state, None)   # the removed id again: ignored
    assert task not in cb.progress.tasks_state and cb.train_task == task
    assert cb.progress.live is True      # the hooks never stop the display

    cb.progress.stop()
    cb.on_train_begin(None, state, None)  # a later run starts the display, adds no task
    assert cb.train_task == task and cb.progress.tasks_state == {} and cb.progress.live is True


def test_step_and_loss_before_the_training_task_exist_touch_no_task(cb, make_state):
    state = make_state(global_step=3)
    cb.on_step_end(None, state, None)
    cb.on_log(None, state, None, logs={"loss": 0.5})
    assert cb.current_step == 3 and cb.progress.tasks_state == {}
    assert [e["loss"] for e in cb.train_logs.to_list()] == [0.5]


def test_log_events_buffer_entries_sample_gpus_and_show_the_loss(console, make_state, gpu_calls):
    cb = S.StatisticsCollectionCallback(object(), log_gpu_every=2, console=console)
    state = make_state(total_flos=12.5)
    cb.on_train_begin(None, state, None)

    def log(step, logs):
        state.global_step = step
        cb.on_log(None, state, None, logs=logs, model=None, eval_dataloader=None)

    log(0, {"loss": 0.12345, "epoch": 0.0, "learning_rate": 1e-3, "grad_norm": 2.0})
    entry = cb.train_logs.to_list()[0]
    assert list(entry) == ["step", "loss", "epoch", "learning_rate", "flos", "timestamp"]
    assert entry["step"] == 0 and entry["loss"] == 0.12345 and entry["flos"] == 12.5
    assert isinstance(entry["timestamp"], float)
    assert shown(cb) == "0.1235"

    log(1, {"loss": NAN})               # refused; the display keeps the loss text
    assert shown(cb) == "0.1235"
    log(1, {"loss": np.float64("nan")})  # a NaN of a float subclass as well
    assert shown(cb) == "0.1235"
    log(2, {"loss": 2})
    log(2, {"loss": math.inf})          # same step: refused, but shown
    log(3, {"epoch": 1.0})              # no loss: buffered, display untouched
    log(4, None)                        # nothing at all, even at a sampling step
    log(4, {})
    assert [e["step"] for e in cb.train_logs.to_list()] == [0, 2, 3]
    assert cb.train_logs.to_list()[1]["loss"] == 2
    assert cb.train_logs.to_list()[2]["loss"] is None
    assert shown(cb) == "inf"

    assert gpu_calls == [0, 2, 2]
    gpu = cb.get_all_metrics()["gpu"]
    assert list(gpu) == [0, 1]
    assert [e["step"] for e in gpu[0]] == [0, 2]
    assert [e["step"] for e in gpu[1]] == [0]   # the NaN reading at step 2 was refused


def test_loss_text_has_four_decimals(cb, make_state):
    state = make_state(global_step=1)
    cb.on_train_begin(None, state, None)
    for loss, text in [(0.12345, "0.1235"), (2, "2.0000"), (-math.inf, "-inf"), (FloatSub(1.5), "1.5000")]:
        cb.on_log(None, state, None, logs={"loss": loss})
        assert shown(cb) == text


def test_a_loss_format_cannot_show_never_stops_the_hook(cb, make_state):
    state = make_state(global_step=1)
    cb.on_train_begin(None, state, None)
    # numbers of other types are shown as float(value); the rest keep the loss shown
    for loss, text in [(0.5, "0.5000"), (Fraction(1, 3), "0.3333"), (torch.tensor([0.25]), "0.2500"),
                       ("0.75", "0.2500"), (torch.tensor([1.0, 2.0]), "0.2500")]:
        state.global_step += 1
        cb.on_log(None, state, None, logs={"loss": loss})
        assert shown(cb) == text
    assert len(cb.train_logs.to_list()) == 5   # every entry is buffered as logged


def test_gpu_sampling_with_the_stand_in_and_failures(cb, make_state, monkeypatch):
    state = make_state(global_step=0)
    cb.on_log(None, state, None, logs={"epoch": 0.0})   # the real logger: no CUDA here
    assert log_gpu_utilization(0) == {} and cb.get_all_metrics()["gpu"] == {}

    state.global_step = 50
    monkeypatch.setattr(S, "log_gpu_utilization", lambda step: {"cuda:0": ["not", "a", "dict"]})
    with pytest.raises(TypeError, match="log_entry"):
        cb.on_log(None, state, None, logs={"epoch": 1.0})
    # the training entry of that event stays; the index is listed with no entry
    assert [e["step"] for e in cb.train_logs.to_list()] == [0, 50]
    assert cb.get_all_metrics()["gpu"] == {"cuda:0": []}

    monkeypatch.setattr(S, "log_gpu_utilization", lambda step: None)
    state.global_step = 100
    with pytest.raises(AttributeError):
        cb.on_log(None, state, None, logs={"epoch": 2.0})


class Stream(IterableDataset):
    def __iter__(self):
        return iter(range(5))


@pytest.mark.parametrize("loader, total", [
    (None, 1),
    ([], 1),
    (DataLoader(list(range(5)), batch_size=2), 3),
    (DataLoader(Stream(), batch_size=2), 1),     # no length at all
])
def test_evaluation_task(cb, make_state, loader, total):
    state = make_state(global_step=4)
    for _ in range(4):
        cb.on_prediction_step(None, state, None, eval_dataloader=loader)
    task = cb.eval_task
    assert cb.progress.tasks_state[task]["description"] == "[yellow]Evaluating"
    assert cb.progress.tasks_state[task]["total"] == total
    assert cb.progress.tasks_state[task]["completed"] == min(4, total)

    cb.on_evaluate(None, state, None, metrics={})
    assert cb.eval_task is None and task not in cb.progress.tasks_state


def test_evaluation_task_needs_the_local_main_process(cb, make_state):
    state = make_state(is_local_process_zero=False)
    cb.on_prediction_step(None, state, None, eval_dataloader=[1])
    assert cb.eval_task is None and cb.progress.tasks_state == {}
    # an existing task is advanced without asking again
    cb.eval_task = cb.progress.add_task("[yellow]Evaluating", total=5)
    cb.on_prediction_step(None, state, None, eval_dataloader=[1])
    assert cb.progress.tasks_state[cb.eval_task]["completed"] == 1


def test_a_loader_whose_length_fails_otherwise_raises(cb, make_state):
    class Broken:
        def __len__(self):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        cb.on_prediction_step(None, make_state(), None, eval_dataloader=Broken())


def test_evaluation_entry_and_panel(cb, make_state, console):
    state = make_state(global_step=3)
    metrics = {"eval_loss": 0.25, "eval_acc[top5]": 0.5, "eval_f1[/macro]": 1, "epoch": 1.0,
               "eval_note": "[red]raw[/red]", "eval_path": "C:\\", "eval_dir\\": "[b]x\\",
               "eval_runs\\\\": "a\\\\"}
    cb.on_evaluate(None, state, None, metrics=metrics)
    cb.on_evaluate(None, state, None, metrics={"eval_loss": 9.0})   # same step: refused, printed
    entries = cb.eval_logs.to_list()
    assert len(entries) == 1
    assert list(entries[0]) == ["step", "eval_loss", "eval_runtime", "eval_samples_per_second",
                                "eval_steps_per_second", "epoch", "timestamp"]
    assert entries[0]["eval_loss"] == 0.25 and entries[0]["eval_runtime"] is None

    out = console.file.getvalue()
    assert out.count("Evaluation Results (Step 3)") == 2
    # outside text shows exactly as it is, trailing backslashes included
    body = [line[1:-1].strip() for line in out.splitlines() if line.startswith("│")]
    assert body == ["eval_loss: 0.25", "eval_acc[top5]: 0.5", "eval_f1[/macro]: 1", "epoch: 1.0",
                    "eval_note: [red]raw[/red]", "eval_path: C:\\", "eval_dir\\: [b]x\\",
                    "eval_runs\\\\: a\\\\", "eval_loss: 9.0"]


def panel_body(console):
    return [line[1:-1].strip() for line in console.file.getvalue().splitlines() if line.startswith("│")]


@pytest.mark.parametrize("n", range(4))
def test_backslashes_before_a_tag_in_the_panel_show_as_written(cb, make_state, console, n):
    text = "a" + "\\" * n + "[red]b[/red]"
    cb.on_evaluate(None, make_state(global_step=1), None, metrics={text: text})
    assert panel_body(console) == [f"{text}: {text}"]


def test_emoji_codes_in_the_panel_show_as_written(cb, make_state, console):
    metrics = {"ratio": "1:x:2", "eval_top:100:": 1, ":smile:": ":+1: [b]:x:\\"}
    cb.on_evaluate(None, make_state(global_step=1), None, metrics=metrics)
    assert panel_body(console) == ["ratio: 1:x:2", "eval_top:100:: 1", ":smile:: :+1: [b]:x:\\"]


UNPRINTABLE, COUNT_AS_TEXT = Unprintable(), CountAsText()


@pytest.mark.parametrize("metrics, body", [
    ({"eval_name": "a\udcffb", "eval_\udcff": 1}, ["eval_name: a\\udcffb", "eval_\\udcff: 1"]),
    ({"eval_x": UNPRINTABLE}, [f"eval_x: {UNPRINTABLE!r}"]),
    ({"eval_x": COUNT_AS_TEXT}, [f"eval_x: {COUNT_AS_TEXT!r}"]),
    ({"eval_x": Mute()}, ["eval_x: <unprintable Mute object>"]),
    ({"eval_x": 10**5000}, ["eval_x: <unprintable int object>"]),
], ids=["surrogates", "str-raises", "str-not-text", "mute", "huge-int"])
def test_panel_shows_metrics_without_a_plain_text_as_the_tables_write_them(make_state, tmp_path, metrics, body):
    out = tmp_path / "console.txt"
    with open(out, "w", encoding="utf-8") as f:   # strict: a lone surrogate cannot be written as it is
        console = Console(file=f, width=120, force_terminal=False, color_system=None)
        cb = S.StatisticsCollectionCallback(object(), console=console)
        cb.on_evaluate(None, make_state(global_step=1), None, metrics=metrics)
    lines = out.read_text(encoding="utf-8").splitlines()
    assert [line[1:-1].strip() for line in lines if line.startswith("│")] == body


def test_empty_metrics_panel(cb, make_state, console):
    cb.on_evaluate(None, make_state(global_step=0), None, metrics={})
    lines = console.file.getvalue().splitlines()
    assert "Evaluation Results (Step 0)" in lines[0] and len(lines) == 3
    assert [e["eval_loss"] for e in cb.eval_logs.to_list()] == [None]


def test_panel_keys_are_shown_in_bold(make_state):
    console = Console(width=60, record=True, force_terminal=True, color_system="standard",
                      file=open("/dev/null", "w"))
    cb = S.StatisticsCollectionCallback(object(), console=console)
    cb.on_evaluate(None, make_state(global_step=1), None, metrics={"eval_loss": 1})
    assert "\x1b[1meval_loss\x1b[0m: 1" in console.export_text(styles=True)
    console.file.close()
