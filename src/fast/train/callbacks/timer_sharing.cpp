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
//                                        or where it gives up, the asking one
//                                        where it gives up (on a store without
//                                        compare_set it marks it "-" instead,
//                                        see withdraw)
//   <prefix>answer/<token>               the main process's answer: the
//                                        session, or "-" where it shares
//                                        nothing; the asking process removes
//                                        it, the main one where that process
//                                        gave up
//   <prefix><session>/joined/<rank>      that process has the session; the
//                                        main process removes it, or that
//                                        process where the main one gave up
//   <prefix><session>/decision/<n>       the main process's n-th decision,
//                                        "1" or "0" ("-": it shares none)
//   <prefix><session>/decision/<n>/read  how many others read it; the last
//                                        removes both
// A group that ends normally leaves no key behind: a removal is a clean-up,
// whose failure changes nothing (tidy). A run that falls back or fails may
// leave keys named by its tokens, which no later run reads, and a request
// that the next join on the store passes over. Every training run joins
// anew (start_over), as the processes that hold the callback may differ from
// one run to the next; decisions are counted per run in each process, and
// every process that holds the callback takes one at every step end, so the
// n-th decision is the same step's everywhere.
const char *const TIMER_KEYS = "zentory_sdk/evaluation_timer/";
const char *const SHARE_FAILED = "Could not share the evaluation timer between processes: ";
constexpr char NO_SESSION[] = "-";
constexpr char WITHDRAWN[] = "-"; // a request taken back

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

// A store's value (bytes) as a string.
std::string value_text(py::handle value) {
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value.ptr(), &data, &size) < 0) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

// store.get(key) as a string.
std::string stored(py::handle store, py::handle key) { return value_text(call_method(store, ZF_NAME("get"), key)); }

// Whether the store reads a key without waiting for it (compare_set).
bool reads_without_waiting(py::handle store) { return py::hasattr(store, "compare_set"); }

// The value under `key`, or empty where there is none, without waiting for
// it. compare_set with an expected value that no key here holds reads
// without writing; a store without it (a wrapper of the application's) is
// asked by check, then get, which would wait for the store's whole timeout
// on a key removed in between: on such a store no process but the main one
// removes a key that the main process reads this way (withdraw).
std::string peek(py::handle store, py::handle key) {
    static constexpr char ABSENT[] = "\x01";
    if (!reads_without_waiting(store)) {
        if (!truthy(call_method(store, ZF_NAME("check"), key_list(key)))) return {};
        return stored(store, key);
    }
    py::str absent(ABSENT);
    std::string text = value_text(call_method(store, ZF_NAME("compare_set"), key, absent, absent));
    return text == ABSENT ? std::string() : text;
}

void store_set(py::handle store, py::handle key, const std::string &value) {
    call_method(store, ZF_NAME("set"), key, py::str(value));
}

void remove_key(py::handle store, py::handle key) { call_method(store, ZF_NAME("delete_key"), key); }

// Runs `body` until it goes through, at most twice: a store that fails once
// is asked again. Whether it went through.
template <typename Body> bool at_most_twice(Body &&body) {
    for (int attempt = 0; attempt < 2; ++attempt)
        if (guarded(
                [&] {
                    body();
                    return true;
                },
                [](py::error_already_set &) { return false; }))
            return true;
    return false;
}

// A clean-up: removes a key that no process reads any more, as far as the
// store lets it. Its failure changes nothing but the key left behind.
void tidy(py::handle store, py::handle key) {
    at_most_twice([&] { remove_key(store, key); });
}

// The request of process `rank`: its token, or empty where it has none or
// took it back.
std::string request(py::handle store, long long rank, bool *withdrawn = nullptr) {
    std::string token = peek(store, member_key(rank));
    if (withdrawn) *withdrawn = token == WITHDRAWN;
    return token == WITHDRAWN ? std::string() : token;
}

// A process that gives up its join takes its request back. Where the main
// process reads requests by check, then get (a store without compare_set),
// a request removed in between would hold it for the store's whole timeout:
// there the request is marked withdrawn instead, and the main process, which
// reads the mark as no request, removes it.
void withdraw(py::handle store, py::handle member) {
    if (reads_without_waiting(store))
        tidy(store, member);
    else
        at_most_twice([&] { store_set(store, member, WITHDRAWN); });
}

py::str answer_key(const std::string &token) { return timer_key("answer/" + token); }

// A time span of `seconds` (a number), for a store's wait.
py::object time_span(py::handle seconds) {
    return call_kw(get_attr(loaded_module(ZF_NAME("datetime")), ZF_NAME("timedelta")), {},
                   {{ZF_NAME("seconds"), seconds}});
}

// Half of the time span `span`: the longest either side waits at the join.
py::object join_span(py::handle span) {
    static PyObject *const two = PyLong_FromLong(2);
    py::object half = steal(PyNumber_TrueDivide(span.ptr(), two));
    if (!half) throw py::error_already_set();
    return half;
}

double span_seconds(py::handle span) {
    const double seconds = PyFloat_AsDouble(call_method(span, ZF_NAME("total_seconds")).ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return seconds;
}

using Clock = std::chrono::steady_clock;

// How far the main process's join went, for its clean-up when it fails.
struct OpenJoin {
    std::string session;             // drawn once every process asked
    std::vector<std::string> tokens; // the token answered, per rank
};

// The main process's side of the join, at its first decision of a run: it
// waits until every other process has asked, answers each with a new session
// and waits until each has it, all within `limit` (a time span). A token met
// first may be an earlier group's, whose process never asked again: then the
// process's own token is answered as soon as it stands there. A process whose
// request is gone once answered gave up waiting: the join fails at once. Once
// every process has the session the join is complete: removing the requests
// and confirmations is a clean-up.
void open_session(py::handle store, long long world_size, py::handle limit, OpenJoin &join) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(span_seconds(limit));
    py::list members;
    for (long long rank = 1; rank < world_size; ++rank) members.append(member_key(rank));
    call_method(store, ZF_NAME("wait"), members, limit);
    join.session = fresh_token();
    std::vector<std::string> &tokens = join.tokens;
    tokens.assign(static_cast<size_t>(world_size), std::string());
    std::vector<long long> pending;
    for (long long rank = 1; rank < world_size; ++rank) pending.push_back(rank);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        std::vector<long long> still;
        for (long long rank : pending) {
            if (!tokens[rank].empty() &&
                truthy(call_method(store, ZF_NAME("check"), key_list(joined_key(join.session, rank)))))
                continue;
            still.push_back(rank);
            const std::string token = request(store, rank);
            if (token == tokens[rank]) continue;
            if (!tokens[rank].empty()) tidy(store, answer_key(tokens[rank]));
            if (token.empty() && !tokens[rank].empty()) {
                tokens[rank].clear();
                PyErr_Format(PyExc_RuntimeError, "process %lld stopped waiting for the session", rank);
                throw py::error_already_set();
            }
            tokens[rank] = token;
            if (!token.empty()) store_set(store, answer_key(token), join.session);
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
        tidy(store, member_key(rank));
        tidy(store, joined_key(join.session, rank));
    }
}

// After the main process's join failed: tells every process that asked, and
// every one that may hold the session, that nothing is shared, so that they
// leave the shared path with it; removes what a process that gave up left.
// As far as the store lets it. No answer outlives its request: a process
// that gives up takes its request back before its answer, so an answer
// written here after it gave up is seen as such and removed here.
void close_session(py::handle store, long long world_size, const OpenJoin &join) {
    bool answered = false; // a process may take the session and wait for a decision
    for (long long rank = 1; rank < world_size; ++rank) {
        const std::string given = static_cast<size_t>(rank) < join.tokens.size() ? join.tokens[rank] : "";
        guarded(
            [&] {
                py::str member = member_key(rank);
                bool withdrawn = false;
                const std::string token = request(store, rank, &withdrawn);
                if (token.empty()) { // never asked, or gave up
                    if (!given.empty()) tidy(store, answer_key(given));
                    if (withdrawn) tidy(store, member);
                    return;
                }
                if (token == given) {
                    answered = true;
                } else {
                    store_set(store, answer_key(token), NO_SESSION);
                    if (!given.empty()) tidy(store, answer_key(given));
                    const bool gave_up = guarded([&] { return request(store, rank) != token; },
                                                 [](py::error_already_set &) { return false; });
                    if (gave_up) tidy(store, answer_key(token));
                }
                tidy(store, member);
            },
            [&](py::error_already_set &) { answered = answered || !given.empty(); });
    }
    if (answered && !join.session.empty())
        guarded([&] { store_set(store, timer_key(join.session + "/decision/0"), NO_SESSION); },
                [](py::error_already_set &) {});
}

// Another process's side of the join, at its first decision of a run: it
// asks under a fresh token and takes the main process's answer, waiting at
// most `limit` from its arrival, as the main process waits for it. The
// session, or NO_SESSION where the main process shares nothing. Where it
// does not get there (no answer in time, a store error), it takes its
// request back, then its answer, as far as the store lets it, so that the
// main process, which then misses its confirmation, gives up as well; and
// raises. The answer read, its removal is a clean-up.
std::string join_session(py::handle store, long long rank, py::handle limit) {
    const auto arrival = Clock::now();
    const std::string token = fresh_token();
    py::str member = member_key(rank), answer = answer_key(token);
    std::string session;
    try {
        store_set(store, member, token);
        const double left =
            span_seconds(limit) - std::chrono::duration<double>(Clock::now() - arrival).count();
        call_method(store, ZF_NAME("wait"), key_list(answer), time_span(py::float_(std::max(left, 0.001))));
        session = stored(store, answer);
    } catch (py::error_already_set &) {
        withdraw(store, member);
        tidy(store, answer);
        throw;
    }
    tidy(store, answer);
    return session;
}

// Another process's reading of the n-th decision, once the main process has
// published it; empty where the main process shares none. The decision
// read, its removal is a clean-up.
std::optional<bool> read_decision(py::handle store, const TimerChannel &ch, long long world_size,
                                  py::handle limit) {
    const std::string name = ch.session + "/decision/" + std::to_string(ch.decisions);
    py::str key = timer_key(name), read = timer_key(name + "/read");
    call_method(store, ZF_NAME("wait"), key_list(key), limit);
    const std::string value = stored(store, key);
    static PyObject *const one = PyLong_FromLong(1);
    if (to_int64(call_method(store, ZF_NAME("add"), read, one)) == world_size - 1) {
        tidy(store, key);
        tidy(store, read);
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
// Where the processes do not all join at the first decision of a run (one
// that holds no callback never asks, one comes later than half of
// ddp_timeout, a store call fails before a process confirmed), the failure
// is logged on each process that holds the callback and nothing is shared
// any more in this run: the answer is then empty, on every such process
// alike. Once a process tried to confirm, one that cannot take part in a
// decision raises, there and at every later decision in the group: it would
// otherwise go out of step with the others, which evaluate on the main
// process's word.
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
    py::object limit = time_span(seconds);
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

    // The join, at the first decision of a run, is the same on both sides:
    // each waits at most half of ddp_timeout for the other (join_span). A
    // process without the callback, or one that gave up its join, goes
    // meanwhile into its next collective, which the group's own timeout ends
    // (the Trainer makes the group with ddp_timeout off the CPU): the others
    // leave the join in time.
    if (rank == 0) {
        if (ch.session.empty()) {
            OpenJoin join;
            const bool joined = guarded(
                [&] {
                    open_session(store, size, join_span(limit), join);
                    return true;
                },
                [&](py::error_already_set &e) {
                    give_up(e);
                    close_session(store, size, join);
                    return false;
                });
            if (!joined) return std::nullopt;
            ch.session = join.session;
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

    const char *const read_failed = "Could not read the evaluation timer's decision of the main process";
    auto shares_nothing = [&] { // the main process shares nothing: neither does this one
        ch.failed = true;
        log_text(c, SHARE_FAILED, "the main process did not find every process taking part");
        return std::nullopt;
    };
    if (ch.session.empty()) {
        // Until it confirms, nothing that keeps this process from joining
        // ends its run: it falls back as the main process does, which then
        // misses its confirmation and falls back too.
        std::string session;
        const bool answered = guarded(
            [&] {
                session = join_session(store, rank, join_span(limit));
                return true;
            },
            [&](py::error_already_set &e) {
                give_up(e);
                return false;
            });
        if (!answered) return std::nullopt;
        if (session.empty() || session == NO_SESSION) return shares_nothing();
        // The confirmation may reach the store even where the call fails:
        // from here on a lost decision puts this process out of step.
        guarded([&] { store_set(store, joined_key(session, rank), "1"); },
                [&](py::error_already_set &e) { lost_step(ch, read_failed, e); });
        ch.session = session;
    }
    const std::optional<bool> shared = guarded(
        [&] { return read_decision(store, ch, size, limit); },
        [&](py::error_already_set &e) -> std::optional<bool> { lost_step(ch, read_failed, e); });
    if (!shared) {
        // the main process gave up its join after this one took the session,
        // and so leaves this one's confirmation behind
        tidy(store, joined_key(ch.session, rank));
        return shares_nothing();
    }
    ++ch.decisions;
    return shared;
}

} // namespace zf::timer_sharing
