// Python calls made from threads that may still run when the interpreter
// shuts down (daemon threads: the script runner's waits, the interceptor's
// worker, the collector's sleeps and requests).
//
// CPython ends a daemon thread that wants the GIL back during interpreter
// shutdown by unwinding its stack, as pthread_exit does. Cleanups in C++
// frames of this library would then drop Python references without the GIL
// while the interpreter is being torn down. Such calls therefore go through
// the functions below: when the unwind starts inside the call, the thread
// stops there for good, before any frame of this library is unwound (the
// process is ending anyway).
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <unistd.h>

#include <array>
#include <cstddef>

namespace zf {
namespace py = pybind11;

// The C++ runtime is linked into each module with its own unwinder, which
// can hand a forced unwind to a handler only once it has set itself up; it
// does that on its first exception. Call once before such a thread starts.
inline void prepare_forced_unwind() {
    try {
        throw 0;
    } catch (int) {
    }
}

// A forced unwind carries no exception object, so the handlers' references
// are bound to nothing (never read); the undefined-behaviour checker is told
// so.

// fn(*args, **kw), kwnames naming the last arguments as with vectorcall; a
// null result raises the error set.
__attribute__((no_sanitize("undefined"))) inline py::object
park_vectorcall(PyObject *fn, PyObject *const *args, size_t nargs, PyObject *kwnames = nullptr) {
    PyObject *r;
    try {
        r = PyObject_Vectorcall(fn, args, nargs, kwnames);
    } catch (abi::__forced_unwind &) {
        for (;;) ::pause();
    }
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// fn(*args)
template <typename... A> py::object park_call(py::handle fn, A &&...args) {
    std::array<PyObject *, sizeof...(A)> argv{py::handle(args).ptr()...};
    return park_vectorcall(fn.ptr(), argv.data(), sizeof...(A));
}

// fn(*args, **kwargs) with an argument tuple and a keyword dict.
__attribute__((no_sanitize("undefined"))) inline py::object
park_call_kw(py::handle fn, py::handle args, py::handle kwargs) {
    PyObject *r;
    try {
        r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
    } catch (abi::__forced_unwind &) {
        for (;;) ::pause();
    }
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

} // namespace zf
