// Python calls made from daemon threads.
//
// CPython ends a daemon thread that wants the GIL back during interpreter
// shutdown by unwinding its stack, as pthread_exit does. Cleanups in C++
// frames of this library would then drop Python references without the GIL
// while the interpreter is being torn down. A daemon thread's calls into
// Python therefore go through park_call: when the unwind starts inside such a
// call, the thread stops there for good, before any frame of this library is
// unwound (the process is ending anyway).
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
// does that on its first exception. Call once before a daemon thread starts.
inline void prepare_forced_unwind() {
    try {
        throw 0;
    } catch (int) {
    }
}

// fn(*args, **kw), kwnames naming the last arguments as with vectorcall; a
// null result raises the error set.
inline py::object park_vectorcall(PyObject *fn, PyObject *const *args, size_t nargs,
                                  PyObject *kwnames = nullptr) {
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

} // namespace zf
