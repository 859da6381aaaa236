/*
 * Holds the pieces that both progress displays build on: the USE_TQDM back-end switch, cleaning of
 * description text, assembly of the rich Progress table, singleton construction and the loss
 * column class. The helpers keep no state of their own. add_singleton keeps its state on the class
 * (`_instance`) and on the instance (`_initialized`, `use_tqdm`), and its `__init__` reads
 * USE_TQDM before the display's body runs. define_loss_column fills the class slot that its
 * `__init__` reads only when the class is finished, so no instance can exist before that.
 */
#include "display.hpp"

#include <memory>

namespace zf::display {

namespace {

// This is the default `text_format` of CustomLossColumn: rich markup plus a placeholder that
// `format(task=...)` fills from the task's current_loss field. drop_placeholders also removes this
// placeholder from descriptions.
constexpr const char *LOSS_TEMPLATE = "[bold red]Loss: {task.fields[current_loss]}";

} // namespace

bool use_tqdm_setting(const Call &c) {
    py::object environ = get_attr(c.lookup("os"), ZF_NAME("environ"));
    py::object value = environ.attr("get")("USE_TQDM", "0");
    py::object lowered = call_method(value, ZF_NAME("lower"));
    for (const char *yes : {"1", "true", "yes"}) {
        // PyObject_RichCompareBool returns -1 with a Python error set, else 0 or 1, so the error
        // is rethrown instead of being read as a match.
        int eq = PyObject_RichCompareBool(lowered.ptr(), py::str(yes).ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return true;
    }
    return false;
}

py::object drop_placeholders(py::handle text) {
    py::object out = py::reinterpret_borrow<py::object>(text);
    // Nothing to do without a brace; the common case for descriptions.
    Py_ssize_t brace = PyUnicode_FindChar(out.ptr(), '{', 0, PyUnicode_GET_LENGTH(out.ptr()), 1);
    // PyUnicode_FindChar returns -2 on error and -1 when the brace is absent; in that case the
    // very same str object comes back unchanged.
    if (brace == -2) throw py::error_already_set();
    if (brace == -1) return out;
    // This is interned once per process and never released; it is the replacement for every
    // placeholder.
    static PyObject *const empty = PyUnicode_InternFromString("");
    for (PyObject *placeholder :
         {ZF_NAME("{task.description}"), ZF_NAME("{task.percentage}"),
          ZF_NAME("{task.completed}"), ZF_NAME("{task.total}"),
          ZF_NAME("{task.fields[current_loss]}")}) {
        // Each pass builds a new str, and count -1 replaces every occurrence. Example:
        // "{task.description} at {task.percentage}" becomes " at ".
        out = steal(PyUnicode_Replace(out.ptr(), placeholder, empty, -1));
    }
    return out;
}

// Example: "a [b] c [d" keeps "a " and, since the last "[" has no "]", " c [d", giving "a  c [d".
// With within_line, "x [y\nz] [w]" skips the first "[" and removes only "[w]", giving "x [y\nz] ".
py::object drop_bracket_runs(py::handle text, bool within_line) {
    PyObject *s = text.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    py::list pieces;
    Py_ssize_t kept_from = 0; // start of the text not yet copied
    Py_ssize_t scan = 0;      // where the next "[" is looked for
    auto find = [&](Py_UCS4 ch, Py_ssize_t from, Py_ssize_t to) {
        Py_ssize_t at = PyUnicode_FindChar(s, ch, from, to, 1);
        if (at == -2) throw py::error_already_set();
        return at;
    };
    while (scan < n) {
        Py_ssize_t open = find('[', scan, n);
        if (open < 0) break;
        Py_ssize_t close = find(']', open + 1, n);
        if (close < 0) break; // no "]" anywhere after: no later run either
        if (within_line) {
            Py_ssize_t nl = find('\n', open + 1, close);
            if (nl >= 0) { // every "[" before this line break fails the same way
                scan = nl + 1;
                continue;
            }
        }
        // This copies the text between the previous run and this "["; a "[" skipped by the
        // line-break rule stays inside the piece, because kept_from was not moved past it.
        pieces.append(steal(PyUnicode_Substring(s, kept_from, open)));
        kept_from = scan = close + 1;
    }
    // kept_from is still 0 only when no run was removed (a run at position 0 moves it past its
    // "]"), so the input object is returned as is.
    if (kept_from == 0) return py::reinterpret_borrow<py::object>(text);
    pieces.append(steal(PyUnicode_Substring(s, kept_from, n)));
    return steal(PyUnicode_Join(py::str("").ptr(), pieces.ptr()));
}

py::object strip(py::handle text) { return call_method(text, ZF_NAME("strip")); }

py::object make_live_table(const Call &c, py::handle columns, py::handle console,
                           py::dict options) {
    // pop takes "columns" out of options, so it is not passed a second time as a keyword.
    py::object extra = options.attr("pop")("columns", py::list());
    py::object positional = py::reinterpret_borrow<py::tuple>(columns);
    // The option's columns go first. Example: option columns [A] with columns (B, C) gives
    // Progress(A, B, C, ...).
    if (truthy(extra)) positional = py::tuple(extra) + positional;
    py::dict kwargs;
    kwargs["console"] =
        truthy(console) ? py::reinterpret_borrow<py::object>(console) : c.lookup("Console")();
    // These are copied after "console", so a "console" key left in options replaces the console
    // chosen above.
    for (auto kv : options) kwargs[kv.first] = kv.second;
    return steal(PyObject_Call(c.lookup("Progress").ptr(), positional.ptr(), kwargs.ptr()));
}

void add_singleton(ClassDef &cls, SetUp body) {
    // This class-level slot is shared by every `__new__` call; None means that no instance exists
    // yet.
    cls.attr("_instance", py::none());
    cls.static_method(
        {.name = "__new__",
         .args = {arg("cls"), varargs("args"), varkw("kwargs")}},
        [](Call &c) -> py::object {
            py::handle cls = c[0];
            if (get_attr(cls, ZF_NAME("_instance")).is_none()) {
                // object.__new__ gets only cls, so the constructor arguments reach `__init__` but
                // not the allocation.
                py::object inst = steal(PyObject_CallMethod(
                    reinterpret_cast<PyObject *>(&PyBaseObject_Type), "__new__", "O", cls.ptr()));
                set_attr(cls, ZF_NAME("_instance"), inst);
                set_attr(inst, ZF_NAME("_initialized"), Py_False);
            }
            // Every construction returns this same object, and Python still runs `__init__` on it
            // each time; that is why `__init__` checks `_initialized`.
            return get_attr(cls, ZF_NAME("_instance"));
        });
    cls.method(
        SetUpParams::check(
            {.name = "__init__",
             .args = {arg("self"), varargs("progress_args"),
                      arg("console").kwonly().ann("Optional[Console]").dnone(),
                      varkw("progress_kwargs")}}),
        [body = std::move(body)](Call &c) -> py::object {
            py::handle self = c[SetUpParams::at<"self">];
            // The default of false also covers an instance on which `_initialized` was never set.
            if (truthy(py::getattr(self, "_initialized", py::bool_(false)))) return py::none();
            const bool plain = use_tqdm_setting(c);
            set_attr(self, ZF_NAME("use_tqdm"), py::bool_(plain));
            body(c, self, plain);
            // This is set only after body returns, so a construction after a failed one runs the
            // whole set-up again.
            set_attr(self, ZF_NAME("_initialized"), Py_True);
            return py::none();
        });
}

void define_loss_column(Module &m) {
    // The class itself, for super() in __init__; filled once it exists.
    auto self_class = std::make_shared<py::object>();
    ClassDef cls(m, "CustomLossColumn", py::make_tuple(m.get("TextColumn")),
                 "Custom column for displaying loss values that works with both Rich and tqdm.");
    cls.method({.name = "__init__",
                .args = {arg("self"), arg("text_format").k(Kind::Str).d(LOSS_TEMPLATE)}},
               [self_class](Call &c) -> py::object {
                   // This builds super(CustomLossColumn, self) by hand. self_class holds the class
                   // only after finish() at the end of define_loss_column.
                   py::object parent = steal(PyObject_CallFunctionObjArgs(
                       reinterpret_cast<PyObject *>(&PySuper_Type), self_class->ptr(),
                       c[0].ptr(), nullptr));
                   // Only text_format is passed on to TextColumn.__init__.
                   call_method(parent, ZF_NAME("__init__"), c[1]);
                   return py::none();
               });
    cls.method({.name = "render",
                .args = {arg("self"), arg("task")},
                .returns = "str"}, [](Call &c) -> py::object {
        py::object fields = get_attr(c[1], ZF_NAME("fields"));
        PyObject *key = ZF_NAME("current_loss");
        // A missing or None current_loss renders as an empty str instead of the formatted
        // template.
        if (!contains(fields, key) || item(fields, key).is_none()) return py::str("");
        py::object format = get_attr(get_attr(c[0], ZF_NAME("text_format")), ZF_NAME("format"));
        // format(task=task) resolves `{task.fields[current_loss]}` in the default template through
        // the task's fields mapping.
        return call_kw(format, {}, {{ZF_NAME("task"), c[1]}});
    });
    *self_class = cls.finish();
}

} // namespace zf::display
