#include "algorithms/twosample/fork_guard.hpp"

#include "zf/runtime/gil.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zf::twosample {

namespace {

// Nobody takes the GIL while holding `mutex`. A forked child starts with a
// fresh guard, as a thread of the parent may have held the old one's mutex
// or waited on its condition.
struct ForkGuard {
    std::mutex mutex;
    std::condition_variable changed;
    int64_t busy = 0;    // threads inside a ForkHold
    int64_t forking = 0; // forks under way: between their before and after handlers
};
std::atomic<ForkGuard *> g_fork_guard{new ForkGuard};
constexpr auto FORK_WAIT = std::chrono::seconds(10);

thread_local int t_fork_holds = 0; // only a thread's outermost hold counts
thread_local int t_generator_locks = 0;
// This thread's forks counted in `forking`: a fork whose before handlers ran
// while the module was still loading runs its after handlers without having
// been counted.
thread_local int t_forks_counted = 0;

// The calling thread's share of `busy`.
int64_t own_share() { return t_fork_holds > 0 ? 1 : 0; }

void before_fork() {
    ForkGuard &guard = *g_fork_guard.load();
    const int64_t own = own_share();
    without_gil([&] {
        std::unique_lock<std::mutex> held(guard.mutex);
        ++guard.forking;
        ++t_forks_counted;
        guard.changed.wait_for(held, FORK_WAIT, [&] { return guard.busy == own; });
    });
}

void after_fork_in_parent() {
    if (t_forks_counted == 0) return;
    --t_forks_counted;
    ForkGuard &guard = *g_fork_guard.load();
    std::lock_guard<std::mutex> held(guard.mutex);
    if (--guard.forking == 0) guard.changed.notify_all(); // the last fork out lets the tests go on
}

// Only the forking thread exists in the child, with its holds and its forks
// still under way (this one forked from a fork handler of an outer one):
// they end there as in the parent.
void after_fork_in_child() {
    if (t_forks_counted > 0) --t_forks_counted;
    auto *fresh = new ForkGuard;
    fresh->busy = own_share();
    fresh->forking = t_forks_counted;
    g_fork_guard.store(fresh);
}

} // namespace

void install_fork_guard() {
    py::module_::import("os").attr("register_at_fork")(
        py::arg("before") = py::cpp_function(before_fork),
        py::arg("after_in_parent") = py::cpp_function(after_fork_in_parent),
        py::arg("after_in_child") = py::cpp_function(after_fork_in_child));
}

ForkHold::ForkHold() {
    if (t_fork_holds++ > 0) return;
    ForkGuard &guard = *g_fork_guard.load();
    {
        std::lock_guard<std::mutex> held(guard.mutex);
        if (guard.forking == 0) {
            ++guard.busy;
            return;
        }
    }
    without_gil([&] {
        std::unique_lock<std::mutex> held(guard.mutex);
        guard.changed.wait(held, [&] { return guard.forking == 0; });
        ++guard.busy;
    });
}

ForkHold::~ForkHold() {
    if (--t_fork_holds > 0) return;
    ForkGuard &guard = *g_fork_guard.load();
    std::lock_guard<std::mutex> held(guard.mutex);
    --guard.busy;
    guard.changed.notify_all();
}

GeneratorLock::GeneratorLock(py::handle rng) {
    py::object bitgen = py::getattr(rng, "_bit_generator", py::none());
    lock_ = py::getattr(bitgen, "lock", py::none());
    if (!lock_.is_none()) lock_.attr("acquire")();
    ++t_generator_locks;
}

GeneratorLock::~GeneratorLock() {
    --t_generator_locks;
    if (lock_.is_none()) return;
    PyObject *r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(lock_.ptr());
}

bool holds_generator_lock() { return t_generator_locks > 0; }

} // namespace zf::twosample
