// Long blocking calls made from C++ on a thread that may still run when the
// interpreter shuts down.
//
// CPython ends a daemon thread that takes the GIL again during shutdown by
// unwinding its stack, as pthread_exit does. Cleanups in C++ frames would then
// release Python objects without the GIL while the interpreter is being torn
// down. A call that may block for long (a sleep, a network request, a join)
// therefore goes through call_or_park: when the unwind starts inside it, the
// thread parks there for good, before any frame of the caller is unwound (the
// process is ending anyway).
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <unistd.h>

namespace zf {
namespace py = pybind11;

// The C++ runtime is linked into each module with its own unwinder, which can
// hand such an unwind to a handler only once it has set itself up, and it
// does that on its first exception. Call once while the module loads.
inline void prepare_unwinder() {
    try {
        throw 0;
    } catch (int) {
    }
}

// fn(*args, **kwargs) with the interpreter's semantics; parks the thread when
// shutdown unwinds it from inside the call.
inline py::object call_or_park(py::handle fn, py::tuple args = py::tuple(),
                               py::dict kwargs = py::dict()) {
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
