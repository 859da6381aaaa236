"""The one-bar-per-task display variant."""

import inspect
import os
import subprocess
import sys

import pytest
import tqdm as tqdm_module
from rich.progress import TextColumn

from zentory_sdk.fast import progress, progressalt as A


@pytest.fixture
def PW(single, backend):
    return single(A.ProgressWrapper)


@pytest.fixture
def bars(single, monkeypatch, tqdm_out):
    monkeypatch.setenv("USE_TQDM", "TRUE")
    return single(A.ProgressWrapper)()


@pytest.fixture
def rows(PW, console):
    return PW(TextColumn("{task.description}"), A.CustomLossColumn(), console=console)


def table_task(display, task_id):
    return next(t for t in display.progress.tasks if t.id == display.tasks[task_id])


@pytest.mark.parametrize("value, plain", [
    (None, False), ("0", False), (" 1", False), ("1 ", False), ("1", True), ("TRUE", True),
    ("Yes", True),
])
def test_back_end_choice(single, monkeypatch, value, plain):
    if value is None:
        monkeypatch.delenv("USE_TQDM", raising=False)
    else:
        monkeypatch.setenv("USE_TQDM", value)
    display = single(A.ProgressWrapper)()
    assert display.use_tqdm is plain and display._initialized is True
    assert (display.progress is None) is plain
    assert display.tasks == {} and display.live is False


def test_own_instance_beside_the_shared_display(single, PW, console):
    shared = single(progress.ProgressWrapper)(console=console)
    first = PW(console=console)
    tid = first.add_task("t", total=2)
    second = PW(TextColumn("x"), console=None, expand=True)
    assert second is first and first is not shared
    assert second.progress.console is console and second.tasks == {tid: first.tasks[tid]}
    assert A.CustomLossColumn is not progress.CustomLossColumn
    assert issubclass(A.CustomLossColumn, TextColumn)


def test_failed_set_up_is_tried_again(PW, console):
    with pytest.raises(TypeError):
        PW(console=console, no_such_option=True)
    inst = PW._instance
    assert inst._initialized is False and inst.tasks == {} and inst.live is False
    assert PW(console=console)._initialized is True


# --- plain bars -------------------------------------------------------------------------------


def test_one_bar_per_task_and_ids_never_reused(bars, tqdm_out):
    ids = [bars.add_task(f"[green]Task {i}", total=5) for i in range(3)]
    assert ids == ["0", "1", "2"]
    first, second, third = (bars.tasks[i] for i in ids)
    assert len({id(first), id(second), id(third)}) == 3
    assert (first.total, first.desc) == (5, "Task 0")
    bars.remove_task("1")
    assert second.disable and "1" not in bars.tasks  # closed and dropped
    assert bars.add_task("again") == "3"
    bars.update("2", advance=2)
    assert bars.tasks["2"] is third and third.n == 2 and first.n == 0
    assert bars.get_task_progress("1") is None


def test_extra_keywords_reach_the_bar_only_as_its_parameters(bars):
    init = tqdm_module.tqdm.__dict__["__init__"]
    code = getattr(init, "func", init).__code__
    params = inspect.signature(tqdm_module.tqdm.__init__).parameters
    local_name = next(n for n in code.co_varnames if n not in params)
    tid = bars.add_task("t", total=3, unit="file", current_loss="0.5", **{local_name: 1})
    bar = bars.tasks[tid]
    assert bar.unit == "file" and bar.postfix is None
    with pytest.raises(TypeError, match="multiple values for keyword argument 'desc'"):
        bars.add_task("t", desc="again")
    assert list(bars.tasks) == [tid]


@pytest.mark.parametrize("kwargs, n, desc, postfix", [
    (dict(advance=1, completed=10), 10, "t", None),
    (dict(advance=2.5), 2.5, "t", None),
    (dict(description="[bold]New[/bold] [2/3]"), 0, "New: ", None),
    (dict(current_loss=0.5), 0, "t", "loss=0.5"),
    (dict(total=99, visible=False, other=1), 0, "t", None),
])
def test_bar_updates(bars, kwargs, n, desc, postfix):
    tid = bars.add_task("t", total=20)
    bars.update(tid, **kwargs)
    bar = bars.tasks[tid]
    assert (bar.n, bar.desc, bar.postfix, bar.total) == (n, desc, postfix, 20)


def test_bar_description_must_be_text_after_the_count_is_applied(bars):
    tid = bars.add_task("t", total=20)
    with pytest.raises(TypeError, match="Argument 'text' has incorrect type"):
        bars.update(tid, advance=3, description=7)
    assert bars.tasks[tid].n == 3


@pytest.mark.parametrize("total, count, expected", [
    (4, 3, 75.0), (None, 3, 0), (0, 3, 0), (2, 3, 150.0),
])
def test_bar_progress_record(bars, total, count, expected):
    tid = bars.add_task("t", total=total)
    bars.update(tid, completed=count)
    record = bars.get_task_progress(tid)
    assert list(record) == ["completed", "total", "percentage"]
    assert record == {"completed": count, "total": total, "percentage": expected}
    assert type(record["percentage"]) is type(expected)


def test_stop_closes_every_bar_but_keeps_them(bars, tqdm_out):
    a, b = bars.add_task("a", total=2), bars.add_task("b", total=4)
    bars.tasks["x"] = object()  # no close: passed over
    bars.start()
    bars.update(b, advance=3)
    bars.stop()
    assert bars.live is False and bars.tasks[a].disable and bars.tasks[b].disable
    assert bars.get_task_progress(b) == {"completed": 3, "total": 4, "percentage": 75.0}
    assert "3/4" in tqdm_out.getvalue()


@pytest.mark.parametrize("text, cleaned", [
    ("[bold red]Loss: {task.fields[current_loss]}", "Loss:"),
    ("[green]Uploading", "Uploading"),
    ("[progress.description]{task.description}", ""),
    ("", ""),
    ("a [x\ny] b", "a [x\ny] b"),        # a tag does not span lines
    ("[x\n[y] z", "[x\n z"),
    ("[a[b] c", "c"),
    ("open [ only", "open [ only"),
])
def test_markup_cleaning(text, cleaned):
    assert A.ProgressWrapper._clean_rich_markup(text) == cleaned


# --- live-table rows --------------------------------------------------------------------------


def test_one_row_per_task_with_the_table_ids(rows):
    a = rows.add_task("[green]Uploading", total=5, current_loss=None)
    b = rows.add_task("b", total=2.5)
    assert (a, b) == ("0", "1") and rows.tasks == {"0": 0, "1": 1}
    assert table_task(rows, a).description == "[green]Uploading"
    assert table_task(rows, a).fields == {"current_loss": None}
    rows.remove_task(a)
    assert [t.id for t in rows.progress.tasks] == [1]
    assert rows.add_task("c") == "2"


@pytest.mark.parametrize("kwargs, completed, description, fields", [
    (dict(advance=1), 1, "t", {}),
    (dict(advance=1, completed=10), 10, "t", {}),
    (dict(description="[red]new"), 0, "[red]new", {}),
    (dict(current_loss=0.5), 0, "t", {"current_loss": 0.5}),
])
def test_row_updates(rows, kwargs, completed, description, fields):
    tid = rows.add_task("t", total=20)
    rows.update(tid, **kwargs)
    task = table_task(rows, tid)
    assert (task.completed, task.description, task.fields) == (completed, description, fields)
    assert rows.get_task_progress(tid) == {"completed": completed, "total": 20,
                                           "percentage": completed / 20 * 100}


def test_rows_stay_after_stop_and_show_the_loss(rows, console):
    tid = rows.add_task("[green]Training", total=4)
    rows.start()
    rows.start()
    rows.update(tid, advance=2, current_loss="0.1234")
    rows.stop()
    assert rows.live is False and len(rows.progress.tasks) == 1
    assert rows.get_task_progress(tid)["completed"] == 2
    out = console.file.getvalue()
    assert "Training" in out and "Loss: 0.1234" in out
    rows.start()  # starts the table again
    assert rows.live is True and rows.progress.live.is_started
    rows.stop()


def test_unknown_ids_are_no_error(rows):
    assert rows.update("7", advance=1) is None
    assert rows.remove_task("7") is None
    assert rows.get_task_progress("7") is None


@pytest.mark.parametrize("call, name, expected, given", [
    (lambda d: d.add_task(b"t"), "description", "str", "bytes"),
    (lambda d: d.add_task("t", total="5"), "total", "float", "str"),
    (lambda d: d.add_task("t", total=True), "total", "float", "bool"),
    (lambda d: d.update(None), "task_id", "str", "NoneType"),
    (lambda d: d.update("0", advance="1"), "advance", "float", "str"),
    (lambda d: d.remove_task(0), "task_id", "str", "int"),
])
def test_wrong_kinds_are_rejected(rows, call, name, expected, given):
    with pytest.raises(TypeError) as err:
        call(rows)
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {given})"
    assert rows.tasks == {}


# --- the demonstration program ----------------------------------------------------------------


@pytest.mark.parametrize("use_tqdm", ["0", "1"])
def test_demonstration_runs_as_a_program(use_tqdm):
    env = dict(os.environ, USE_TQDM=use_tqdm, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-m", "zentory_sdk.fast", "progressalt"], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-2:] == ["task 0: 20 of 20 (100%)", "task 1: 5 of 5 (100%)"]
    shown = done.stdout if use_tqdm == "0" else done.stderr
    assert "Training" in shown and "0.2432" in shown
