#include "zf/runtime/gil.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <unordered_map>

namespace zf {
namespace {

// Threads that stop at std::terminate: pthread ids, 0 for a free place.
std::array<std::atomic<unsigned long>, 16> g_terminate_parks{};

bool parks_at_terminate() {
    const auto self = static_cast<unsigned long>(::pthread_self());
    for (const auto &id : g_terminate_parks)
        if (id.load() == self) return true;
    return false;
}

// One handler per C++ runtime: the one linked into this module and the
// process's shared one (which other libraries, PyTorch among them, use).
std::atomic<std::terminate_handler> g_own_former{nullptr}, g_shared_former{nullptr};

[[noreturn]] void run_former(std::terminate_handler former) {
    if (former) former();
    std::abort();
}

[[noreturn]] void own_terminate() {
    if (parks_at_terminate()) park_thread();
    run_former(g_own_former.load());
}

[[noreturn]] void shared_terminate() {
    if (parks_at_terminate()) park_thread();
    run_former(g_shared_former.load());
}

using SetTerminate = std::terminate_handler (*)(std::terminate_handler) noexcept;

void install_handlers() {
    static const bool installed = [] {
        g_own_former.store(std::set_terminate(own_terminate));
        if (void *lib = ::dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD)) {
            auto set = reinterpret_cast<SetTerminate>(::dlsym(lib, "_ZSt13set_terminatePFvvE"));
            // the same runtime as this module's (a build without a private copy)
            if (set && set != static_cast<SetTerminate>(&std::set_terminate))
                g_shared_former.store(set(shared_terminate));
            ::dlclose(lib);
        }
        return true;
    }();
    (void)installed;
}

// Stops the thread `id` at std::terminate from now on.
void park_at_terminate(unsigned long id) {
    for (auto &slot : g_terminate_parks) {
        unsigned long free = 0;
        if (slot.load() == id || slot.compare_exchange_strong(free, id)) break;
    }
    install_handlers();
}

unsigned long this_thread() { return static_cast<unsigned long>(::pthread_self()); }

// Gated calls under way (in all, and per thread), whether the interpreter has
// begun to exit and the thread that runs its exit functions.
std::mutex g_gate_mutex;
std::condition_variable g_gate_idle;
int64_t g_gated = 0;
std::unordered_map<unsigned long, int64_t> g_gated_by_thread;
std::atomic<bool> g_exit_begun{false};
std::atomic<unsigned long> g_exit_thread{0};
constexpr auto GATE_EXIT_WAIT = std::chrono::seconds(10);

// The exit function. A thread still inside a gated call after the wait is
// most likely inside another library's long computation (PyTorch's, say),
// whose own GIL guard would call std::terminate when the ending interpreter
// stops the thread: it stops there instead.
void wait_for_gated_calls() {
    g_exit_thread.store(this_thread());
    g_exit_begun.store(true);
    without_gil([] {
        std::unique_lock<std::mutex> held(g_gate_mutex);
        if (g_gate_idle.wait_for(held, GATE_EXIT_WAIT, [] { return g_gated == 0; })) return;
        for (const auto &entry : g_gated_by_thread) park_at_terminate(entry.first);
    });
}

// Registers wait_for_gated_calls with the interpreter's exit functions once
// (the GIL serialises the first calls).
void register_gate_exit() {
    static bool registered = false;
    if (registered) return;
    namespace py = pybind11;
    py::module_::import("atexit").attr("register")(py::cpp_function(wait_for_gated_calls));
    registered = true;
}

} // namespace

void exit_point() {
    if (!g_exit_begun.load() || g_exit_thread.load() == this_thread()) return;
    {
        std::lock_guard<std::mutex> held(g_gate_mutex);
        if (auto mine = g_gated_by_thread.find(this_thread()); mine != g_gated_by_thread.end()) {
            g_gated -= mine->second;
            g_gated_by_thread.erase(mine);
        }
        if (g_gated == 0) g_gate_idle.notify_all();
    }
    PyEval_SaveThread();
    park_thread();
}

ExitGate::ExitGate() {
    register_gate_exit();
    exit_point();
    std::lock_guard<std::mutex> held(g_gate_mutex);
    ++g_gated;
    ++g_gated_by_thread[this_thread()];
}

ExitGate::~ExitGate() {
    std::lock_guard<std::mutex> held(g_gate_mutex);
    if (auto mine = g_gated_by_thread.find(this_thread());
        mine != g_gated_by_thread.end() && --mine->second == 0)
        g_gated_by_thread.erase(mine);
    if (--g_gated == 0) g_gate_idle.notify_all();
}

void park_on_terminate_if_alive(pybind11::handle thread) {
    namespace py = pybind11;
    if (!py::bool_(thread.attr("is_alive")())) return;
    py::object ident = thread.attr("ident");
    if (ident.is_none()) return;
    const unsigned long id = PyLong_AsUnsignedLong(ident.ptr());
    if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    park_at_terminate(id);
}

} // namespace zf
