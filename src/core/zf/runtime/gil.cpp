#include "zf/runtime/gil.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace zf {
namespace {

unsigned long this_thread() { return static_cast<unsigned long>(::pthread_self()); }

// ------------------------------------------------------- the process's gate
//
// What every module calls. The functions and their state live in the module
// that published them (the first one loaded); the table holds plain types
// only, since each module carries a C++ runtime of its own.
struct GateTable {
    size_t size;                          // sizeof(GateTable) of the publisher
    const std::atomic<bool> *exit_begun;  // read inline by exit_point()
    void (*enter)();
    void (*leave)();
    void (*point)();
    bool (*parks_at_terminate)();
    void (*note_thread)();
    void (*mark_thread)(unsigned long id);
};

constexpr const char *GATE_KEY = "zentory_sdk.fast.exit_gate";
constexpr const char *GATE_CAPSULE = "zentory_sdk.fast.exit_gate.v1";
constexpr auto GATE_EXIT_WAIT = std::chrono::seconds(10);

// The table this module uses (its own or another module's), set at load.
std::atomic<const GateTable *> g_table{nullptr};

// ---- the publisher's side: used only in the module whose table is in use

// A thread that made a gated call or noted itself. The thread owns it; the
// registry below only refers to it, so a later thread that gets the same
// pthread id never inherits its mark.
struct ThreadRecord {
    std::atomic<bool> parks_at_terminate{false};
    int64_t gated = 0; // calls under way on the thread, under g_mutex
};
thread_local std::shared_ptr<ThreadRecord> t_record;

std::mutex g_mutex;
std::condition_variable g_idle;
int64_t g_gated = 0; // gated calls under way in the process
// the threads known by their current pthread id (an ended thread's entry
// has expired, and is replaced when a new thread with that id notes itself)
std::unordered_map<unsigned long, std::weak_ptr<ThreadRecord>> g_known;
std::atomic<bool> g_exit_begun{false};
std::atomic<unsigned long> g_exit_thread{0};

ThreadRecord &record_locked() {
    if (!t_record) {
        t_record = std::make_shared<ThreadRecord>();
        g_known[this_thread()] = t_record;
    }
    return *t_record;
}

bool stops_here() { return g_exit_begun.load() && g_exit_thread.load() != this_thread(); }

// The calling thread, stopped for good with the GIL given up (when it holds
// it: a forced unwind that crosses a gate comes without).
[[noreturn]] void stop_thread() {
    if (PyGILState_Check()) PyEval_SaveThread();
    park_thread();
}

void gate_point() {
    if (!stops_here()) return;
    {
        std::lock_guard<std::mutex> held(g_mutex);
        if (t_record) {
            g_gated -= t_record->gated;
            t_record->gated = 0;
        }
        if (g_gated == 0) g_idle.notify_all();
    }
    stop_thread();
}

void gate_enter() {
    gate_point();
    std::lock_guard<std::mutex> held(g_mutex);
    ++record_locked().gated;
    ++g_gated;
}

void gate_leave() {
    bool stop;
    {
        std::lock_guard<std::mutex> held(g_mutex);
        if (t_record && t_record->gated > 0) {
            --t_record->gated;
            --g_gated;
        }
        if (g_gated == 0) g_idle.notify_all();
        stop = stops_here();
    }
    // once the interpreter exits, the call does not return to its caller
    if (stop) stop_thread();
}

bool gate_parks_at_terminate() { return t_record && t_record->parks_at_terminate.load(); }

void gate_note_thread() {
    std::lock_guard<std::mutex> held(g_mutex);
    record_locked();
}

// std::terminate handlers: one for the C++ runtime linked into each module
// (installed at load) and one for the process's shared runtime (which other
// libraries, PyTorch among them, use; installed by the publisher once it
// marks a thread).
std::atomic<std::terminate_handler> g_own_former{nullptr}, g_shared_former{nullptr};

[[noreturn]] void run_former(std::terminate_handler former) {
    if (former) former();
    std::abort();
}

bool parks_at_terminate() {
    const GateTable *table = g_table.load();
    return table && table->parks_at_terminate();
}

[[noreturn]] void own_terminate() {
    if (parks_at_terminate()) stop_thread();
    run_former(g_own_former.load());
}

[[noreturn]] void shared_terminate() {
    if (parks_at_terminate()) stop_thread();
    run_former(g_shared_former.load());
}

using SetTerminate = std::terminate_handler (*)(std::terminate_handler) noexcept;

void install_shared_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (void *lib = ::dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD)) {
            auto set = reinterpret_cast<SetTerminate>(::dlsym(lib, "_ZSt13set_terminatePFvvE"));
            // the same runtime as this module's (a build without a private copy)
            if (set && set != static_cast<SetTerminate>(&std::set_terminate))
                g_shared_former.store(set(shared_terminate));
            ::dlclose(lib);
        }
    });
}

void mark_locked(ThreadRecord &record) {
    record.parks_at_terminate.store(true);
    install_shared_handler();
}

void gate_mark_thread(unsigned long id) {
    std::lock_guard<std::mutex> held(g_mutex);
    auto known = g_known.find(id);
    if (known == g_known.end()) return;
    if (auto record = known->second.lock()) mark_locked(*record);
}

void begin_exit(unsigned long exit_thread) {
    g_exit_thread.store(exit_thread);
    g_exit_begun.store(true);
}

// The exit function: waits for the gated calls under way, then lets every
// thread that ever made one (but the exiting one) stop at std::terminate, as
// it may be inside another library's computation by now, or still in a
// gated call after the wait (PyTorch's, say, whose own GIL guard calls
// std::terminate when the ending interpreter stops the thread).
void wait_for_gated_calls() {
    begin_exit(this_thread());
    without_gil([] {
        std::unique_lock<std::mutex> held(g_mutex);
        g_idle.wait_for(held, GATE_EXIT_WAIT, [] { return g_gated == 0; });
        for (const auto &[id, known] : g_known)
            if (auto record = known.lock(); record && id != this_thread()) mark_locked(*record);
    });
}

const GateTable OWN_TABLE = {sizeof(GateTable), &g_exit_begun,           gate_enter,
                             gate_leave,        gate_point,              gate_parks_at_terminate,
                             gate_note_thread,  gate_mark_thread};

// This module's table in use: another module's, published earlier, or its
// own, published now with the exit wait registered (or, when the exit
// functions already run and the wait would never run, with exit begun).
const GateTable *join_gate() {
    namespace py = pybind11;
    if (const GateTable *table = g_table.load()) return table;
    PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) throw py::error_already_set();
    PyObject *found = PyDict_GetItemString(dict, GATE_KEY); // borrowed
    const GateTable *table = nullptr;
    if (found && PyCapsule_IsValid(found, GATE_CAPSULE)) {
        auto *other = static_cast<const GateTable *>(PyCapsule_GetPointer(found, GATE_CAPSULE));
        if (other && other->size == sizeof(GateTable)) table = other;
    }
    if (!table) {
        // publish ours (a gate of another build is left alone: the two work apart)
        if (!found) {
            py::capsule capsule(static_cast<const void *>(&OWN_TABLE), GATE_CAPSULE);
            if (PyDict_SetItemString(dict, GATE_KEY, capsule.ptr()) < 0) throw py::error_already_set();
        }
        py::object threading = py::module_::import("threading");
        py::object main = threading.attr("main_thread")();
        if (py::bool_(main.attr("is_alive")())) {
            py::module_::import("atexit").attr("register")(py::cpp_function(wait_for_gated_calls));
        } else {
            // the main thread has stopped: the exit functions run
            begin_exit(PyLong_AsUnsignedLong(main.attr("ident").ptr()));
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        table = &OWN_TABLE;
    }
    g_table.store(table);
    return table;
}

const GateTable &table() {
    const GateTable *table = g_table.load();
    return table ? *table : *join_gate();
}

} // namespace

void install_exit_gate() {
    ready_for_forced_unwind();
    static std::once_flag once;
    std::call_once(once, [] { g_own_former.store(std::set_terminate(own_terminate)); });
    join_gate();
}

void exit_point() {
    const GateTable &gate = table();
    if (gate.exit_begun->load(std::memory_order_relaxed)) gate.point();
}

ExitGate::ExitGate() { table().enter(); }

ExitGate::~ExitGate() { table().leave(); }

void note_this_thread() { table().note_thread(); }

void park_on_terminate_if_alive(pybind11::handle thread) {
    namespace py = pybind11;
    if (!py::bool_(thread.attr("is_alive")())) return;
    py::object ident = thread.attr("ident");
    if (ident.is_none()) return;
    const unsigned long id = PyLong_AsUnsignedLong(ident.ptr());
    if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    table().mark_thread(id);
}

} // namespace zf
