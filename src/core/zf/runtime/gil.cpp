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
// only, since each module carries a C++ runtime of its own: a function tells
// its caller that the thread is to end, and the caller raises SystemExit in
// its own runtime.
struct GateTable {
    size_t size;                          // sizeof(GateTable) of the publisher
    const std::atomic<bool> *exit_begun;  // read inline by exit_point()
    bool (*enter)();                      // true: the thread ends instead
    bool (*leave)(bool returning);        // true: returning, the thread ends instead
    bool (*point)();                      // true: the thread ends here
    bool (*due)();                        // as point(), without the GIL, recording nothing
    bool (*parks_at_terminate)();
    void (*note_thread)();
    void (*mark_thread)(unsigned long id);
};

constexpr const char *GATE_KEY = "zentory_sdk.fast.exit_gate";
constexpr const char *GATE_CAPSULE = "zentory_sdk.fast.exit_gate.v2";
constexpr auto GATE_EXIT_WAIT = std::chrono::seconds(10);

// The table this module uses (its own or another module's), set at load.
std::atomic<const GateTable *> g_table{nullptr};

// ---- the publisher's side: used only in the module whose table is in use

// A thread that made a gated call or noted itself. The thread owns it; the
// registry below only refers to it, so a later thread that gets the same
// pthread id never inherits its mark.
struct ThreadRecord {
    std::atomic<bool> parks_at_terminate{false};
    int64_t gated = 0;   // calls under way on the thread, under the state's mutex
    bool ending = false; // told to end (SystemExit), under the state's mutex
};

// The calls and threads of the process. A forked child gets a fresh one: the
// parent's threads, which may hold its mutex or wait on its condition, do not
// exist there. An old one is never freed.
struct GateState {
    std::mutex mutex;
    std::condition_variable idle; // a call or an ending thread is done
    int64_t gated = 0;            // gated calls under way in the process
    int64_t ending = 0;           // threads told to end that have not ended yet
    // the threads known by their current pthread id (an ended thread's entry
    // has expired, and is replaced when a new thread with that id notes itself)
    std::unordered_map<unsigned long, std::weak_ptr<ThreadRecord>> known;
};
std::atomic<GateState *> g_state{new GateState};

std::atomic<bool> g_exit_begun{false};
std::atomic<unsigned long> g_exit_thread{0};

// The calling thread's record, alive as long as the thread: at its end an
// ending thread is counted out.
struct ThreadSlot {
    std::shared_ptr<ThreadRecord> record;
    ~ThreadSlot() {
        // `ending` is written by this thread alone
        if (!record || !record->ending) return;
        GateState &gate = *g_state.load();
        std::lock_guard<std::mutex> held(gate.mutex);
        record->ending = false;
        --gate.ending;
        gate.idle.notify_all();
    }
};
thread_local ThreadSlot t_slot;

ThreadRecord &record_locked(GateState &gate) {
    if (!t_slot.record) {
        t_slot.record = std::make_shared<ThreadRecord>();
        gate.known[this_thread()] = t_slot.record;
    }
    return *t_slot.record;
}

bool ends_here() { return g_exit_begun.load() && g_exit_thread.load() != this_thread(); }

// The calling thread is told to end: counted until it has.
void ending_locked(GateState &gate) {
    ThreadRecord &record = record_locked(gate);
    if (!record.ending) {
        record.ending = true;
        ++gate.ending;
    }
}

bool gate_point() {
    if (!ends_here()) return false;
    GateState &gate = *g_state.load();
    std::lock_guard<std::mutex> held(gate.mutex);
    ending_locked(gate);
    return true;
}

bool gate_enter() {
    if (gate_point()) return true;
    GateState &gate = *g_state.load();
    std::lock_guard<std::mutex> held(gate.mutex);
    ++record_locked(gate).gated;
    ++gate.gated;
    return false;
}

bool gate_leave(bool returning) {
    GateState &gate = *g_state.load();
    std::lock_guard<std::mutex> held(gate.mutex);
    if (t_slot.record && t_slot.record->gated > 0) {
        --t_slot.record->gated;
        --gate.gated;
    }
    const bool ends = returning && ends_here();
    if (ends) ending_locked(gate);
    if (gate.gated == 0) gate.idle.notify_all();
    return ends;
}

bool gate_due() { return ends_here(); }

bool gate_parks_at_terminate() {
    return t_slot.record && t_slot.record->parks_at_terminate.load();
}

void gate_note_thread() {
    GateState &gate = *g_state.load();
    std::lock_guard<std::mutex> held(gate.mutex);
    record_locked(gate);
}

// In a forked child: only the thread that forked exists, with its own calls
// under way (a fork from code that a gated call runs). The child is a new
// process: it runs exit functions only when that thread runs them (it then
// goes on with the parent's remaining ones); otherwise nothing of the
// parent's exit holds there: no thread is told to end or stops at
// std::terminate, and a call on any thread goes through.
void gate_after_fork_in_child() {
    auto *fresh = new GateState;
    if (const auto &record = t_slot.record) {
        record->ending = false;
        record->parks_at_terminate.store(false);
        fresh->known[this_thread()] = record;
        fresh->gated = record->gated;
    }
    g_state.store(fresh);
    if (g_exit_thread.load() != this_thread()) {
        g_exit_begun.store(false);
        g_exit_thread.store(0);
    }
}

// The calling thread, stopped for good with the GIL given up (when it holds
// it: a forced unwind that crosses a gate comes without).
[[noreturn]] void stop_thread() {
    if (PyGILState_Check()) PyEval_SaveThread();
    park_thread();
}

[[noreturn]] void end_this_thread() {
    PyErr_SetNone(PyExc_SystemExit);
    throw pybind11::error_already_set();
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

void mark(ThreadRecord &record) {
    record.parks_at_terminate.store(true);
    install_shared_handler();
}

void gate_mark_thread(unsigned long id) {
    GateState &gate = *g_state.load();
    std::lock_guard<std::mutex> held(gate.mutex);
    auto known = gate.known.find(id);
    if (known == gate.known.end()) return;
    if (auto record = known->second.lock()) mark(*record);
}

void begin_exit(unsigned long exit_thread) {
    g_exit_thread.store(exit_thread);
    g_exit_begun.store(true);
}

// The exit function: waits for the gated calls under way and for the threads
// told to end, then lets every thread that ever made a gated call (but the
// exiting one) and is still alive stop at std::terminate, as it may be inside
// another library's computation by now, or still in a gated call after the
// wait (PyTorch's, say, whose own GIL guard calls std::terminate when the
// ending interpreter stops the thread).
void wait_for_gated_calls() {
    begin_exit(this_thread());
    without_gil([] {
        GateState &gate = *g_state.load();
        std::unique_lock<std::mutex> held(gate.mutex);
        gate.idle.wait_for(held, GATE_EXIT_WAIT, [&] { return gate.gated == 0 && gate.ending == 0; });
        for (const auto &[id, known] : gate.known)
            if (auto record = known.lock(); record && id != this_thread()) mark(*record);
    });
}

const GateTable OWN_TABLE = {sizeof(GateTable), &g_exit_begun,     gate_enter,
                             gate_leave,        gate_point,        gate_due,
                             gate_parks_at_terminate,              gate_note_thread,
                             gate_mark_thread};

// Whether the exit functions run (or are about to): they run once the main
// thread has stopped and no other non-daemon thread is alive, as the
// interpreter joins those first.
bool exit_functions_run(pybind11::handle threading) {
    namespace py = pybind11;
    py::object main = threading.attr("main_thread")();
    if (py::bool_(main.attr("is_alive")())) return false;
    for (py::handle thread : threading.attr("enumerate")()) {
        if (thread.is(main)) continue;
        if (!py::bool_(thread.attr("daemon")) && py::bool_(thread.attr("is_alive")())) return false;
    }
    return true;
}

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
        py::module_::import("os").attr("register_at_fork")(
            py::arg("after_in_child") = py::cpp_function(gate_after_fork_in_child));
        if (!exit_functions_run(threading)) {
            py::module_::import("atexit").attr("register")(py::cpp_function(wait_for_gated_calls));
        } else {
            // the exit wait would never run: the thread that runs the exit
            // functions is the main thread
            py::object main = threading.attr("main_thread")();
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
    if (gate.exit_begun->load(std::memory_order_relaxed) && gate.point()) end_this_thread();
}

bool exit_due() {
    const GateTable &gate = table();
    return gate.exit_begun->load(std::memory_order_relaxed) && gate.due();
}

ExitGate::ExitGate() {
    if (table().enter()) end_this_thread();
}

void ExitGate::leave() {
    open_ = false;
    if (table().leave(true)) end_this_thread();
}

ExitGate::~ExitGate() {
    if (!open_) return;
    table().leave(false);
    // a forced unwind from the ending interpreter: the frames further out
    // must not drop their references without the GIL
    if (!PyGILState_Check()) stop_thread();
}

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
