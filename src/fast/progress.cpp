// The process-wide console progress display: any number of tasks, one of
// them (the active task) drawn on a single row of a rich live table, or on a
// single tqdm bar when USE_TQDM asks for plain bars.
#include "display.hpp"

#include <memory>

namespace py = pybind11;
using namespace zf;
using namespace zf::display;

namespace {

constexpr const char *DESCRIPTION_TEMPLATE = "[bold]{task.description}";

// The error-level line on the root logger, with the exception's text.
void log_failure(const Call &c, const char *prefix, py::error_already_set &e) {
    py::str message = py::str(prefix) + py::str(e.value());
    c.lookup("logging").attr("error")(message);
}

// min(total, value) as the display counts: the total when it is smaller than
// the value, else the value. A task without a total (None) counts unlimited.
py::object capped(py::handle total, py::handle value) {
    if (total.is_none()) return py::reinterpret_borrow<py::object>(value);
    int smaller = PyObject_RichCompareBool(total.ptr(), value.ptr(), Py_LT);
    if (smaller < 0) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(smaller ? total : value);
}

// The most recently added key of the task map.
py::object last_key(py::handle tasks_state) {
    if (PyDict_CheckExact(tasks_state.ptr())) {
        PyObject *key = nullptr, *value, *last = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(tasks_state.ptr(), &pos, &key, &value)) last = key;
        return py::reinterpret_borrow<py::object>(last);
    }
    py::object rev = py::module_::import("builtins").attr("reversed")(tasks_state);
    return py::reinterpret_steal<py::object>(PyIter_Next(rev.ptr()));
}

// The bar's description as it was given: tqdm appends ": " to a non-empty
// text passed to set_description.
py::object bar_description(py::handle bar) {
    PyObject *d = PyObject_GetAttr(bar.ptr(), ZF_NAME("desc"));
    if (!d) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::str("");
    }
    py::object desc = py::reinterpret_steal<py::object>(d);
    if (!truthy(desc)) return py::str("");
    if (PyUnicode_Check(desc.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(desc.ptr());
        int ends = PyUnicode_Tailmatch(desc.ptr(), py::str(": ").ptr(), 0, n, 1);
        if (ends < 0) throw py::error_already_set();
        if (ends) {
            PyObject *cut = PyUnicode_Substring(desc.ptr(), 0, n - 2);
            if (!cut) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(cut);
        }
    }
    return desc;
}

// completed / total * 100 when the total is true, else the integer 0.
py::object percent_of(py::handle completed, py::handle total) {
    if (!truthy(total)) return py::int_(0);
    // Small integers divide exactly as the interpreter divides them.
    constexpr long long exact = 1LL << 53;
    if (PyLong_CheckExact(completed.ptr()) && PyLong_CheckExact(total.ptr())) {
        int o1 = 0, o2 = 0;
        long long c = PyLong_AsLongLongAndOverflow(completed.ptr(), &o1);
        long long t = PyLong_AsLongLongAndOverflow(total.ptr(), &o2);
        if (!o1 && !o2 && c > -exact && c < exact && t > -exact && t < exact)
            return py::float_(static_cast<double>(c) / static_cast<double>(t) * 100.0);
    }
    py::object ratio = py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide(completed.ptr(), total.ptr()));
    if (!ratio) throw py::error_already_set();
    return ratio * py::int_(100);
}

bool differ(py::handle a, py::handle b) {
    int ne = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (ne < 0) throw py::error_already_set();
    return ne == 1;
}

// Per-module objects of the refresh path.
struct Shared {
    py::object task_type; // the class handed to description templates
    py::object row_names; // keyword names of the last row update, reused while the same
};
using SharedRef = std::shared_ptr<Shared>;

// tasks_state[task_id] when the task is there, else a null object.
py::object task_state(py::handle tasks, py::handle task_id) {
    if (PyDict_CheckExact(tasks.ptr())) {
        PyObject *v = PyDict_GetItemWithError(tasks.ptr(), task_id.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(v);
    }
    if (!contains(tasks, task_id)) return py::object();
    return item(tasks, task_id);
}

bool flag(py::handle self, PyObject *name) { return truthy(get_attr(self, name)); }

// ---- refresh ----

// The plain-bar refresh: the bar shows the task's count, total, description
// and set fields, drawn once.
void draw_bar(py::handle self, py::handle state) {
    call_method(self, ZF_NAME("_recreate_tqdm_if_needed"), state);
    set_attr(get_attr(self, ZF_NAME("tqdm_instance")), ZF_NAME("n"), item(state, ZF_NAME("completed")));
    set_attr(get_attr(self, ZF_NAME("tqdm_instance")), ZF_NAME("total"), item(state, ZF_NAME("total")));
    py::object bar = get_attr(self, ZF_NAME("tqdm_instance"));
    py::object desc = call_method(self, ZF_NAME("_format_description"), state);
    // Each setter would redraw by itself; the single refresh below draws once.
    call_method_kw(bar, ZF_NAME("set_description"), {desc}, {{ZF_NAME("refresh"), Py_False}});
    py::object fields = item(state, ZF_NAME("fields"));
    Held keep;
    Keywords all, shown;
    append_items(all, fields, keep);
    bool names_refresh = false;
    for (auto &kv : all) {
        if (kv.second.is_none()) continue;
        shown.push_back(kv);
        if (PyUnicode_Check(kv.first.ptr()) &&
            PyUnicode_CompareWithASCIIString(kv.first.ptr(), "refresh") == 0)
            names_refresh = true;
    }
    if (!shown.empty()) {
        if (!names_refresh) shown.emplace_back(ZF_NAME("refresh"), Py_False);
        call_method_kw(get_attr(self, ZF_NAME("tqdm_instance")), ZF_NAME("set_postfix"), {}, shown);
    }
    call_method(get_attr(self, ZF_NAME("tqdm_instance")), ZF_NAME("refresh"));
}

// The live-table refresh: one update of the display row with all the task's
// values (count and total read before the description is formatted, the
// fields after).
void draw_row(Shared &shared, py::handle self, py::handle state) {
    py::object table = get_attr(self, ZF_NAME("progress"));
    py::object row = get_attr(self, ZF_NAME("display_task_id"));
    py::object completed = item(state, ZF_NAME("completed"));
    py::object total = item(state, ZF_NAME("total"));
    py::object desc = call_method(self, ZF_NAME("_format_description"), state);
    py::object fields = item(state, ZF_NAME("fields"));
    call_method_items(table, ZF_NAME("update"), row,
                      {{ZF_NAME("completed"), completed},
                       {ZF_NAME("total"), total},
                       {ZF_NAME("description"), desc}},
                      fields, shared.row_names);
}

// _update_display: draws the task on the display row or bar while the
// display is live; drawing failures are logged, not raised.
py::object update_display(Call &c, Shared &shared) {
    py::handle self = c[0], task_id = c[1];
    if (!flag(self, ZF_NAME("live"))) return py::none();
    py::object state = task_state(get_attr(self, ZF_NAME("tasks_state")), task_id);
    if (!state) return py::none();
    try {
        if (flag(self, ZF_NAME("use_tqdm")))
            draw_bar(self, state);
        else
            draw_row(shared, self, state);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_failure(c, "Error updating progress: ", e);
    }
    return py::none();
}

// _format_description: the plain bar's description is the text without
// markup; the live table's is the "description" template formatted with the
// task. The default template is "[bold]" + the text.
py::object format_description(Call &c, Shared &shared) {
    py::handle self = c[0], state = c[1];
    py::object desc = item(state, ZF_NAME("description"));
    if (flag(self, ZF_NAME("use_tqdm"))) return call_method(self, ZF_NAME("_clean_rich_markup"), desc);
    py::object tmpl = item(get_attr(self, ZF_NAME("rich_formats")), ZF_NAME("description"));
    if (PyUnicode_CheckExact(desc.ptr()) && PyUnicode_CheckExact(tmpl.ptr()) &&
        PyUnicode_CompareWithASCIIString(tmpl.ptr(), DESCRIPTION_TEMPLATE) == 0)
        return steal(PyUnicode_Concat(ZF_NAME("[bold]"), desc.ptr()));
    py::object task = shared.task_type();
    set_attr(task, ZF_NAME("description"), desc);
    return call_kw(get_attr(tmpl, ZF_NAME("format")), {}, {{ZF_NAME("task"), task}});
}

// _recreate_tqdm_if_needed: a new bar when there is none or the total or
// the cleaned description changed; the old one is closed.
py::object recreate_bar(Call &c) {
    py::handle self = c[0], state = c[1];
    py::object cleaned =
        call_method(self, ZF_NAME("_clean_rich_markup"), item(state, ZF_NAME("description")));
    py::object total = item(state, ZF_NAME("total"));
    py::object bar = get_attr(self, ZF_NAME("tqdm_instance"));
    if (!bar.is_none() && !differ(get_attr(bar, ZF_NAME("total")), total) &&
        !differ(bar_description(bar), cleaned))
        return py::none();
    if (!bar.is_none()) call_method(bar, ZF_NAME("close"));
    py::object unit = contains(state, ZF_NAME("unit")) ? item(state, ZF_NAME("unit")) : py::str("");
    py::object fresh = call_kw(c.lookup("tqdm"), {},
                               {{ZF_NAME("total"), total},
                                {ZF_NAME("desc"), cleaned},
                                {ZF_NAME("unit"), unit},
                                {ZF_NAME("position"), py::int_(0)},
                                {ZF_NAME("leave"), Py_True}});
    set_attr(self, ZF_NAME("tqdm_instance"), fresh);
    return py::none();
}

// self._update_display(task_id)
void redraw(py::handle self, py::handle task_id) {
    call_method(self, ZF_NAME("_update_display"), task_id);
}

// ---- tasks ----

// The display's state, made once by the first construction.
void set_up(Call &c, py::handle self, bool plain) {
    set_attr(self, ZF_NAME("tasks_state"), py::dict());
    set_attr(self, ZF_NAME("active_task_id"), Py_None);
    set_attr(self, ZF_NAME("display_task_id"), Py_None);
    set_attr(self, ZF_NAME("live"), Py_False);
    set_attr(self, ZF_NAME("tqdm_instance"), Py_None);
    set_attr(self, ZF_NAME("known_fields"), py::set());
    set_attr(self, ZF_NAME("_task_count"), py::int_(0));

    using P = SetUpParams;
    py::dict options = py::reinterpret_borrow<py::dict>(c[P::at<"progress_kwargs">]);
    py::dict formats;
    set_item(formats, ZF_NAME("description"),
             options.attr("pop")("description_format", DESCRIPTION_TEMPLATE));
    set_item(formats, ZF_NAME("percentage"),
             options.attr("pop")("percentage_format", "[progress.percentage]{task.percentage:>3.0f}%"));
    set_item(formats, ZF_NAME("loss"),
             options.attr("pop")("loss_format", "[bold red]Loss: {task.fields[current_loss]}"));
    set_attr(self, ZF_NAME("rich_formats"), formats);
    if (!plain) {
        set_attr(self, ZF_NAME("progress"),
                 make_live_table(c, c[P::at<"progress_args">], c[P::at<"console">], options));
    }
}

// add_task: a new task with every known field (None where not given); it
// becomes the active task when there is none.
using AddTaskParams = Params<"self", "description", "total", "kwargs">;

py::object add_task(Call &c) {
    using P = AddTaskParams;
    py::handle self = c[P::at<"self">], kwargs = c[P::at<"kwargs">];
    py::object count = get_attr(self, ZF_NAME("_task_count"));
    py::object task_id = py::str(count);
    set_attr(self, ZF_NAME("_task_count"), count + py::int_(1));

    py::object known = get_attr(self, ZF_NAME("known_fields"));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
        if (PySet_CheckExact(known.ptr())) {
            if (PySet_Add(known.ptr(), key) < 0) throw py::error_already_set();
        } else {
            call_method(known, ZF_NAME("add"), key);
        }
    }
    py::dict fields;
    for (py::handle name : known) fields[name] = py::none();
    if (PyDict_Update(fields.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();

    py::dict state;
    py::object zero = py::int_(0);
    set_item(state, ZF_NAME("description"), c[P::at<"description">]);
    set_item(state, ZF_NAME("total"), c[P::at<"total">]);
    set_item(state, ZF_NAME("completed"), zero);
    set_item(state, ZF_NAME("fields"), fields);
    set_item(state, ZF_NAME("percentage"), zero);
    set_item(get_attr(self, ZF_NAME("tasks_state")), task_id, state);

    if (get_attr(self, ZF_NAME("active_task_id")).is_none()) {
        set_attr(self, ZF_NAME("active_task_id"), task_id);
        if (!get_attr(self, ZF_NAME("display_task_id")).is_none()) redraw(self, task_id);
    }
    return task_id;
}

// One field set by an update: a name no task had yet is added, as None, to
// the fields of every task.
void set_field(py::handle self, py::handle tasks, py::handle state, PyObject *key, PyObject *value) {
    py::object known = get_attr(self, ZF_NAME("known_fields"));
    if (!contains(known, key)) {
        call_method(known, ZF_NAME("add"), key);
        py::object all = call_method(tasks, ZF_NAME("values"));
        for (py::handle other : all) {
            py::object other_fields = item(other, ZF_NAME("fields"));
            if (!contains(other_fields, key)) set_item(other_fields, key, Py_None);
        }
    }
    set_item(item(state, ZF_NAME("fields")), key, value);
}

// update: advances or sets the task's count (never beyond its total), sets
// its description, total, unit and fields, makes it the active task and
// redraws it. An unknown task id is ignored.
using UpdateParams = Params<"self", "task_id", "advance", "kwargs">;

py::object update(Call &c) {
    using P = UpdateParams;
    py::handle self = c[P::at<"self">], task_id = c[P::at<"task_id">], advance = c[P::at<"advance">];
    py::object tasks = get_attr(self, ZF_NAME("tasks_state"));
    py::object state = task_state(tasks, task_id);
    if (!state) return py::none();

    if (!advance.is_none()) {
        py::object sum = steal(PyNumber_Add(item(state, ZF_NAME("completed")).ptr(), advance.ptr()));
        set_item(state, ZF_NAME("completed"), capped(item(state, ZF_NAME("total")), sum));
    }
    c.each_keyword(P::at<"kwargs">, [&](PyObject *key, PyObject *value) {
        if (same_name(key, ZF_NAME("completed")))
            set_item(state, ZF_NAME("completed"), capped(item(state, ZF_NAME("total")), value));
        else if (same_name(key, ZF_NAME("description")) || same_name(key, ZF_NAME("total")) ||
                 same_name(key, ZF_NAME("unit")))
            set_item(state, key, value);
        else
            set_field(self, tasks, state, key, value);
    });
    set_item(state, ZF_NAME("percentage"),
             percent_of(item(state, ZF_NAME("completed")), item(state, ZF_NAME("total"))));
    set_attr(self, ZF_NAME("active_task_id"), task_id);
    redraw(self, task_id);
    return py::none();
}

// remove_task: drops the task; when it was the active one the display row is
// reset and the most recently added remaining task becomes active.
py::object remove_task(Call &c) {
    py::handle self = c[0], task_id = c[1];
    py::object tasks = get_attr(self, ZF_NAME("tasks_state"));
    if (!contains(tasks, task_id)) return py::none();
    py::object active = get_attr(self, ZF_NAME("active_task_id"));
    if (compare(task_id, active, Py_EQ)) {
        set_attr(self, ZF_NAME("active_task_id"), Py_None);
        py::object row = get_attr(self, ZF_NAME("display_task_id"));
        if (!flag(self, ZF_NAME("use_tqdm")) && !row.is_none()) {
            call_method_kw(get_attr(self, ZF_NAME("progress")), ZF_NAME("update"), {row},
                           {{ZF_NAME("completed"), py::int_(0)},
                            {ZF_NAME("total"), py::int_(100)},
                            {ZF_NAME("description"), py::str("")}});
        }
    }
    if (PyObject_DelItem(tasks.ptr(), task_id.ptr()) < 0) throw py::error_already_set();
    if (truthy(tasks) && get_attr(self, ZF_NAME("active_task_id")).is_none()) {
        py::object next = last_key(tasks);
        if (!next) throw py::error_already_set();
        set_attr(self, ZF_NAME("active_task_id"), next);
        redraw(self, next);
    }
    return py::none();
}

py::object get_task_progress(Call &c) {
    py::object state = task_state(get_attr(c[0], ZF_NAME("tasks_state")), c[1]);
    return state ? state : py::none();
}

py::object start(Call &c) {
    py::handle self = c[0];
    if (!flag(self, ZF_NAME("use_tqdm")) && !flag(self, ZF_NAME("live"))) {
        py::object table = get_attr(self, ZF_NAME("progress"));
        call_method(table, ZF_NAME("start"));
        py::object row = call_method_kw(table, ZF_NAME("add_task"), {py::str("")},
                                        {{ZF_NAME("total"), py::int_(100)},
                                         {ZF_NAME("visible"), Py_True}});
        set_attr(self, ZF_NAME("display_task_id"), row);
    }
    set_attr(self, ZF_NAME("live"), Py_True);
    return py::none();
}

// stop: a failure to stop the back end is logged; the display counts as
// stopped either way.
py::object stop(Call &c) {
    py::handle self = c[0];
    try {
        if (!flag(self, ZF_NAME("use_tqdm"))) {
            call_method(get_attr(self, ZF_NAME("progress")), ZF_NAME("stop"));
        } else {
            py::object bar = py::getattr(self, "tqdm_instance", py::none());
            if (!bar.is_none()) {
                call_method(bar, ZF_NAME("close"));
                set_attr(self, ZF_NAME("tqdm_instance"), Py_None);
            }
        }
        set_attr(self, ZF_NAME("live"), Py_False);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_failure(c, "Error stopping progress: ", e);
        set_attr(self, ZF_NAME("live"), Py_False);
    }
    return py::none();
}

py::object clean_rich_markup(Call &c) {
    if (PyUnicode_GET_LENGTH(c[0].ptr()) == 0) return py::str("");
    return strip(drop_bracket_runs(drop_placeholders(c[0]), false));
}

// The object handed to description templates: only `description`.
py::object make_task_type(Module &m) {
    return py::module_::import("builtins").attr("type")(
        "Task", py::tuple(),
        py::dict(py::arg("__slots__") = py::make_tuple("description"),
                 py::arg("__module__") = m.ns()["__name__"]));
}

} // namespace

ZF_MODULE(m) {
    m.import("os");
    m.import("logging");
    m.from("rich.console", {"Console"});
    m.from("rich.progress", {"Progress", "TextColumn"});
    m.from("tqdm", {"tqdm"});

    auto shared = std::make_shared<Shared>();
    shared->task_type = make_task_type(m);
    auto with_shared = [shared](py::object (*f)(Call &, Shared &)) {
        return [shared, f](Call &c) { return f(c, *shared); };
    };
    auto task_id = [] { return arg("task_id").k(Kind::Str); };
    auto task_state = [] { return arg("task_state").k(Kind::Dict).ann("Dict[str, Any]"); };

    ClassDef cls(m, "ProgressWrapper", py::tuple(),
                 "A wrapper class that implements Rich Progress API but can fall back to tqdm.\n"
                 "Maintains multiple task states and handles attribute switching correctly.\n"
                 "Automatically discovers and manages additional fields across all tasks.");
    add_singleton(cls, set_up);
    cls.method(AddTaskParams::check(
                   {.name = "add_task",
                    .args = {arg("self"), arg("description").k(Kind::Str),
                             arg("total").k(Kind::Int).opt().d(100), varkw("kwargs")},
                    .returns = "str",
                    .doc = "Add a new task with the given description and total steps.\n"
                           "Automatically handles all fields across tasks."}),
               add_task);
    cls.method(UpdateParams::check(
                   {.name = "update",
                    .args = {arg("self"), task_id(), arg("advance").k(Kind::Int).opt().dnone(),
                             varkw("kwargs").borrowed()},
                    .returns = "None",
                    .doc = "Update task state with improved attribute handling.\n"
                           "Automatically discovers and manages new fields across all tasks."}),
               update);
    cls.method({.name = "remove_task",
                .args = {arg("self"), task_id()},
                .returns = "None",
                .doc = "Remove a task's state and clear the display if it was active."},
               remove_task);
    cls.method({.name = "get_task_progress",
                .args = {arg("self"), task_id()},
                .returns = "Optional[Dict[str, Any]]",
                .doc = "Get the current progress state of a task."},
               get_task_progress);
    cls.method({.name = "start", .args = {arg("self")}, .returns = "None",
                .doc = "Start the progress tracking."},
               start);
    cls.method({.name = "stop", .args = {arg("self")}, .returns = "None",
                .doc = "Stop the progress tracking."},
               stop);
    cls.method({.name = "_update_display",
                .args = {arg("self"), task_id()},
                .returns = "None",
                .doc = "Update progress display with improved attribute handling."},
               with_shared(update_display));
    cls.method({.name = "_recreate_tqdm_if_needed",
                .args = {arg("self"), task_state()},
                .returns = "None",
                .doc = "Recreate tqdm instance if significant attributes have changed."},
               recreate_bar);
    cls.method({.name = "_format_description",
                .args = {arg("self"), task_state()},
                .returns = "str",
                .doc = "Format the description string based on the current progress mode."},
               with_shared(format_description));
    cls.static_method({.name = "_clean_rich_markup",
                       .args = {arg("text").k(Kind::Str)},
                       .returns = "str",
                       .doc = "Remove Rich formatting tags while preserving the actual text content."},
                      clean_rich_markup);
    cls.finish();
    define_loss_column(m);
}
