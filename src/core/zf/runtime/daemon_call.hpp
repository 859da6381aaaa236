// Python calls made from threads that may still run when the interpreter
// shuts down (daemon threads: the script runner's waits, the interceptor's
// worker and console writer, the collector thread).
//
// CPython ends a daemon thread that wants the GIL back during interpreter
// shutdown by unwinding its stack, as pthread_exit does. Cleanups in C++
// frames of this library would then drop Python references without the GIL
// while the interpreter is being torn down.
//
// The rule: on such a thread, every call that waits goes through the
// functions below. A thread wants the GIL back only after giving it up, and
// it gives it up for long only inside a call that waits: a sleep; a wait on a
// lock, event, queue or thread; a request over the network, or a read or
// write on a socket, pipe or file, a console line included (a reader that
// stalls holds the write up). That is where a daemon thread is found when the
// interpreter ends. When the unwind starts inside such a call, the thread
// stops there for good, before any frame of this library is unwound (the
// process is ending anyway). A call that only computes gives the GIL up just
// for the interpreter's switch interval, so a thread is seldom found there;
// it may be parked too (the interceptor parks all its calls), but need not be. A parked call must be
// the innermost frame of this library that holds Python references: one
// parked further out does not protect the frames below it.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <functional>
#include <utility>

namespace zf {
namespace py = pybind11;

// Stops the calling thread until the process ends.
[[noreturn]] inline void park_thread() {
    for (;;) ::pause();
}

// The C++ runtime is linked into each module with its own unwinder, which
// can hand a forced unwind to a handler only once it has set itself up; it
// does that on its first exception. Runs once per module; call it before a
// thread that may be stopped so starts (parked calls call it too).
inline void ready_for_forced_unwind() {
    static const bool ready = [] {
        try {
            throw 0;
        } catch (int) {
        }
        return true;
    }();
    (void)ready;
}

// A forced unwind carries no exception object, so the handlers' references
// are bound to nothing (never read); the undefined-behaviour checker is told
// so.

// fn(), a call into Python (which may give the GIL up and ask for it again):
// a thread that the ending interpreter stops inside it stops here. Frames
// inside fn still unwind, so fn should hold nothing that needs the GIL to be
// cleaned up (raw pointers from the C API, say).
template <class Fn>
__attribute__((no_sanitize("undefined"))) decltype(auto) parked(Fn &&fn) {
    ready_for_forced_unwind();
    try {
        return std::forward<Fn>(fn)();
    } catch (abi::__forced_unwind &) {
        park_thread();
    }
}

// A new reference from a parked C-API call; a null result raises the error
// set.
template <class Fn> py::object park_result(Fn &&fn) {
    PyObject *r = parked(std::forward<Fn>(fn));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// fn(*args, **kw), kwnames naming the last arguments as with vectorcall; a
// null result raises the error set.
inline py::object park_vectorcall(PyObject *fn, PyObject *const *args, size_t nargs,
                                  PyObject *kwnames = nullptr) {
    return park_result([&] { return PyObject_Vectorcall(fn, args, nargs, kwnames); });
}

// fn(*args)
template <typename... A> py::object park_call(py::handle fn, A &&...args) {
    std::array<PyObject *, sizeof...(A)> argv{py::handle(args).ptr()...};
    return park_vectorcall(fn.ptr(), argv.data(), sizeof...(A));
}

// fn(*args, **kwargs) with an argument tuple and a keyword dict.
inline py::object park_call_kw(py::handle fn, py::handle args, py::handle kwargs) {
    return park_result([&] { return PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()); });
}

// with lock: body(), for a lock that a daemon thread may wait for. Taking it
// (its type's __enter__) and giving it back (__exit__ with no error, on every
// way out of body) are parked calls; body's C++ exceptions leave as the
// Python errors they stand for.
void park_locked(py::handle lock, const std::function<void()> &body);

} // namespace zf
