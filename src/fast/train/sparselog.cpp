// Bounded log buffer that keeps one uniform step resolution over the run.
#include "zf/module.hpp"

#include <cstring>

namespace py = pybind11;
using namespace zf;

namespace {

// The instance dict; attributes live there as on any Python instance.
PyObject *instance_dict(py::handle self) {
    PyObject **dp = _PyObject_GetDictPtr(self.ptr());
    if (!dp || !*dp) throw py::attribute_error("AdaptiveLogBuffer instance has no __dict__");
    return *dp;
}

// Attribute names, interned once: the lookups run on every add.
PyObject *interned(const char *name) {
    if (std::strcmp(name, "logs") == 0) {
        static PyObject *key = PyUnicode_InternFromString("logs");
        return key;
    }
    if (std::strcmp(name, "max_size") == 0) {
        static PyObject *key = PyUnicode_InternFromString("max_size");
        return key;
    }
    if (std::strcmp(name, "skip_factor") == 0) {
        static PyObject *key = PyUnicode_InternFromString("skip_factor");
        return key;
    }
    return nullptr;
}

PyObject *required(PyObject *dict, const char *name) {
    PyObject *key = interned(name);
    PyObject *v = key ? PyDict_GetItemWithError(dict, key) : PyDict_GetItemString(dict, name);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    if (!v) {
        PyErr_Format(PyExc_AttributeError, "'AdaptiveLogBuffer' object has no attribute '%s'",
                     name);
        throw py::error_already_set();
    }
    return v;
}

PyObject *step_of(PyObject *entry) {
    static PyObject *key = PyUnicode_InternFromString("step");
    PyObject *v = PyDict_GetItemWithError(entry, key);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v; // borrowed; null when absent (step 0)
}

// True when step % factor == 0, with Python's floored remainder. An absent
// step is 0, a multiple of everything.
bool is_multiple(PyObject *step, PyObject *factor) {
    if (!step) return true;
    if (PyLong_CheckExact(step) && PyLong_CheckExact(factor)) {
        int o1 = 0, o2 = 0;
        long long s = PyLong_AsLongLongAndOverflow(step, &o1);
        long long f = PyLong_AsLongLongAndOverflow(factor, &o2);
        if (!o1 && !o2 && f != 0 && f != -1) return s % f == 0;
    }
    // held while the remainder runs: a step's own __mod__ may drop the
    // buffer's references to either value
    py::object keep_step = py::reinterpret_borrow<py::object>(step);
    py::object keep_factor = py::reinterpret_borrow<py::object>(factor);
    py::object rem = py::reinterpret_steal<py::object>(PyNumber_Remainder(step, factor));
    if (!rem) throw py::error_already_set();
    static PyObject *zero = PyLong_FromLong(0);
    int ne = PyObject_RichCompareBool(rem.ptr(), zero, Py_NE);
    if (ne < 0) throw py::error_already_set();
    return ne == 0;
}

void downsample(Call &c, py::handle self) {
    // Python code can run below (a step's __mod__, a replaced math.ceil):
    // values are held, and the instance dict is looked up again for each store.
    PyObject *dict = instance_dict(self);
    py::object seq = py::reinterpret_borrow<py::object>(required(dict, "logs"));
    py::object max_size = py::reinterpret_borrow<py::object>(required(dict, "max_size"));
    py::object factor = py::reinterpret_borrow<py::object>(required(dict, "skip_factor"));
    py::object old_size = py::int_(py::len(seq));
    // ceil(old_size / max_size), computed as the float division is rounded up
    py::object quotient =
        py::reinterpret_steal<py::object>(PyNumber_TrueDivide(old_size.ptr(), max_size.ptr()));
    if (!quotient) throw py::error_already_set();
    py::object ratio = c.lookup("math").attr("ceil")(quotient);
    py::object new_factor = factor * ratio;
    if (PyDict_SetItemString(instance_dict(self), "skip_factor", new_factor.ptr()) < 0)
        throw py::error_already_set();
    py::list kept;
    for (py::handle entry : seq) {
        if (!PyDict_Check(entry.ptr())) {
            // entries are dictionaries; anything else is looked up like one
            py::object step = entry.attr("get")("step", 0);
            if (is_multiple(step.ptr(), new_factor.ptr())) kept.append(entry);
            continue;
        }
        if (is_multiple(step_of(entry.ptr()), new_factor.ptr())) kept.append(entry);
    }
    if (PyDict_SetItemString(instance_dict(self), "logs", kept.ptr()) < 0)
        throw py::error_already_set();
}

} // namespace

ZF_MODULE(m) {
    m.import("math");
    ClassDef cls(m, "AdaptiveLogBuffer", py::tuple(),
                 "Bounded series of log entries kept at one uniform step resolution.");

    cls.method({"__init__",
                {arg("self"), arg("max_size").k(Kind::Int).d(2000)},
                "",
                "Create an empty buffer that holds at most max_size entries."},
               [](Call &c) -> py::object {
                   // compared as Python ints: any integer is a valid capacity
                   static PyObject *one = PyLong_FromLong(1);
                   int below = PyObject_RichCompareBool(c[1].ptr(), one, Py_LT);
                   if (below < 0) throw py::error_already_set();
                   if (below) throw py::value_error("max_size must be at least 1");
                   py::handle self = c[0];
                   self.attr("max_size") = c[1];
                   self.attr("logs") = py::list();
                   self.attr("skip_factor") = py::int_(1);
                   return py::none();
               });

    cls.method({"add",
                {arg("self"), arg("log_entry").k(Kind::Dict)},
                "",
                "Offer one entry; it is stored when its step is a multiple of skip_factor."},
               [](Call &c) -> py::object {
                   PyObject *entry = c[1].ptr();
                   if (!is_multiple(step_of(entry), required(instance_dict(c[0]), "skip_factor")))
                       return py::none();
                   // the remainder or a replaced list's append may run Python
                   // code: the instance dict is looked up again after each
                   py::object logs_ref = py::reinterpret_borrow<py::object>(
                       required(instance_dict(c[0]), "logs"));
                   PyObject *logs = logs_ref.ptr();
                   if (PyList_CheckExact(logs)) {
                       if (PyList_Append(logs, entry) < 0) throw py::error_already_set();
                   } else {
                       py::reinterpret_borrow<py::object>(logs).attr("append")(c[1]);
                   }
                   Py_ssize_t n = PyObject_Length(logs);
                   if (n < 0) throw py::error_already_set();
                   py::object max_size = py::reinterpret_borrow<py::object>(
                       required(instance_dict(c[0]), "max_size"));
                   py::object count = py::int_(n);
                   int over = PyObject_RichCompareBool(count.ptr(), max_size.ptr(), Py_GT);
                   if (over < 0) throw py::error_already_set();
                   if (over) c[0].attr("_downsample")();
                   return py::none();
               });

    cls.method({"_downsample", {arg("self")}, "", "Raise the resolution and drop entries off it."},
               [](Call &c) -> py::object {
                   downsample(c, c[0]);
                   return py::none();
               });

    cls.method({"to_list", {arg("self")}, "list", "The stored entries: the buffer's own list."},
               [](Call &c) -> py::object { return c[0].attr("logs"); });

    cls.finish();
}
