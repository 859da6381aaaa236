// Giving the GIL up around native work, and calling into Python, on threads
// that may still run when the interpreter shuts down.
//
// Any module function can run on a daemon thread, and CPython 3.11 ends such
// a thread that wants the GIL back during finalisation with a forced unwind
// (pthread_exit). Unwinding through a noexcept frame (the destructor that
// takes the GIL back, above all) calls std::terminate, and every other C++
// frame would drop its Python references without the GIL while the
// interpreter is torn down. The helpers below stop the thread for good at the
// point where it asks for the GIL instead, before any frame of this library
// unwinds: the process is ending anyway, and its exit ends the thread.
#pragma once

#include "zf/runtime/daemon_call.hpp"

#include <Python.h>
#include <type_traits>
#include <utility>

namespace zf {

// Takes the GIL back after PyEval_SaveThread; a thread that the ending
// interpreter will not let have it stops here.
inline void retake_gil(PyThreadState *state) {
    parked([&] { PyEval_RestoreThread(state); });
}

// Holds the GIL released for its lifetime; use it in place of
// py::gil_scoped_release and Py_BEGIN/END_ALLOW_THREADS.
class GilReleased {
  public:
    GilReleased() {
        ready_for_forced_unwind();
        state_ = PyEval_SaveThread();
    }
    ~GilReleased() { retake_gil(state_); }
    GilReleased(const GilReleased &) = delete;
    GilReleased &operator=(const GilReleased &) = delete;

  private:
    PyThreadState *state_;
};

// fn() with the GIL released.
template <class Fn> decltype(auto) without_gil(Fn &&fn) {
    GilReleased released;
    return std::forward<Fn>(fn)();
}

// Native calls that a daemon thread may be inside when the interpreter ends
// (the compute kernels, initialize_adapter). Once the interpreter runs its
// exit functions, a thread other than the one that runs them ends where it
// would enter such a call, at its next exit_point() inside one, or where it
// would return from one: the call raises SystemExit (a result nobody can use
// any more is dropped), which ends a thread quietly, and the thread's caller
// never runs on as if the call had completed. The first exit function waits,
// 10 s at most, until no such call is under way and every thread ended so has
// ended, so that no thread of ours runs into the interpreter's teardown, and
// an exit function that joins such a thread later returns. A thread that ever
// made such a call and is still alive when the wait ends stops at
// std::terminate from then on, should another library's code end there (its
// own GIL guard, unwound as the interpreter ends), instead of aborting the
// process; one that the ending interpreter unwinds through a gated call
// stops there for good, with every frame of this library intact.
//
// "The exit functions run" means: the main thread has stopped and no other
// non-daemon thread is alive. A forked child starts with none of its parent's
// calls under way, and has begun to exit only when the thread that forked
// runs the exit functions (the child then runs the rest of them).
//
// The state is one per process, whichever module holds it: the first module
// to load publishes it in the interpreter's state dict, registers the exit
// wait with the exit functions, and every later module uses that one.
// Construct an ExitGate with the GIL held; leave() it on the way out.
class ExitGate {
  public:
    ExitGate(); // raises SystemExit instead, once the thread is to end
    // Left by an error: counted out. Unwound by the ending interpreter
    // (without the GIL): the thread stops here for good.
    ~ExitGate();
    // The way out of a call that completed: counted out; raises SystemExit,
    // and so drops the result, once the thread is to end.
    void leave();
    ExitGate(const ExitGate &) = delete;
    ExitGate &operator=(const ExitGate &) = delete;

  private:
    bool open_ = true;
};

// fn() as one gated call (see ExitGate), with the GIL held.
template <class Fn> auto gated(Fn &&fn) {
    ExitGate gate;
    if constexpr (std::is_void_v<decltype(std::forward<Fn>(fn)())>) {
        std::forward<Fn>(fn)();
        gate.leave();
    } else {
        auto result = std::forward<Fn>(fn)();
        gate.leave();
        return result;
    }
}

// Inside an ExitGate, with the GIL held: where the thread ends (SystemExit)
// once the interpreter has begun to exit (before a NumPy product, say).
void exit_point();

// Inside an ExitGate, without the GIL: whether the thread is to end at its
// next exit_point() (native work checks it and stops early).
bool exit_due();

// At module load, with the GIL held: joins the process's exit gate (see
// ExitGate) and makes this module's C++ runtime ready for a forced unwind.
void install_exit_gate();

// Called by a thread that may be inside another library's call when the
// interpreter ends, so that park_on_terminate_if_alive can find it.
void note_this_thread();

// For a thread that is still inside another library's call when the
// interpreter ends (an exit wait gave up on it): should that library's code
// end in std::terminate (its own GIL guard unwound at shutdown), the thread
// stops there instead of aborting the process. `thread` is a
// threading.Thread that called note_this_thread(); a thread that has ended,
// or never called it, is left alone (a later thread that reuses its id
// too).
void park_on_terminate_if_alive(pybind11::handle thread);

} // namespace zf
