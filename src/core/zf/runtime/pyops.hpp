// Python operations and statements written in C++ with the interpreter's own
// semantics and errors: truth tests, comparisons, membership, sequence
// unpacking and try/finally.
#pragma once

#include "zf/runtime/gil.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>

namespace zf {
namespace py = pybind11;

// A new reference from a C-API call; a null result raises the error set.
inline py::object steal(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// `bool(value)`.
inline bool truthy(py::handle value) {
    if (value.ptr() == Py_True) return true;
    if (value.ptr() == Py_False || value.ptr() == Py_None) return false;
    int yes = PyObject_IsTrue(value.ptr());
    if (yes < 0) throw py::error_already_set();
    return yes == 1;
}

// `a <op> b` followed by a truth test, as `if a < b:` does (no identity
// shortcut: the comparison itself decides).
inline bool compare(py::handle a, py::handle b, int op) {
    return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

// `isinstance(obj, cls)`.
inline bool is_instance(py::handle obj, py::handle cls) {
    int yes = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (yes < 0) throw py::error_already_set();
    return yes == 1;
}

// `item in container`.
inline bool contains(py::handle container, py::handle item) {
    int yes = PySequence_Contains(container.ptr(), item.ptr());
    if (yes < 0) throw py::error_already_set();
    return yes == 1;
}

// `a, b, ... = value` for N targets, raising what the interpreter raises: a
// type error for a non-iterable, a value error for too few or too many items.
template <std::size_t N> std::array<py::object, N> unpack(py::handle value) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::array<py::object, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        PyObject *v = PyIter_Next(it);
        if (!v) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)",
                             N, i);
            throw py::error_already_set();
        }
        out[i] = py::reinterpret_steal<py::object>(v);
    }
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// try: body() finally: final(). `final` runs on every way out of `body`,
// interrupts and C++ exceptions included. A Python error raised by `final`
// replaces the one in flight, which becomes its context, as in Python.
template <typename Body, typename Final> void try_finally(Body &&body, Final &&final) {
    try {
        body();
    } catch (py::error_already_set &in_flight) {
        try {
            final();
        } catch (py::error_already_set &replacing) {
            if (!replacing.value().is(in_flight.value()))
                PyException_SetContext(replacing.value().ptr(), Py_NewRef(in_flight.value().ptr()));
            throw;
        }
        throw;
    } catch (abi::__forced_unwind &) {
        park_thread(); // `final` cannot run: the ending interpreter took the GIL away
    } catch (...) {
        final();
        throw;
    }
    final();
}

} // namespace zf
