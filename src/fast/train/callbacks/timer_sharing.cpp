#include "train/callbacks/timer_sharing.hpp"

#include "train/callbacks/trainer_hooks.hpp"
#include "zf/runtime/gil.hpp"
#include "zf/runtime/pycall.hpp"
#include "zf/runtime/pyops.hpp"

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zf::timer_sharing {
namespace {

using hooks::loaded_module;
using hooks::log_error;

void log_text(const Call &c, const char *prefix, const char *text) {
    c.lookup("logging").attr("error")(py::str(std::string(prefix) + text));
}

// What the timer's decisions travel through: the key-value store of the
// default group, which every process of the run reaches alike, whatever
// groups the application made before or makes later. No group is made for
// the timer, so the count of groups stays in step on every process also where
// the others hold no callback.
//
// A default group made again on the same store gets the same name, and so
// the same keys, and an earlier group that ended abnormally may have left
// keys there. So every key that a process reads is named by a token drawn
// for this run: each process other than the main one asks to join under a
// token of its own, the main one answers each with this run's session
// token, and the decisions are kept below the session. The keys, below the
// store's own prefix:
//   <prefix>member/<rank>                a process other than the main one
//                                        asks to join, under its token; the
//                                        main process removes it once joined
//   <prefix>answer/<token>               the main process's answer: the
//                                        session, or "-" where it shares
//                                        nothing; the asking process removes it
//   <prefix><session>/joined/<rank>      that process has the session; the
//                                        main process removes it
//   <prefix><session>/decision/<n>       the main process's n-th decision,
//                                        "1" or "0" ("-": it shares none)
//   <prefix><session>/decision/<n>/read  how many others read it; the last
//                                        removes both
// A group that ends normally leaves no key behind. Every training run joins
// anew (start_over), as the processes that hold the callback may differ from
// one run to the next; decisions are counted per run in each process, and
// every process that holds the callback takes one at every step end, so the
// n-th decision is the same step's everywhere.
const char *const TIMER_KEYS = "zentory_sdk/evaluation_timer/";
const char *const SHARE_FAILED = "Could not share the evaluation timer between processes: ";
constexpr char NO_SESSION[] = "-";

struct TimerChannel {
    PyObject *world = nullptr; // weak reference to the default group it serves
    // this training run's, from its start (start_over)
    long long decisions = 0; // decisions taken so far
    std::string session;     // the run's session, once this process joined
    bool failed = false;     // nothing is shared any more in this run
    // the group's: a decision was lost, so this process is out of step
    bool lost = false;
};

TimerChannel &timer_channel() {
    static TimerChannel channel;
    return channel;
}

py::str timer_key(const std::string &name) { return py::str(TIMER_KEYS + name); }

py::str member_key(long long rank) { return timer_key("member/" + std::to_string(rank)); }

py::str joined_key(const std::string &session, long long rank) {
    return timer_key(session + "/joined/" + std::to_string(rank));
}

py::list key_list(py::handle key) {
    py::list keys;
    keys.append(key);
    return keys;
}

// 128 random bits, as 32 hex digits.
std::string fresh_token() {
    static const char digits[] = "0123456789abcdef";
    std::random_device device;
    std::string token;
    for (int word = 0; word < 4; ++word)
        for (uint32_t bits = device(), k = 0; k < 8; ++k, bits >>= 4) token += digits[bits & 15];
    return token;
}

// store.get(key) as bytes.
std::string stored(py::handle store, py::handle key) {
    py::object value = call_method(store, ZF_NAME("get"), key);
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value.ptr(), &data, &size) < 0) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

void store_set(py::handle store, py::handle key, const std::string &value) {
    call_method(store, ZF_NAME("set"), key, py::str(value));
}

using Clock = std::chrono::steady_clock;

// The main process's side of the join, at its first decision of a run: it
// waits until every other process has asked, answers each with a new session
// (kept in `session` from then on) and waits until each has it, all within
// `limit` (a time span). A token met first may be an earlier group's, whose
// process never asked again: then the process's own token is answered as soon
// as it stands there.
void open_session(py::handle store, long long world_size, py::handle limit, std::string &session) {
    const double seconds = PyFloat_AsDouble(call_method(limit, ZF_NAME("total_seconds")).ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    py::list members;
    for (long long rank = 1; rank < world_size; ++rank) members.append(member_key(rank));
    call_method(store, ZF_NAME("wait"), members, limit);
    session = fresh_token();
    std::vector<std::string> tokens(static_cast<size_t>(world_size));
    std::vector<long long> pending;
    for (long long rank = 1; rank < world_size; ++rank) pending.push_back(rank);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        std::vector<long long> still;
        for (long long rank : pending) {
            if (!tokens[rank].empty() && truthy(call_method(store, ZF_NAME("check"), key_list(joined_key(session, rank)))))
                continue;
            still.push_back(rank);
            const std::string token = stored(store, member_key(rank));
            if (token == tokens[rank]) continue;
            if (!tokens[rank].empty()) call_method(store, ZF_NAME("delete_key"), timer_key("answer/" + tokens[rank]));
            tokens[rank] = token;
            store_set(store, timer_key("answer/" + token), session);
        }
        pending.swap(still);
        if (pending.empty()) break;
        if (Clock::now() >= deadline) {
            PyErr_Format(PyExc_TimeoutError, "process %lld did not take the session within %S", pending.front(),
                         limit.ptr());
            throw py::error_already_set();
        }
        without_gil([&] { std::this_thread::sleep_for(pause); });
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    for (long long rank = 1; rank < world_size; ++rank) {
        call_method(store, ZF_NAME("delete_key"), member_key(rank));
        call_method(store, ZF_NAME("delete_key"), joined_key(session, rank));
    }
}

// After the main process's join failed: tells every process that asked, and
// every one that may hold the session, that nothing is shared, so that they
// leave the shared path with it. As far as the store lets it.
void close_session(py::handle store, long long world_size, const std::string &session) {
    auto ignore = [](py::error_already_set &) {};
    for (long long rank = 1; rank < world_size; ++rank)
        guarded(
            [&] {
                py::str member = member_key(rank);
                if (!truthy(call_method(store, ZF_NAME("check"), key_list(member)))) return;
                store_set(store, timer_key("answer/" + stored(store, member)), NO_SESSION);
                call_method(store, ZF_NAME("delete_key"), member);
            },
            ignore);
    if (!session.empty())
        guarded([&] { store_set(store, timer_key(session + "/decision/0"), NO_SESSION); }, ignore);
}

// Another process's side of the join, at its first decision of a run: it
// asks under a fresh token and takes the main process's answer, waiting at
// most `limit` (the main process answers within half of it). Empty where the
// main process shares nothing.
std::string join_session(py::handle store, long long rank, py::handle limit) {
    const std::string token = fresh_token();
    store_set(store, member_key(rank), token);
    py::str answer = timer_key("answer/" + token);
    call_method(store, ZF_NAME("wait"), key_list(answer), limit);
    std::string session = stored(store, answer);
    call_method(store, ZF_NAME("delete_key"), answer);
    if (session == NO_SESSION) return {};
    store_set(store, joined_key(session, rank), "1");
    return session;
}

// Another process's reading of the n-th decision, once the main process has
// published it; empty where the main process shares none.
std::optional<bool> read_decision(py::handle store, const TimerChannel &ch, long long world_size,
                                  py::handle limit) {
    const std::string name = ch.session + "/decision/" + std::to_string(ch.decisions);
    py::str key = timer_key(name), read = timer_key(name + "/read");
    call_method(store, ZF_NAME("wait"), key_list(key), limit);
    const std::string value = stored(store, key);
    static PyObject *const one = PyLong_FromLong(1);
    if (to_int64(call_method(store, ZF_NAME("add"), read, one)) == world_size - 1) {
        call_method(store, ZF_NAME("delete_key"), key);
        call_method(store, ZF_NAME("delete_key"), read);
    }
    if (value == NO_SESSION) return std::nullopt;
    return value == "1";
}

// Raises RuntimeError("<what>: <the store's error>") from the store's error,
// after marking this process out of step for the rest of the group.
[[noreturn]] void lost_step(TimerChannel &ch, const char *what, py::error_already_set &e) {
    ch.lost = true;
    py::object cause = e.value();
    py::object error = steal(PyObject_CallOneArg(PyExc_RuntimeError,
                                                 steal(PyUnicode_FromFormat("%s: %S", what, cause.ptr())).ptr()));
    PyException_SetCause(error.ptr(), cause.release().ptr());
    PyErr_SetObject(PyExc_RuntimeError, error.ptr());
    throw py::error_already_set();
}

} // namespace

void start_over() {
    TimerChannel &ch = timer_channel();
    ch.decisions = 0;
    ch.session.clear();
    ch.failed = false;
}

py::object process_group_module() {
    py::object dist = loaded_module(ZF_NAME("torch.distributed"));
    if (dist.is_none()) return dist; // never imported: no group exists
    if (!truthy(call_method(dist, ZF_NAME("is_available"))) || !truthy(call_method(dist, ZF_NAME("is_initialized"))))
        return py::none();
    static PyObject *const one = PyLong_FromLong(1);
    if (compare(call_method(dist, ZF_NAME("get_world_size")), one, Py_LE)) return py::none();
    return dist;
}

// The flag of the world's main process (global rank 0), handed to every
// process of the default group through its store. Every wait is bounded by
// the trainer's own limit for a collective (`ddp_timeout`, in seconds) and
// holds no GIL (the store's calls let it go).
//
// Where the main process does not find every other process at its first
// decision (one that holds no callback never asks), or what every process
// meets alike fails (no store), the failure is logged and nothing is shared
// any more in this default group: the answer is then empty, on every process
// alike. Once joined, a process that cannot take part in a decision raises,
// there and at every later decision in the group: it would otherwise go out
// of step with the others, which evaluate on the main process's word.
std::optional<bool> shared_flag(const Call &c, py::handle dist, py::handle args, bool flag) {
    TimerChannel &ch = timer_channel();
    py::object world = get_attr(get_attr(dist, ZF_NAME("group")), ZF_NAME("WORLD"));
    if (!ch.world || PyWeakref_GetObject(ch.world) != world.ptr()) { // a new default group: start afresh
        PyObject *ref = PyWeakref_NewRef(world.ptr(), nullptr);
        if (!ref) throw py::error_already_set();
        Py_XDECREF(ch.world);
        ch = TimerChannel{.world = ref};
    }
    if (ch.lost) {
        PyErr_SetString(PyExc_RuntimeError, "An evaluation timer's decision was lost earlier in this default group, "
                                            "so the processes are out of step");
        throw py::error_already_set();
    }
    if (ch.failed) return std::nullopt;
    static PyObject *const default_limit = PyLong_FromLong(1800);
    py::object seconds = py::getattr(args, ZF_NAME("ddp_timeout"), default_limit);
    py::object limit = call_kw(get_attr(loaded_module(ZF_NAME("datetime")), ZF_NAME("timedelta")), {},
                               {{ZF_NAME("seconds"), seconds}});
    py::object store;
    long long rank = 0, size = 0;
    auto give_up = [&](py::error_already_set &e) {
        ch.failed = true;
        log_error(c, SHARE_FAILED, e);
    };
    const bool reached = guarded(
        [&] {
            store = call_method(world, ZF_NAME("get_group_store"));
            rank = to_int64(call_method(dist, ZF_NAME("get_rank")));
            size = to_int64(call_method(dist, ZF_NAME("get_world_size")));
            return true;
        },
        [&](py::error_already_set &e) {
            give_up(e);
            return false;
        });
    if (!reached) return std::nullopt;

    if (rank == 0) {
        if (ch.session.empty()) {
            // A process without the callback goes meanwhile into its next
            // collective, which the group's own timeout ends (the Trainer
            // makes the group with ddp_timeout off the CPU): the main
            // process gives up its join within half of that, in time.
            static PyObject *const two = PyLong_FromLong(2);
            py::object join_limit = steal(PyNumber_TrueDivide(limit.ptr(), two));
            std::string session;
            const bool joined = guarded(
                [&] {
                    open_session(store, size, join_limit, session);
                    return true;
                },
                [&](py::error_already_set &e) {
                    give_up(e);
                    close_session(store, size, session);
                    return false;
                });
            if (!joined) return std::nullopt;
            ch.session = session;
        }
        guarded(
            [&] {
                store_set(store, timer_key(ch.session + "/decision/" + std::to_string(ch.decisions)),
                          flag ? "1" : "0");
            },
            [&](py::error_already_set &e) {
                lost_step(ch, "Could not hand the evaluation timer's decision to the other processes", e);
            });
        ++ch.decisions;
        return flag;
    }

    return guarded(
        [&]() -> std::optional<bool> {
            if (ch.session.empty()) ch.session = join_session(store, rank, limit);
            std::optional<bool> shared;
            if (!ch.session.empty()) shared = read_decision(store, ch, size, limit);
            if (!shared) { // the main process shares nothing: neither does this one
                ch.failed = true;
                log_text(c, SHARE_FAILED, "the main process did not find every process taking part");
                return std::nullopt;
            }
            ++ch.decisions;
            return shared;
        },
        [&](py::error_already_set &e) -> std::optional<bool> {
            lost_step(ch, "Could not read the evaluation timer's decision of the main process", e);
        });
}

} // namespace zf::timer_sharing
