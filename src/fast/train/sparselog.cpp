// Bounded log buffer that keeps one uniform step resolution over the run.
//
// Lookups of a step or of a buffer attribute can run Python code (a key's
// __eq__, a step's __mod__, a replaced list's append), so every value read
// is held by a reference of its own until it is no longer needed.
#include "zf/runtime/module.hpp"
#include "zf/runtime/pycall.hpp"

namespace py = pybind11;
using namespace zf;

namespace {

// entry.get("step") of a dict, read from the dict itself; null when absent
// (step 0). This is add's per-entry read: it stays the dictionary's own
// lookup, and an absent step needs no number to stand for it (see
// is_multiple). Other mappings go through zf::get_or.
py::object step_of(py::handle entry) {
    PyObject *v = PyDict_GetItemWithError(entry.ptr(), ZF_NAME("step"));
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
}

// True when step % factor == 0, with Python's floored remainder. An absent
// step is 0, a multiple of everything.
bool is_multiple(py::handle step, py::handle factor) {
    if (!step) return true;
    if (PyLong_CheckExact(step.ptr()) && PyLong_CheckExact(factor.ptr())) {
        int o1 = 0, o2 = 0;
        long long s = PyLong_AsLongLongAndOverflow(step.ptr(), &o1);
        long long f = PyLong_AsLongLongAndOverflow(factor.ptr(), &o2);
        if (!o1 && !o2 && f != 0 && f != -1) return s % f == 0;
    }
    py::object rem = steal(PyNumber_Remainder(step.ptr(), factor.ptr()));
    return !compare(rem, py::int_(0), Py_NE);
}

py::object init(Call &c) {
    // compared as Python ints: any integer is a valid capacity
    if (compare(c[1], py::int_(1), Py_LT)) throw py::value_error("max_size must be at least 1");
    py::handle self = c[0];
    set_attr(self, ZF_NAME("max_size"), c[1]);
    set_attr(self, ZF_NAME("logs"), py::list());
    set_attr(self, ZF_NAME("skip_factor"), py::int_(1));
    return py::none();
}

// add: the entry is stored when its step is a multiple of the factor; a
// buffer grown beyond its capacity is thinned.
py::object add(Call &c) {
    py::handle self = c[0], entry = c[1];
    py::object step = step_of(entry);
    if (!is_multiple(step, get_attr(self, ZF_NAME("skip_factor")))) return py::none();
    py::object logs = get_attr(self, ZF_NAME("logs"));
    if (PyList_CheckExact(logs.ptr())) {
        if (PyList_Append(logs.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    } else {
        call_method(logs, ZF_NAME("append"), entry);
    }
    Py_ssize_t n = PyObject_Length(logs.ptr());
    if (n < 0) throw py::error_already_set();
    if (compare(py::int_(n), get_attr(self, ZF_NAME("max_size")), Py_GT))
        call_method(self, ZF_NAME("_downsample"));
    return py::none();
}

// _downsample: the factor grows by ceil(len(logs) / max_size) and only the
// entries whose step is a multiple of the new factor stay, in a new list.
py::object downsample(Call &c) {
    py::handle self = c[0];
    py::object seq = get_attr(self, ZF_NAME("logs"));
    py::object max_size = get_attr(self, ZF_NAME("max_size"));
    py::object factor = get_attr(self, ZF_NAME("skip_factor"));
    py::object old_size = py::int_(py::len(seq));
    // ceil(old_size / max_size), computed as the float division is rounded up
    py::object quotient = steal(PyNumber_TrueDivide(old_size.ptr(), max_size.ptr()));
    py::object ratio = c.lookup("math").attr("ceil")(quotient);
    py::object new_factor = factor * ratio;
    set_attr(self, ZF_NAME("skip_factor"), new_factor);
    py::list kept;
    for (py::handle entry : seq) {
        // entries are dictionaries; anything else is looked up like one
        py::object step =
            PyDict_Check(entry.ptr()) ? step_of(entry) : get_or(entry, ZF_NAME("step"), py::int_(0));
        if (is_multiple(step, new_factor)) kept.append(entry);
    }
    set_attr(self, ZF_NAME("logs"), kept);
    return py::none();
}

} // namespace

ZF_MODULE(m) {
    m.import("math");
    ClassDef cls(m, "AdaptiveLogBuffer", py::tuple(),
                 "Bounded series of log entries kept at one uniform step resolution.");
    cls.method({.name = "__init__",
                .args = {arg("self"), arg("max_size").k(Kind::Int).d(2000)},
                .doc = "Create an empty buffer that holds at most max_size entries."},
               init);
    cls.method({.name = "add",
                .args = {arg("self"), arg("log_entry").k(Kind::Dict)},
                .doc = "Offer one entry; it is stored when its step is a multiple of skip_factor."},
               add);
    cls.method({.name = "_downsample",
                .args = {arg("self")},
                .doc = "Raise the resolution and drop entries off it."},
               downsample);
    cls.method({.name = "to_list",
                .args = {arg("self")},
                .returns = "list",
                .doc = "The stored entries: the buffer's own list."},
               [](Call &c) -> py::object { return get_attr(c[0], ZF_NAME("logs")); });
    cls.finish();
}
