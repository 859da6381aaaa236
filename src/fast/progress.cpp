// The process-wide console progress display: any number of tasks, one of
// them (the active task) drawn on a single row of a rich live table, or on a
// single tqdm bar when USE_TQDM asks for plain bars.
#include "zf/display.hpp"

#include <memory>

namespace py = pybind11;
using namespace zf;
using namespace zf::display;

namespace {

constexpr const char *DESCRIPTION_TEMPLATE = "[bold]{task.description}";

// The error-level line on the root logger, with the exception's text.
void log_failure(const Call &c, const char *prefix, py::error_already_set &e) {
    py::str message = py::str(prefix) + py::str(e.value());
    c.g("logging").attr("error")(message);
}

// tasks_state[task_id], or a null object when the id is not held.
py::object held_task(py::handle tasks_state, py::handle task_id) {
    if (PyDict_CheckExact(tasks_state.ptr())) {
        PyObject *v = PyDict_GetItemWithError(tasks_state.ptr(), task_id.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(v);
    }
    if (!contains(tasks_state, task_id)) return py::object();
    return py::reinterpret_steal<py::object>(
        [&] {
            PyObject *v = PyObject_GetItem(tasks_state.ptr(), task_id.ptr());
            if (!v) throw py::error_already_set();
            return v;
        }());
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
struct Hot {
    py::object task_type;          // the class handed to description templates
    py::object update_display;     // the class's own _update_display and
    py::object format_description; // _format_description, once the class exists
    py::object row_names;          // keyword names of the last row update
    py::object plain_desc, shown_desc; // the last description and its default formatting
    py::object default_template;       // the "description" template set up by default
};
using HotRef = std::shared_ptr<Hot>;

py::object format_description(const HotRef &hot, py::handle self, py::handle state);

// self._format_description(state)
py::object description_for(const HotRef &hot, py::handle self, py::handle state) {
    if (PyDict_CheckExact(state.ptr()) &&
        is_own_method(self, ZF_NAME("_format_description"), hot->format_description))
        return format_description(hot, self, state);
    return call_method(self, ZF_NAME("_format_description"), {state});
}

// The plain-bar refresh: the bar shows the task's count, total, description
// and set fields, drawn once.
void draw_bar(const HotRef &hot, py::handle self, py::handle state) {
    call_method(self, ZF_NAME("_recreate_tqdm_if_needed"), {state});
    set(own(self, ZF_NAME("tqdm_instance")), ZF_NAME("n"), item(state, ZF_NAME("completed")));
    set(own(self, ZF_NAME("tqdm_instance")), ZF_NAME("total"), item(state, ZF_NAME("total")));
    py::object bar = own(self, ZF_NAME("tqdm_instance"));
    py::object desc = description_for(hot, self, state);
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
        call_method_kw(own(self, ZF_NAME("tqdm_instance")), ZF_NAME("set_postfix"), {}, shown);
    }
    call_method(own(self, ZF_NAME("tqdm_instance")), ZF_NAME("refresh"), {});
}

// The live-table refresh: one update of the display row with all the task's
// values.
void draw_row(const HotRef &hot, py::handle self, py::handle state) {
    py::object table = own(self, ZF_NAME("progress"));
    py::object row = own(self, ZF_NAME("display_task_id"));
    py::object completed = item(state, ZF_NAME("completed"));
    py::object total = item(state, ZF_NAME("total"));
    py::object desc = description_for(hot, self, state);
    py::object fields = item(state, ZF_NAME("fields"));
    Held keep;
    Keywords kw{{ZF_NAME("completed"), completed},
                {ZF_NAME("total"), total},
                {ZF_NAME("description"), desc}};
    append_items(kw, fields, keep);
    call_method_kw(table, ZF_NAME("update"), {row}, kw, &hot->row_names);
}

// The refresh: draws the task on the display row or bar while the display is
// live; drawing failures are logged, not raised.
void update_display(const Call &c, const HotRef &hot, py::handle self, py::handle task_id) {
    if (!truthy(own(self, ZF_NAME("live")))) return;
    py::object state = held_task(own(self, ZF_NAME("tasks_state")), task_id);
    if (!state) return;
    try {
        if (truthy(own(self, ZF_NAME("use_tqdm"))))
            draw_bar(hot, self, state);
        else
            draw_row(hot, self, state);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_failure(c, "Error updating progress: ", e);
    }
}

// self._update_display(task_id)
void redraw(const Call &c, const HotRef &hot, py::handle self, py::handle task_id) {
    if (PyUnicode_CheckExact(task_id.ptr()) &&
        is_own_method(self, ZF_NAME("_update_display"), hot->update_display))
        update_display(c, hot, self, task_id);
    else
        call_method(self, ZF_NAME("_update_display"), {task_id});
}

py::object format_description(const HotRef &hot, py::handle self, py::handle state) {
    py::object desc = item(state, ZF_NAME("description"));
    if (truthy(own(self, ZF_NAME("use_tqdm"))))
        return call_method(self, ZF_NAME("_clean_rich_markup"), {desc});
    py::object tmpl = item(own(self, ZF_NAME("rich_formats")), ZF_NAME("description"));
    if (PyUnicode_CheckExact(desc.ptr()) && PyUnicode_CheckExact(tmpl.ptr()) &&
        (tmpl.ptr() == hot->default_template.ptr() ||
         PyUnicode_CompareWithASCIIString(tmpl.ptr(), DESCRIPTION_TEMPLATE) == 0)) {
        // the default template, formatted without the format machinery
        if (desc.ptr() != hot->plain_desc.ptr()) {
            static PyObject *const bold = PyUnicode_InternFromString("[bold]");
            PyObject *joined = PyUnicode_Concat(bold, desc.ptr());
            if (!joined) throw py::error_already_set();
            hot->shown_desc = py::reinterpret_steal<py::object>(joined);
            hot->plain_desc = desc;
        }
        return hot->shown_desc;
    }
    py::object task = hot->task_type();
    set(task, ZF_NAME("description"), desc);
    return call_kw(get(tmpl, ZF_NAME("format")), {}, {{ZF_NAME("task"), task}});
}

} // namespace

ZF_MODULE(m) {
    m.import("os");
    m.import("logging");
    m.from("rich.console", {"Console"});
    m.from("rich.progress", {"Progress", "TextColumn"});
    m.from("tqdm", {"tqdm"});

    // The object handed to description templates: only `description`.
    py::object task_type = py::module_::import("builtins").attr("type")(
        "Task", py::tuple(),
        py::dict(py::arg("__slots__") = py::make_tuple("description"),
                 py::arg("__module__") = m.ns()["__name__"]));
    auto hot = std::make_shared<Hot>();
    hot->task_type = task_type;
    hot->default_template = py::str(DESCRIPTION_TEMPLATE);

    ClassDef cls(m, "ProgressWrapper", py::tuple(),
                 "A wrapper class that implements Rich Progress API but can fall back to tqdm.\n"
                 "Maintains multiple task states and handles attribute switching correctly.\n"
                 "Automatically discovers and manages additional fields across all tasks.");
    add_singleton(cls, [hot](Call &c, py::handle self, bool plain) {
        set(self, ZF_NAME("tasks_state"), py::dict());
        set(self, ZF_NAME("active_task_id"), Py_None);
        set(self, ZF_NAME("display_task_id"), Py_None);
        set(self, ZF_NAME("live"), Py_False);
        set(self, ZF_NAME("tqdm_instance"), Py_None);
        set(self, ZF_NAME("known_fields"), py::set());
        set(self, ZF_NAME("_task_count"), py::int_(0));

        py::dict options = py::reinterpret_borrow<py::dict>(c[3]);
        py::dict formats;
        set_item(formats, ZF_NAME("description"),
                 options.attr("pop")("description_format", hot->default_template));
        set_item(formats, ZF_NAME("percentage"),
                 options.attr("pop")("percentage_format",
                                     "[progress.percentage]{task.percentage:>3.0f}%"));
        set_item(formats, ZF_NAME("loss"),
                 options.attr("pop")("loss_format", "[bold red]Loss: {task.fields[current_loss]}"));
        set(self, ZF_NAME("rich_formats"), formats);
        if (!plain) set(self, ZF_NAME("progress"), make_live_table(c, c[1], c[2], options));
    });

    cls.method({"add_task",
                {arg("self"), arg("description").k(Kind::Str).ann("str"),
                 arg("total").k(Kind::Int).opt().ann("Optional[int]").d(100), varkw("kwargs")},
                "str",
                "Add a new task with the given description and total steps.\n"
                "Automatically handles all fields across tasks."},
               [hot](Call &c) -> py::object {
                   py::handle self = c[0];
                   py::handle kwargs = c[3];
                   py::object count = own(self, ZF_NAME("_task_count"));
                   py::object task_id = py::str(count);
                   set(self, ZF_NAME("_task_count"), count + py::int_(1));

                   py::object known = own(self, ZF_NAME("known_fields"));
                   PyObject *key, *value;
                   Py_ssize_t pos = 0;
                   while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
                       if (PySet_CheckExact(known.ptr())) {
                           if (PySet_Add(known.ptr(), key) < 0) throw py::error_already_set();
                       } else {
                           call_method(known, ZF_NAME("add"), {key});
                       }
                   }
                   py::dict fields;
                   for (py::handle name : known) fields[name] = py::none();
                   if (PyDict_Update(fields.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();

                   py::dict state;
                   py::object zero = py::int_(0);
                   set_item(state, ZF_NAME("description"), c[1]);
                   set_item(state, ZF_NAME("total"), c[2]);
                   set_item(state, ZF_NAME("completed"), zero);
                   set_item(state, ZF_NAME("fields"), fields);
                   set_item(state, ZF_NAME("percentage"), zero);
                   set_item(own(self, ZF_NAME("tasks_state")), task_id, state);

                   if (own(self, ZF_NAME("active_task_id")).is_none()) {
                       set(self, ZF_NAME("active_task_id"), task_id);
                       if (!own(self, ZF_NAME("display_task_id")).is_none())
                           redraw(c, hot, self, task_id);
                   }
                   return task_id;
               });

    cls.method(
        {"update",
         {arg("self"), arg("task_id").k(Kind::Str).ann("str"),
          arg("advance").k(Kind::Int).opt().ann("Optional[int]").dnone(), varkw("kwargs")},
         "None",
         "Update task state with improved attribute handling.\n"
         "Automatically discovers and manages new fields across all tasks."},
        [hot](Call &c) -> py::object {
            py::handle self = c[0], task_id = c[1], advance = c[2], kwargs = c[3];
            py::object tasks = own(self, ZF_NAME("tasks_state"));
            py::object state = held_task(tasks, task_id);
            if (!state) return py::none();

            PyObject *k_completed = ZF_NAME("completed"), *k_total = ZF_NAME("total");
            if (!advance.is_none()) {
                py::object sum = py::reinterpret_steal<py::object>(
                    PyNumber_Add(item(state, k_completed).ptr(), advance.ptr()));
                if (!sum) throw py::error_already_set();
                set_item(state, k_completed, capped(item(state, k_total), sum));
            }
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
                if (same_name(key, k_completed)) {
                    set_item(state, k_completed, capped(item(state, k_total), value));
                } else if (same_name(key, ZF_NAME("description")) || same_name(key, k_total) ||
                           same_name(key, ZF_NAME("unit"))) {
                    set_item(state, key, value);
                } else {
                    py::object known = own(self, ZF_NAME("known_fields"));
                    if (!contains(known, key)) {
                        call_method(known, ZF_NAME("add"), {key});
                        py::object all = call_method(tasks, ZF_NAME("values"), {});
                        for (py::handle other : all) {
                            py::object other_fields = item(other, ZF_NAME("fields"));
                            if (!contains(other_fields, key)) set_item(other_fields, key, Py_None);
                        }
                    }
                    set_item(item(state, ZF_NAME("fields")), key, value);
                }
            }

            py::object percentage = percent_of(item(state, k_completed), item(state, k_total));
            set_item(state, py::handle(ZF_NAME("percentage")), percentage);
            set(self, ZF_NAME("active_task_id"), task_id);
            redraw(c, hot, self, task_id);
            return py::none();
        });

    cls.method({"remove_task",
                {arg("self"), arg("task_id").k(Kind::Str).ann("str")},
                "None",
                "Remove a task's state and clear the display if it was active."},
               [hot](Call &c) -> py::object {
                   py::handle self = c[0], task_id = c[1];
                   py::object tasks = own(self, ZF_NAME("tasks_state"));
                   if (!contains(tasks, task_id)) return py::none();
                   py::object active = own(self, ZF_NAME("active_task_id"));
                   int same = PyObject_RichCompareBool(task_id.ptr(), active.ptr(), Py_EQ);
                   if (same < 0) throw py::error_already_set();
                   if (same) {
                       set(self, ZF_NAME("active_task_id"), Py_None);
                       py::object row = own(self, ZF_NAME("display_task_id"));
                       if (!truthy(own(self, ZF_NAME("use_tqdm"))) && !row.is_none()) {
                           call_method_kw(own(self, ZF_NAME("progress")), ZF_NAME("update"), {row},
                                   {{ZF_NAME("completed"), py::int_(0)},
                                    {ZF_NAME("total"), py::int_(100)},
                                    {ZF_NAME("description"), py::str("")}});
                       }
                   }
                   if (PyObject_DelItem(tasks.ptr(), task_id.ptr()) < 0)
                       throw py::error_already_set();
                   if (truthy(tasks) && own(self, ZF_NAME("active_task_id")).is_none()) {
                       py::object next = last_key(tasks);
                       if (!next) throw py::error_already_set();
                       set(self, ZF_NAME("active_task_id"), next);
                       redraw(c, hot, self, next);
                   }
                   return py::none();
               });

    cls.method({"get_task_progress",
                {arg("self"), arg("task_id").k(Kind::Str).ann("str")},
                "Optional[Dict[str, Any]]",
                "Get the current progress state of a task."},
               [](Call &c) -> py::object {
                   py::object state = held_task(own(c[0], ZF_NAME("tasks_state")), c[1]);
                   return state ? state : py::none();
               });

    cls.method({"start", {arg("self")}, "None", "Start the progress tracking."},
               [](Call &c) -> py::object {
                   py::handle self = c[0];
                   if (!truthy(own(self, ZF_NAME("use_tqdm"))) && !truthy(own(self, ZF_NAME("live")))) {
                       py::object table = own(self, ZF_NAME("progress"));
                       call_method(table, ZF_NAME("start"), {});
                       py::object row = call_method_kw(table, ZF_NAME("add_task"), {py::str("")},
                                                {{ZF_NAME("total"), py::int_(100)},
                                                 {ZF_NAME("visible"), Py_True}});
                       set(self, ZF_NAME("display_task_id"), row);
                   }
                   set(self, ZF_NAME("live"), Py_True);
                   return py::none();
               });

    cls.method({"stop", {arg("self")}, "None", "Stop the progress tracking."},
               [](Call &c) -> py::object {
                   py::handle self = c[0];
                   try {
                       if (!truthy(own(self, ZF_NAME("use_tqdm")))) {
                           call_method(own(self, ZF_NAME("progress")), ZF_NAME("stop"), {});
                       } else {
                           py::object bar = py::getattr(self, "tqdm_instance", py::none());
                           if (!bar.is_none()) {
                               call_method(bar, ZF_NAME("close"), {});
                               set(self, ZF_NAME("tqdm_instance"), Py_None);
                           }
                       }
                       set(self, ZF_NAME("live"), Py_False);
                   } catch (py::error_already_set &e) {
                       if (!e.matches(PyExc_Exception)) throw;
                       log_failure(c, "Error stopping progress: ", e);
                       set(self, ZF_NAME("live"), Py_False);
                   }
                   return py::none();
               });

    cls.method({"_update_display",
                {arg("self"), arg("task_id").k(Kind::Str).ann("str")},
                "None",
                "Update progress display with improved attribute handling."},
               [hot](Call &c) -> py::object {
                   update_display(c, hot, c[0], c[1]);
                   return py::none();
               });

    cls.method({"_recreate_tqdm_if_needed",
                {arg("self"), arg("task_state").k(Kind::Dict).ann("Dict[str, Any]")},
                "None",
                "Recreate tqdm instance if significant attributes have changed."},
               [](Call &c) -> py::object {
                   py::handle self = c[0], state = c[1];
                   py::object cleaned = call_method(self, ZF_NAME("_clean_rich_markup"),
                                                    {item(state, ZF_NAME("description"))});
                   py::object total = item(state, ZF_NAME("total"));
                   py::object bar = own(self, ZF_NAME("tqdm_instance"));
                   if (!bar.is_none() && !differ(get(bar, ZF_NAME("total")), total) &&
                       !differ(bar_description(bar), cleaned))
                       return py::none();
                   if (!bar.is_none()) call_method(bar, ZF_NAME("close"), {});
                   py::object unit = contains(state, py::handle(ZF_NAME("unit")))
                                         ? item(state, ZF_NAME("unit"))
                                         : py::str("");
                   py::object fresh = call_kw(c.g("tqdm"), {},
                                              {{ZF_NAME("total"), total},
                                               {ZF_NAME("desc"), cleaned},
                                               {ZF_NAME("unit"), unit},
                                               {ZF_NAME("position"), py::int_(0)},
                                               {ZF_NAME("leave"), Py_True}});
                   set(self, ZF_NAME("tqdm_instance"), fresh);
                   return py::none();
               });

    cls.method({"_format_description",
                {arg("self"), arg("task_state").k(Kind::Dict).ann("Dict[str, Any]")},
                "str",
                "Format the description string based on the current progress mode."},
               [hot](Call &c) -> py::object { return format_description(hot, c[0], c[1]); });

    cls.static_method({"_clean_rich_markup",
                       {arg("text").k(Kind::Str).ann("str")},
                       "str",
                       "Remove Rich formatting tags while preserving the actual text content."},
                      [](Call &c) -> py::object {
                          if (PyUnicode_GET_LENGTH(c[0].ptr()) == 0) return py::str("");
                          py::object text = drop_placeholders(c[0]);
                          text = drop_bracket_runs(text, false);
                          return strip(text);
                      });

    py::object wrapper = cls.finish();
    py::dict members = wrapper.attr("__dict__").attr("copy")();
    hot->update_display = members["_update_display"];
    hot->format_description = members["_format_description"];
    define_loss_column(m);
}
