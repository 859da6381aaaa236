// A simpler console progress display with one element per task: one tqdm
// bar per task, or one row of a rich live table per task. Whatever the back
// ends raise reaches the caller.
#include "display.hpp"

namespace py = pybind11;
using namespace zf;
using namespace zf::display;

namespace {

py::object clean(py::handle self, py::handle text) {
    return call_method(self, ZF_NAME("_clean_rich_markup"), text);
}

// The names tqdm's constructor accepts as keywords: its named parameters
// after the bar itself (not *args / **kwargs).
py::object bar_keywords(const Call &c) {
    // Looks up tqdm through the module's imports on every add_task call, so the accepted names
    // follow whichever tqdm is installed.
    py::object init = get_attr(c.lookup("tqdm"), ZF_NAME("__init__"));
    py::object params = py::module_::import("inspect").attr("signature")(init).attr("parameters");
    py::object Parameter = py::module_::import("inspect").attr("Parameter");
    py::object by_position = Parameter.attr("POSITIONAL_OR_KEYWORD");
    py::object by_keyword = Parameter.attr("KEYWORD_ONLY");
    py::set names;
    bool first = true;
    // Parameters come in declaration order, so the first one skipped is the bar's own self.
    for (py::handle p : params.attr("values")()) {
        if (first) { // the bar itself
            first = false;
            continue;
        }
        py::object kind = p.attr("kind");
        // Positional-only, *args and **kwargs kinds are left out, so a **kwargs on tqdm does not
        // make every key count as accepted.
        if (kind.equal(by_position) || kind.equal(by_keyword)) names.add(p.attr("name"));
    }
    return names;
}

// The live table's task with the given id, or a null object.
py::object table_task(py::handle table, py::handle task_id) {
    // A linear scan that compares ids by value; the id given is the table's own task id stored in
    // the task map, not its text key.
    for (py::handle task : get_attr(table, ZF_NAME("tasks"))) {
        if (get_attr(task, ZF_NAME("id")).equal(task_id)) return py::reinterpret_borrow<py::object>(task);
    }
    return py::object();
}

// One record shape for both back ends; the demo reads its three keys by name.
py::object progress_record(py::handle completed, py::handle total, py::handle percentage) {
    py::dict record;
    record["completed"] = completed;
    record["total"] = total;
    record["percentage"] = percentage;
    return record;
}

// The display's state, made once by the first construction.
void set_up(Call &c, py::handle self, bool plain) {
    // Maps each text id to its tqdm bar, or to the live table's task id.
    set_attr(self, ZF_NAME("tasks"), py::dict());
    // Only plain bars number their own ids; table ids come from the table.
    if (plain) set_attr(self, ZF_NAME("_task_count"), py::int_(0));
    // False until start; stop sets it back, and start reads it so a table is started only once.
    set_attr(self, ZF_NAME("live"), Py_False);
    using P = SetUpParams;
    // Without plain bars, progress holds the live table; with them it is None, so every method
    // checks plain_bars before touching it.
    py::object table =
        plain ? py::none()
              : make_live_table(c, c[P::at<"progress_args">], c[P::at<"console">],
                                py::reinterpret_borrow<py::dict>(c[P::at<"progress_kwargs">]));
    set_attr(self, ZF_NAME("progress"), table);
}

// Read on every call from the instance, as set_up does not write use_tqdm; each method branches on
// it.
bool plain_bars(py::handle self) { return truthy(get_attr(self, ZF_NAME("use_tqdm"))); }

py::object start(Call &c) {
    py::handle self = c[0];
    // Plain bars need no start, so only a table that is not live yet is started.
    if (!plain_bars(self) && !truthy(get_attr(self, ZF_NAME("live"))))
        call_method(get_attr(self, ZF_NAME("progress")), ZF_NAME("start"));
    set_attr(self, ZF_NAME("live"), Py_True);
    return py::none();
}

// stop: plain bars are closed (an object without close() is passed over)
// but stay in the task map.
py::object stop(Call &c) {
    py::handle self = c[0];
    if (plain_bars(self)) {
        py::object bars = call_method(get_attr(self, ZF_NAME("tasks")), ZF_NAME("values"));
        for (py::handle bar : bars) {
            // A plain getattr: an ordinary error (a missing close) skips that bar, while anything
            // outside Exception, such as KeyboardInterrupt, is raised again.
            PyObject *close = PyObject_GetAttr(bar.ptr(), ZF_NAME("close"));
            if (!close) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
                PyErr_Clear();
                continue;
            }
            // Takes over the new reference that PyObject_GetAttr returned.
            call(py::reinterpret_steal<py::object>(close));
        }
    } else {
        // The table is stopped whether or not start ran.
        call_method(get_attr(self, ZF_NAME("progress")), ZF_NAME("stop"));
    }
    set_attr(self, ZF_NAME("live"), Py_False);
    return py::none();
}

py::object clean_rich_markup(Call &c) {
    // Placeholders go first, then bracketed runs, and the surrounding whitespace is stripped last.
    return strip(drop_bracket_runs(drop_placeholders(c[0]), true));
}

// add_task: a new bar (given the extra keywords its constructor takes) or a
// new table row (given all of them); returns the task's id.
using AddTaskParams = Params<"self", "description", "total", "kwargs">;

py::object add_task(Call &c) {
    using P = AddTaskParams;
    py::handle self = c[P::at<"self">], description = c[P::at<"description">],
               total = c[P::at<"total">], kwargs = c[P::at<"kwargs">];
    py::object tasks = get_attr(self, ZF_NAME("tasks"));
    if (plain_bars(self)) {
        py::object desc = clean(self, description);
        // Keywords tqdm does not name, such as current_loss, are dropped without error.
        py::object accepted = bar_keywords(c);
        Keywords kw{{ZF_NAME("total"), total}, {ZF_NAME("desc"), desc}};
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            if (contains(accepted, key)) kw.emplace_back(key, value);
        }
        py::object bar = call_kw(c.lookup("tqdm"), {}, kw);
        py::object count = get_attr(self, ZF_NAME("_task_count"));
        // Ids are the counter's decimal text: the first task is "0", the second "1"; the counter
        // only grows, so a removed id is not given out again.
        py::object task_id = py::str(count);
        set_attr(self, ZF_NAME("_task_count"), count + py::int_(1));
        set_item(tasks, task_id, bar);
        return task_id;
    }
    Held keep;
    Keywords kw{{ZF_NAME("total"), total}};
    append_items(kw, kwargs, keep);
    // On the table path every keyword reaches the table's add_task, current_loss included, so a
    // column can read it from the task.
    py::object row = call_kw(get_attr(get_attr(self, ZF_NAME("progress")), ZF_NAME("add_task")),
                             {description}, kw);
    // The key is the text form of the table's id, while the stored entry keeps the id itself for
    // the table calls in update, remove_task and get_task_progress.
    py::object task_id = py::str(row);
    set_item(tasks, task_id, row);
    return task_id;
}

// update: on a bar, advance, set the count, describe or show the loss; on a
// table row, the row's own update with every keyword. An unknown id is
// ignored.
using UpdateParams = Params<"self", "task_id", "advance", "kwargs">;

py::object update(Call &c) {
    using P = UpdateParams;
    py::handle self = c[P::at<"self">], task_id = c[P::at<"task_id">],
               advance = c[P::at<"advance">], kwargs = c[P::at<"kwargs">];
    py::object tasks = get_attr(self, ZF_NAME("tasks"));
    // An id never added, or already removed, is ignored.
    if (!contains(tasks, task_id)) return py::none();
    py::object entry = item(tasks, task_id);
    if (plain_bars(self)) {
        // Applied before completed, so a call with both ends at completed: n=3, advance=2,
        // completed=10 leaves n at 10.
        if (!advance.is_none()) call_method(entry, ZF_NAME("update"), advance);
        auto given = [&](const char *name) -> py::handle {
            // A borrowed value or null; a null handle skips its branch, and keys other than these
            // three are ignored.
            return PyDict_GetItemString(kwargs.ptr(), name);
        };
        if (py::handle v = given("completed")) {
            // Setting n does not redraw the bar by itself, hence the refresh.
            set_attr(entry, ZF_NAME("n"), v);
            call_method(entry, ZF_NAME("refresh"));
        }
        if (py::handle v = given("description"))
            call_method(entry, ZF_NAME("set_description"), clean(self, v));
        if (py::handle v = given("current_loss"))
            call_kw(get_attr(entry, ZF_NAME("set_postfix")), {}, {{ZF_NAME("loss"), v}});
        return py::none();
    }
    Held keep;
    Keywords kw;
    // Passed only when given, so the table's own default applies otherwise.
    if (!advance.is_none()) kw.emplace_back(ZF_NAME("advance"), advance);
    append_items(kw, kwargs, keep);
    call_kw(get_attr(get_attr(self, ZF_NAME("progress")), ZF_NAME("update")), {entry}, kw);
    return py::none();
}

py::object remove_task(Call &c) {
    py::handle self = c[0];
    py::object tasks = get_attr(self, ZF_NAME("tasks"));
    // Unknown ids are ignored, as in update.
    if (!contains(tasks, c[1])) return py::none();
    // Popped before the bar is closed or the row removed, so the id leaves the map even when that
    // call raises.
    py::object entry = call_method(tasks, ZF_NAME("pop"), c[1]);
    if (plain_bars(self))
        call_method(entry, ZF_NAME("close"));
    else
        call_method(get_attr(self, ZF_NAME("progress")), ZF_NAME("remove_task"), entry);
    return py::none();
}

py::object get_task_progress(Call &c) {
    py::handle self = c[0];
    py::object tasks = get_attr(self, ZF_NAME("tasks"));
    if (!contains(tasks, c[1])) return py::none();
    py::object entry = item(tasks, c[1]);
    if (plain_bars(self)) {
        py::object n = get_attr(entry, ZF_NAME("n"));
        py::object total = get_attr(entry, ZF_NAME("total"));
        py::object percentage = py::int_(0);
        // Counts 5 of 20 give 5/20*100 = 25.0; a total of 0 or None leaves 0 and avoids dividing
        // by zero.
        if (truthy(total)) percentage = steal(PyNumber_TrueDivide(n.ptr(), total.ptr())) * py::int_(100);
        return progress_record(n, total, percentage);
    }
    py::object task = table_task(get_attr(self, ZF_NAME("progress")), entry);
    if (!task) return py::none(); // removed from the table behind our back
    return progress_record(get_attr(task, ZF_NAME("completed")), get_attr(task, ZF_NAME("total")),
                           get_attr(task, ZF_NAME("percentage")));
}

// The module run as the main program: a short tour with a training task and
// its loss and an evaluation task, each on its own bar or row, then the
// final counts.
void demo(Module &m) {
    py::object time = py::module_::import("time");
    py::object wrapper_cls = m.get("ProgressWrapper");
    py::object rp = py::module_::import("rich.progress");
    // Placeholder and bracketed text in the column spec is left as written; only task descriptions
    // pass through _clean_rich_markup.
    py::object display = wrapper_cls(
        rp.attr("TextColumn")("[progress.description]{task.description}"), rp.attr("BarColumn")(),
        rp.attr("TaskProgressColumn")(), m.get("CustomLossColumn")());
    display.attr("start")();
    // current_loss given at creation reaches a table row as a field; a plain bar drops it.
    py::object train = display.attr("add_task")("[green]Training", py::arg("total") = 20,
                                                py::arg("current_loss") = py::none());
    py::object eval = display.attr("add_task")("[yellow]Evaluating", py::arg("total") = 5);
    double loss = 2.0;
    // The loss shrinks by 0.9 each step, 1.8 after step 1; evaluation advances on steps 4, 8, 12,
    // 16 and 20, which fills its total of 5.
    for (int step = 1; step <= 20; ++step) {
        loss *= 0.9;
        display.attr("update")(train, py::arg("advance") = 1,
                               py::arg("current_loss") = py::str("{:.4f}").format(loss));
        if (step % 4 == 0) display.attr("update")(eval, py::arg("advance") = 1);
        time.attr("sleep")(0.02);
    }
    display.attr("stop")();
    py::object print = m.get("print");
    // Runs after stop: plain bars stay in the task map once closed, so both records are still
    // found.
    for (py::handle id : {train, eval}) {
        py::object rec = display.attr("get_task_progress")(id);
        print(py::str("task {}: {} of {} ({:.0f}%)")
                  .format(id, rec["completed"], rec["total"], rec["percentage"]));
    }
}

} // namespace

ZF_MODULE(m) {
    m.import("os");
    m.from("rich.console", {"Console"});
    m.from("rich.progress", {"Progress", "TextColumn"});
    m.from("tqdm", {"tqdm"});

    ClassDef cls(m, "ProgressWrapper", py::tuple(),
                 "Console progress display with one tqdm bar or one live-table row per task.");
    // set_up is handed over to add_singleton, which builds the display's state on the first
    // construction.
    add_singleton(cls, set_up);
    cls.method({.name = "start", .args = {arg("self")}, .returns = "None",
                .doc = "Start showing the tasks."},
               start);
    cls.method({.name = "stop", .args = {arg("self")}, .returns = "None",
                .doc = "Stop showing the tasks; plain bars are closed but stay in the task map."},
               stop);
    cls.static_method({.name = "_clean_rich_markup",
                       .args = {arg("text").k(Kind::Str)},
                       .returns = "str",
                       .doc = "The text without display placeholders and bracketed markup tags."},
                      clean_rich_markup);
    // total defaults to 100.0 when not given.
    cls.method(AddTaskParams::check(
                   {.name = "add_task",
                    .args = {arg("self"), arg("description").k(Kind::Str),
                             arg("total").k(Kind::Float).opt().d(100.0), varkw("kwargs")},
                    .returns = "str",
                    .doc = "Add a task with its own bar or row; returns its id."}),
               add_task);
    // advance defaults to None, which update reads as "no advance".
    cls.method(UpdateParams::check(
                   {.name = "update",
                    .args = {arg("self"), arg("task_id").k(Kind::Str),
                             arg("advance").k(Kind::Float).opt().dnone(), varkw("kwargs")},
                    .returns = "None",
                    .doc = "Advance, set or describe a task; current_loss shows as the loss."}),
               update);
    cls.method({.name = "remove_task",
                .args = {arg("self"), arg("task_id").k(Kind::Str)},
                .returns = "None",
                .doc = "Remove a task and its bar or row; other tasks stay as they are."},
               remove_task);
    cls.method({.name = "get_task_progress",
                .args = {arg("self"), arg("task_id").k(Kind::Str)},
                .returns = "Optional[Dict[str, Any]]",
                .doc = "The task's completed count, total and percentage, or None for an unknown id."},
               get_task_progress);
    cls.finish();
    // Defines the CustomLossColumn that the demo hands to the table.
    define_loss_column(m);
    if (m.is_main()) demo(m);
}
