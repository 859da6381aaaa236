"""The shared display: single instance, tasks, both back ends, loss column."""

import inspect
import logging

import pytest
from rich.progress import BarColumn, Progress, TextColumn

from zentory_sdk.fast import progress as P

TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"


@pytest.fixture
def PW(single, backend):
    return single(P.ProgressWrapper)


@pytest.fixture
def rich_display(PW, console):
    return PW(TextColumn("{task.description}"), P.CustomLossColumn(), console=console)


@pytest.fixture
def bar_display(single, monkeypatch, tqdm_out):
    monkeypatch.setenv("USE_TQDM", "1")
    return single(P.ProgressWrapper)()


def row(display):
    """The live table's display row."""
    return next(t for t in display.progress.tasks if t.id == display.display_task_id)


# --- single instance and set-up -------------------------------------------------------------


def test_every_construction_gives_the_first_display(PW, console):
    a, b = TextColumn("a"), TextColumn("b")
    first = PW(a, console=console, expand=True)
    tid = first.add_task("[green]Training", total=5)
    second = PW(b, console=None, refresh_per_second=1, description_format="x")
    assert second is first and PW._instance is first
    assert second.progress.columns == (a,) and second.progress.expand is True
    assert second.progress.console is console
    assert second.rich_formats["description"] == "[bold]{task.description}"
    assert second.get_task_progress(tid)["description"] == "[green]Training"


@pytest.mark.parametrize("value, plain", [
    ("1", True), ("true", True), ("TRUE", True), ("True", True), ("yes", True), ("Yes", True),
    ("0", False), ("on", False), ("2", False), (" true", False), ("", False), (None, False),
])
def test_use_tqdm_chooses_the_back_end_once(single, monkeypatch, value, plain):
    PW = single(P.ProgressWrapper)
    if value is None:
        monkeypatch.delenv("USE_TQDM", raising=False)
    else:
        monkeypatch.setenv("USE_TQDM", value)
    display = PW()
    assert display.use_tqdm is plain
    assert hasattr(display, "progress") is not plain
    monkeypatch.setenv("USE_TQDM", "0" if plain else "1")
    assert PW().use_tqdm is plain


def test_set_up_state_and_templates(PW, console):
    display = PW(console=console, loss_format="L {task.fields[current_loss]}")
    assert display._initialized is True
    assert display.tasks_state == {} and display.active_task_id is None
    assert display.display_task_id is None and display.live is False
    assert display.tqdm_instance is None and display.known_fields == set()
    assert display.rich_formats == {
        "description": "[bold]{task.description}",
        "percentage": "[progress.percentage]{task.percentage:>3.0f}%",
        "loss": "L {task.fields[current_loss]}",
    }


@pytest.mark.parametrize("columns, expected", [(["a", "b"], "abc"), ([], "c"), (None, "c")])
def test_columns_keyword_comes_before_positional_columns(PW, console, columns, expected):
    cols = {name: TextColumn(name) for name in "abc"}
    given = None if columns is None else [cols[n] for n in columns]
    display = PW(cols["c"], columns=given, console=console, percentage_format="p")
    assert display.progress.columns == tuple(cols[n] for n in expected)


def test_live_table_gets_a_new_console_when_none_is_given(PW, monkeypatch):
    made = []
    real = P.Console
    monkeypatch.setattr(P, "Console", lambda: made.append(1) or real(quiet=True))
    display = PW()
    assert made == [1] and display.progress.console.quiet


def test_plain_back_end_makes_no_console_and_no_table(single, monkeypatch):
    monkeypatch.setenv("USE_TQDM", "yes")
    monkeypatch.setattr(P, "Console", lambda *a, **k: pytest.fail("console made"))
    display = single(P.ProgressWrapper)(BarColumn(), columns=[1], console=None, bogus=1)
    assert display.use_tqdm and not hasattr(display, "progress")


def test_failed_set_up_is_run_again_by_the_next_construction(PW, console):
    with pytest.raises(TypeError):
        PW(console=console, no_such_option=1)
    inst = PW._instance
    assert inst is not None and inst._initialized is False
    assert PW(console=console) is inst and inst._initialized is True


def test_signatures():
    W = P.ProgressWrapper
    assert str(inspect.signature(W.add_task)) == \
        "(self, description: 'str', total: 'Optional[int]' = 100, **kwargs) -> 'str'"
    assert str(inspect.signature(W.update)) == \
        "(self, task_id: 'str', advance: 'Optional[int]' = None, **kwargs) -> 'None'"
    assert isinstance(inspect.getattr_static(W, "_clean_rich_markup"), staticmethod)


# --- tasks ------------------------------------------------------------------------------------


def test_task_ids_count_up_and_are_never_reused(PW, console):
    display = PW(console=console)
    assert [display.add_task("t") for _ in range(2)] == ["0", "1"]
    display.remove_task("0")
    assert display.add_task("t") == "2"
    assert list(display.tasks_state) == ["1", "2"]


def test_active_task_follows_adds_updates_and_removals(PW, console):
    display = PW(console=console)
    a, b, c = (display.add_task(n) for n in "abc")
    assert display.active_task_id == a
    display.update(b)
    assert display.active_task_id == b
    display.remove_task(a)           # not active: nothing else changes
    assert display.active_task_id == b
    display.remove_task(b)           # active: the most recently added remaining one
    assert display.active_task_id == c
    display.update("99", advance=1)  # unknown id: no effect
    assert display.active_task_id == c
    display.remove_task(c)
    assert display.active_task_id is None and display.tasks_state == {}
    assert display.get_task_progress(c) is None


def test_task_state_record(PW, console):
    display = PW(console=console)
    tid = display.add_task("[green]Training", total=7, current_loss=None)
    state = display.get_task_progress(tid)
    assert list(state) == ["description", "total", "completed", "fields", "percentage"]
    assert state == {"description": "[green]Training", "total": 7, "completed": 0,
                     "fields": {"current_loss": None}, "percentage": 0}
    assert display.get_task_progress(tid) is display.tasks_state[tid]


def _pct(c, t):
    return c / t * 100


@pytest.mark.parametrize("total, completed, calls, exp_completed, exp_total, exp_pct", [
    (100, 95, [dict(advance=10)], 100, 100, 100.0),
    (100, 0, [dict(completed=150)], 100, 100, 100.0),
    (100, 0, [dict(advance=-5)], -5, 100, -5.0),
    (0, 0, [dict(advance=5), dict(completed=3)], 0, 0, 0),
    (100, 10, [dict(completed=50, total=200)], 50, 200, 25.0),
    (100, 10, [dict(total=20, completed=50)], 20, 20, 100.0),
    (100, 10, [dict(total=5)], 10, 5, 200.0),
    (100, 0, [dict(advance=29)], 29, 100, 28.999999999999996),
    (3, 0, [dict(advance=1)], 1, 3, 33.33333333333333),
    (100, 0, [dict(advance=5, completed=2)], 2, 100, 2.0),   # completed decides
    (None, 0, [dict(advance=500)], 500, None, 0),            # no total: no limit
    (100, 40, [dict()], 40, 100, 40.0),                       # recomputed on every update
])
def test_update_arithmetic(PW, console, total, completed, calls, exp_completed, exp_total,
                           exp_pct):
    display = PW(console=console)
    tid = display.add_task("t", total=total)
    display.tasks_state[tid]["completed"] = completed
    for kw in calls:
        display.update(tid, **kw)
    state = display.get_task_progress(tid)
    assert (state["completed"], state["total"]) == (exp_completed, exp_total)
    assert state["percentage"] == exp_pct and type(state["percentage"]) is type(exp_pct)


@pytest.mark.parametrize("call, name, expected, given", [
    (lambda d: d.add_task("t", total=1.0), "total", "int", "float"),
    (lambda d: d.add_task("t", True), "total", "int", "bool"),
    (lambda d: d.add_task(None), "description", "str", "NoneType"),
    (lambda d: d.update("0", advance=1.0), "advance", "int", "float"),
    (lambda d: d.update("0", True), "advance", "int", "bool"),
    (lambda d: d.update(0), "task_id", "str", "int"),
    (lambda d: d.remove_task(None), "task_id", "str", "NoneType"),
    (lambda d: d.get_task_progress(b"0"), "task_id", "str", "bytes"),
])
def test_wrong_kinds_are_rejected_before_anything_changes(PW, console, call, name, expected,
                                                           given):
    display = PW(console=console)
    display.add_task("t", total=10)
    with pytest.raises(TypeError) as err:
        call(display)
    assert str(err.value) == TYPE_ERROR.format(name, expected, given)
    assert display.tasks_state == {"0": {"description": "t", "total": 10, "completed": 0,
                                         "fields": {}, "percentage": 0}}


def test_fields_spread_across_tasks(PW, console):
    display = PW(console=console)
    a = display.add_task("a", seen=1)
    b = display.add_task("b")
    assert display.tasks_state[b]["fields"] == {"seen": None}
    display.update(b, current_loss="0.5000")
    assert display.tasks_state[a]["fields"] == {"seen": 1, "current_loss": None}
    display.remove_task(a)
    display.remove_task(b)
    c = display.add_task("c")
    assert display.tasks_state[c]["fields"] == {"seen": None, "current_loss": None}
    assert display.known_fields == {"seen", "current_loss"}


def test_unit_and_percentage_keywords(PW, console):
    display = PW(console=console)
    a = display.add_task("a", unit="files", completed=3)
    assert "unit" not in display.tasks_state[a]
    assert display.tasks_state[a]["fields"]["unit"] == "files"
    assert display.tasks_state[a]["completed"] == 0
    display.update(a, unit="B", percentage=7)
    state = display.tasks_state[a]
    assert state["unit"] == "B" and state["fields"]["percentage"] == 7
    assert state["percentage"] == 0.0


def test_failure_while_applying_an_update_reaches_the_caller(PW, console):
    display = PW(console=console)
    a, b = display.add_task("a"), display.add_task("b")
    with pytest.raises(TypeError):
        display.update(b, advance=1, completed="many")
    assert display.tasks_state[b]["completed"] == 1 and display.active_task_id == a


# --- live-table back end ----------------------------------------------------------------------


def test_start_makes_one_row_and_shows_tasks_from_the_next_refresh(rich_display):
    display = rich_display
    tid = display.add_task("[green]Training", total=10)
    display.start()
    display.start()
    assert display.live is True and len(display.progress.tasks) == 1
    r = row(display)
    assert (r.description, r.completed, r.total) == ("", 0, 100)
    display.update(tid, completed=4, current_loss="0.1234")
    r = row(display)
    assert (r.description, r.completed, r.total) == ("[bold][green]Training", 4, 10)
    assert r.fields == {"current_loss": "0.1234"}
    display.stop()
    out = display.progress.console.file.getvalue()
    assert "Training" in out and "Loss: 0.1234" in out and "[bold]" not in out


def test_first_task_added_after_start_is_drawn_at_once(rich_display):
    rich_display.start()
    rich_display.add_task("[green]Uploading", total=3)
    second = rich_display.add_task("other", total=9)
    assert (row(rich_display).description, row(rich_display).total) == ("[bold][green]Uploading", 3)
    rich_display.update(second, advance=2)
    assert (row(rich_display).description, row(rich_display).completed) == ("[bold]other", 2)


def test_removing_tasks_redraws_or_resets_the_row(rich_display):
    display = rich_display
    display.start()
    a = display.add_task("a", total=10)
    b = display.add_task("b", total=20)
    c = display.add_task("c", total=30)
    display.update(a, completed=5)
    display.remove_task(a)
    assert (row(display).description, row(display).total) == ("[bold]c", 30)
    display.remove_task(b)  # not active: the row stays
    assert row(display).description == "[bold]c"
    display.update(c, completed=7, current_loss="1.0000")
    display.remove_task(c)
    r = row(display)
    assert (r.description, r.completed, r.total) == ("", 0, 100)
    assert r.fields == {"current_loss": "1.0000"}
    assert display.live is True


def test_loss_column_goes_blank_while_the_active_task_has_no_loss(rich_display):
    display = rich_display
    display.start()
    train = display.add_task("train")
    display.update(train, current_loss="0.2500")
    ev = display.add_task("eval")
    display.update(ev, advance=1)
    assert row(display).fields == {"current_loss": None}


def test_stop_then_start_adds_a_second_row(rich_display):
    display = rich_display
    tid = display.add_task("t", total=10)
    display.start()
    display.update(tid, completed=3)
    first = display.display_task_id
    display.stop()
    assert display.live is False
    display.start()
    assert len(display.progress.tasks) == 2 and display.display_task_id != first
    assert display.progress.tasks[0].completed == 3


def test_stop_before_start_and_twice(rich_display):
    rich_display.stop()
    rich_display.stop()
    assert rich_display.live is False


def test_refresh_failures_are_logged_not_raised(rich_display, caplog):
    display = rich_display
    display.start()
    good = display.add_task("good", total=10)
    display.update(good, completed=2)
    bad = display.add_task("bad", completed=1)
    with caplog.at_level(logging.ERROR):
        display.update(bad, advance=1)
    assert display.active_task_id == bad and display.tasks_state[bad]["completed"] == 1
    assert (row(display).description, row(display).completed) == ("[bold]good", 2)
    [record] = caplog.records
    assert record.name == "root" and record.levelno == logging.ERROR
    assert record.getMessage() == ("Error updating progress: rich.progress.Progress.update() got "
                                   "multiple values for keyword argument 'completed'")


def test_description_template_naming_other_attributes_fails_in_the_refresh(PW, console, caplog):
    display = PW(console=console, description_format="{task.description} {task.completed}")
    display.start()
    tid = display.add_task("x")
    with caplog.at_level(logging.ERROR):
        display.update(tid)
    assert "Error updating progress: " in caplog.text and "completed" in caplog.text


def test_custom_description_template(PW, console):
    display = PW(console=console, description_format="<{task.description}>")
    display.start()
    display.update(display.add_task("[red]x"))
    assert row(display).description == "<[red]x>"


def test_total_none_leaves_the_row_total(rich_display):
    display = rich_display
    display.start()
    tid = display.add_task("t", total=None)
    display.update(tid, advance=3)
    assert (row(display).total, row(display).completed) == (100, 3)


def test_changes_to_the_handed_out_state_are_drawn(rich_display):
    display = rich_display
    display.start()
    tid = display.add_task("before")
    display.get_task_progress(tid)["description"] = "after"
    display.update(tid)
    assert row(display).description == "[bold]after"


def _other_table(display):
    """Moves the display row to a second live table on the same console."""
    table = Progress(TextColumn("{task.description}"), console=display.progress.console)
    display.progress, display.display_task_id = table, table.add_task("", total=100)
    return table


# Each case changes the display or a task between updates of a warmed-up display, then
# updates once more: the change must count as if nothing were remembered.
@pytest.mark.parametrize("change, call, expected", [
    (lambda d, s: s.update(total=5), dict(advance=10),
     lambda d, s, r: (s["completed"], s["percentage"], r.total) == (5, 100.0, 5)),
    (lambda d, s: s.update(completed=7), dict(advance=1),
     lambda d, s, r: (s["completed"], r.completed) == (8, 8)),
    (lambda d, s: s.update(fields={"current_loss": "9.0000"}), dict(),
     lambda d, s, r: r.fields == {"current_loss": "9.0000"}),
    (lambda d, s: s["fields"].update(current_loss=None), dict(),
     lambda d, s, r: r.fields == {"current_loss": None}),
    (lambda d, s: s.update(description="[red]later"), dict(),
     lambda d, s, r: r.description == "[bold][red]later"),
    (lambda d, s: d.tasks_state.update({"0": dict(s, total=40)}), dict(completed=20),
     lambda d, s, r: (d.tasks_state["0"]["percentage"], r.total) == (50.0, 40)),
    (lambda d, s: d.rich_formats.update(description="<{task.description}>"), dict(),
     lambda d, s, r: r.description == "<[green]Training>"),
    (lambda d, s: setattr(d, "live", False), dict(completed=9),
     lambda d, s, r: (s["completed"], r.completed) == (9, 3)),
    (lambda d, s: setattr(d, "active_task_id", None), dict(),
     lambda d, s, r: d.active_task_id == "0"),
    (lambda d, s: _other_table(d), dict(completed=6),
     lambda d, s, r: r.completed == 6 and d.progress.tasks[0].description == "[bold][green]Training"),
], ids=["total", "completed", "fields replaced", "field changed", "description", "tasks_state",
        "template", "not live", "active task", "other table"])
def test_changes_between_updates_are_seen(rich_display, change, call, expected):
    display = rich_display
    display.start()
    tid = display.add_task("[green]Training", total=10, current_loss=None)
    for step in (1, 2, 3):
        display.update(tid, completed=step, current_loss="0.5000")
    state = display.get_task_progress(tid)
    change(display, state)
    display.update(tid, **call)
    assert expected(display, display.tasks_state[tid], row(display))


def test_refresh_failure_of_a_warmed_up_display_is_logged(rich_display, caplog, monkeypatch):
    display = rich_display
    display.start()
    tid = display.add_task("t", total=10)
    for step in (1, 2):
        display.update(tid, completed=step)

    def broken(*args, **kwargs):
        raise RuntimeError("row gone")

    monkeypatch.setattr(display.progress, "update", broken)
    with caplog.at_level(logging.ERROR):
        display.update(tid, completed=3)
    assert display.tasks_state[tid]["completed"] == 3
    assert caplog.records[-1].getMessage() == "Error updating progress: row gone"
    monkeypatch.undo()


def test_refresh_reads_fields_after_a_replaced_formatter_ran(rich_display, monkeypatch):
    display = rich_display
    display.start()
    tid = display.add_task("t", total=10, current_loss=None)
    display.update(tid, completed=1, current_loss="0.1000")

    def formatter(self, state):  # runs between the row's count and its fields
        state["total"], state["fields"] = 99, {"current_loss": "0.2000"}
        return "custom"

    monkeypatch.setattr(P.ProgressWrapper, "_format_description", formatter)
    display.update(tid, completed=2)
    r = row(display)
    assert (r.description, r.total, r.fields) == ("custom", 10, {"current_loss": "0.2000"})


def test_keywords_made_at_run_time_keep_their_order(rich_display):
    display = rich_display
    tid = display.add_task("t", total=100)
    names = ["".join(["field", str(i)]) for i in range(20)]  # not interned
    display.update(tid, **{"".join(["tot", "al"]): 20, "".join(["comp", "leted"]): 50},
                   **{name: i for i, name in enumerate(names)})
    state = display.tasks_state[tid]
    assert (state["total"], state["completed"], state["percentage"]) == (20, 20, 100.0)
    assert list(state["fields"]) == names and state["fields"]["field19"] == 19


def test_attribute_stores_of_a_subclass_run_on_every_update(single, backend, console):
    stores = []

    class Recorded(P.ProgressWrapper):
        _instance = None

        def __setattr__(self, name, value):
            if name == "active_task_id":
                stores.append(value)
            super().__setattr__(name, value)

    display = single(Recorded)(console=console)
    tid = display.add_task("t")
    display.update(tid)
    display.update(tid)
    assert stores == [None, tid, tid, tid]


def test_replaced_refresh_methods_are_the_ones_called(rich_display, monkeypatch):
    display = rich_display
    display.start()
    tid = display.add_task("t", total=10)
    monkeypatch.setattr(P.ProgressWrapper, "_format_description",
                        lambda self, state: "custom " + state["description"])
    display.update(tid, advance=1)
    assert row(display).description == "custom t"
    drawn = []
    monkeypatch.setattr(display, "_update_display", drawn.append)
    display.update(tid, advance=1)
    other = display.add_task("u")
    display.remove_task(tid)
    assert drawn == [tid, other]  # the reset row is not redrawn by the real refresh
    assert (row(display).description, row(display).completed) == ("", 0)


def test_stop_failure_is_logged_and_leaves_the_display_stopped(rich_display, caplog, monkeypatch):
    rich_display.start()

    def broken():
        raise RuntimeError("terminal gone")

    monkeypatch.setattr(rich_display.progress, "stop", broken)
    with caplog.at_level(logging.ERROR):
        rich_display.stop()
    assert rich_display.live is False
    assert caplog.records[-1].getMessage() == "Error stopping progress: terminal gone"
    monkeypatch.undo()


def test_interrupts_pass_through_the_guards(rich_display, monkeypatch):
    rich_display.start()
    tid = rich_display.add_task("t")

    def interrupted(*a, **k):
        raise KeyboardInterrupt

    monkeypatch.setattr(rich_display.progress, "update", interrupted)
    with pytest.raises(KeyboardInterrupt):
        rich_display.update(tid)
    monkeypatch.setattr(rich_display.progress, "stop", interrupted)
    with pytest.raises(KeyboardInterrupt):
        rich_display.stop()
    monkeypatch.undo()


def test_refresh_when_not_live_or_unknown_draws_nothing(rich_display, caplog):
    tid = rich_display.add_task("t")
    with caplog.at_level(logging.ERROR):
        rich_display._update_display(tid)
        rich_display.start()
        rich_display._update_display("42")
    assert row(rich_display).description == "" and caplog.records == []


# --- plain-bar back end -----------------------------------------------------------------------


def test_plain_bar_appears_with_the_first_update_and_is_reused(bar_display, tqdm_out):
    display = bar_display
    tid = display.add_task("[green]Training", total=10, current_loss=None)
    display.start()
    assert display.live is True and display.tqdm_instance is None and tqdm_out.getvalue() == ""
    display.update(tid, unit="step")
    bar = display.tqdm_instance
    assert (bar.total, bar.n, bar.unit, bar.leave, bar.pos) == (10, 0, "step", True, 0)
    for step in range(1, 6):
        display.update(tid, completed=step, current_loss=f"{1 / step:.4f}")
    assert display.tqdm_instance is bar and bar.n == 5
    assert bar.desc == "Training: " and bar.postfix == "current_loss=0.2000"
    frames = tqdm_out.getvalue()
    assert frames.count("\n") == 0  # one console line, redrawn in place
    assert frames.split("\r")[-1].startswith("Training:  50%")
    assert "5/10" in frames.split("\r")[-1]


def test_plain_bar_is_replaced_when_another_task_becomes_active(bar_display, tqdm_out):
    display = bar_display
    display.start()
    train = display.add_task("[green]Training", total=10)
    display.update(train, advance=3)
    first = display.tqdm_instance
    upload = display.add_task("[green]Uploading", total=2)
    display.update(upload, advance=1)
    assert display.tqdm_instance is not first and first.disable  # closed, left on screen
    assert display.tqdm_instance.desc == "Uploading: "
    display.remove_task(upload)  # the bar stays as drawn ...
    assert display.tqdm_instance is not first
    display.update(train)  # ... until the next refresh shows Training again
    assert display.tqdm_instance.desc == "Training: " and display.tqdm_instance.n == 3
    # two closed bars left on screen, then the open one
    lines = tqdm_out.getvalue().split("\n")
    assert [ln.split("\r")[-1].split(":")[0].strip() for ln in lines] == \
        ["Training", "Uploading", "Training"]


def test_plain_bar_postfix_leaves_out_unset_fields(bar_display):
    display = bar_display
    display.start()
    tid = display.add_task("t", total=10, a=None)
    display.update(tid, b="x")
    assert display.tqdm_instance.postfix == "b=x"
    display.update(tid, b=None)
    assert display.tqdm_instance.postfix == "b=x"


def test_plain_bar_stop_closes_and_forgets_the_bar(bar_display, tqdm_out):
    display = bar_display
    display.stop()  # no bar yet: nothing to close
    display.start()
    tid = display.add_task("t", total=4)
    display.update(tid, advance=4)
    bar = display.tqdm_instance
    display.stop()
    assert display.tqdm_instance is None and display.live is False and bar.disable
    assert tqdm_out.getvalue().endswith("\n") and "4/4" in tqdm_out.getvalue()
    display.start()
    display.update(tid)
    assert display.tqdm_instance is not None and display.tqdm_instance is not bar


def test_plain_bar_description_that_is_not_text_is_logged(bar_display, caplog):
    display = bar_display
    display.start()
    tid = display.add_task("t")
    with caplog.at_level(logging.ERROR):
        display.update(tid, description=5)
    assert caplog.records[-1].getMessage() == \
        "Error updating progress: " + TYPE_ERROR.format("text", "str", "int")


# --- description formatting, markup cleaning and the loss column ------------------------------


@pytest.mark.parametrize("text, cleaned", [
    ("[green]Training", "Training"),
    ("  [bold]word[/bold]  ", "word"),
    ("Evaluating [1/3]", "Evaluating"),
    ("[bold red]Loss: {task.fields[current_loss]}", "Loss:"),
    ("{task.description}{task.percentage}{task.completed}{task.total}", ""),
    ("a [] b [open", "a  b [open"),
    ("[multi\nline] kept", "kept"),
    ("x [a[b] y", "x  y"),
    ("", ""),
    ("   ", ""),
    ("{task.fields[current_loss]}", ""),
    ("naïve [i]ü[/i] ✓", "naïve ü ✓"),
])
def test_markup_cleaning(text, cleaned):
    assert P.ProgressWrapper._clean_rich_markup(text) == cleaned


@pytest.mark.parametrize("value, given", [(None, "NoneType"), (3, "int")])
def test_markup_cleaning_takes_text_only(value, given):
    with pytest.raises(TypeError, match=r"Argument 'text' has incorrect type \(expected str, got "
                       + given):
        P.ProgressWrapper._clean_rich_markup(value)


@pytest.mark.parametrize("backend, expected",
                         [("rich", "[bold][green]Uploading"), ("tqdm", "Uploading")],
                         indirect=["backend"])
def test_description_for_the_display(PW, console, expected):
    display = PW(console=console)
    assert display._format_description({"description": "[green]Uploading"}) == expected


class FakeTask:
    def __init__(self, **fields):
        self.fields = fields
        self.description = "d"


@pytest.mark.parametrize("template, fields, expected", [
    (None, {}, ""),
    (None, {"current_loss": None}, ""),
    (None, {"current_loss": "0.1234"}, "[bold red]Loss: 0.1234"),
    ("{task.fields[current_loss]}", {"current_loss": 0.5}, "0.5"),
    ("{task.description}={task.fields[current_loss]}", {"current_loss": 1}, "d=1"),
])
def test_loss_column_render(template, fields, expected):
    column = P.CustomLossColumn() if template is None else P.CustomLossColumn(template)
    assert isinstance(column, TextColumn)
    assert column.render(FakeTask(**fields)) == expected


def test_loss_column_keeps_its_template_on_the_text_column():
    column = P.CustomLossColumn()
    assert column.text_format == "[bold red]Loss: {task.fields[current_loss]}"
    assert column.markup is True and column.justify == "left"
    with pytest.raises(TypeError, match="Argument 'text_format' has incorrect type"):
        P.CustomLossColumn(None)


def test_loss_column_inside_a_live_table(console):
    progress = Progress(TextColumn("{task.description}"), P.CustomLossColumn(), console=console)
    progress.add_task("with", current_loss="0.0420")
    progress.add_task("without")
    console.print(progress.make_tasks_table(progress.tasks))
    lines = console.file.getvalue().splitlines()
    assert lines[0].split() == ["with", "Loss:", "0.0420"] and lines[1].split() == ["without"]
