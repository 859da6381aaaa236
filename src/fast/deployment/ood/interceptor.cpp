// Shift-detection interceptor: the inference server's chat hook hands each
// message to a bounded queue without waiting; a daemon worker turns text
// parts and inline images into embeddings and keeps the newest of them per
// served model and modality in a bounded ring, which the deployment metrics
// collector reads under the handler's lock.
//
// Console lines go through rich's markup print and are formed with
// zf::markup, so outside text in them (model names, paths, error texts)
// prints exactly as it is.
#include "zf/runtime/daemon_call.hpp"
#include "zf/runtime/markup.hpp"
#include "zf/runtime/gil.hpp"
#include "zf/runtime/module.hpp"
#include "zf/runtime/names.hpp"
#include "zf/runtime/pycall.hpp"
#include "zf/runtime/pyops.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>

namespace py = pybind11;
using namespace zf;
using markup::lit;
using markup::line;

namespace {

// Image formats an inline image may have; anything else is refused by Pillow
// before it is decoded.
PyObject *image_formats() { return name_tuple<"PNG", "JPEG", "WEBP", "GIF", "BMP">(); }

// Larger images are refused from their header size: a few kilobytes of
// compressed data can otherwise cost the worker seconds and gigabytes.
constexpr long long MAX_IMAGE_PIXELS = 40'000'000;

// Set at interpreter exit: workers end after the message in hand. A daemon
// thread still inside an encoder when the interpreter finalises would be
// ended in the middle of native code, which aborts the process.
std::atomic<bool> g_exiting{false};
constexpr double EXIT_WAIT_SECONDS = 10.0;

// ---------------------------------------------------------------------------
// Small Python operations. Every call into Python goes through park_call, as
// the worker and the console writer are daemon threads (see
// zf/runtime/daemon_call.hpp).

// obj.name, or a null object when obj has no such attribute.
py::object attr_or_null(py::handle obj, PyObject *name) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// obj.name(*args), parked, without making a bound method.
template <typename... A> py::object method(py::handle obj, PyObject *name, A &&...args) {
    return parked([&] { return call_method(obj, name, std::forward<A>(args)...); });
}

// fn(*args, **{kwname: kwvalue}); kwname is a one-name tuple (zf::name_tuple).
py::object call_kw(py::handle fn, std::initializer_list<py::handle> args, PyObject *kwname,
                   py::handle kwvalue) {
    PyObject *argv[8];
    size_t n = 0;
    for (py::handle a : args) argv[n++] = a.ptr();
    argv[n] = kwvalue.ptr();
    return park_vectorcall(fn.ptr(), argv, n, kwname);
}

// threading.Thread(target=target, daemon=True), not started.
py::object daemon_thread(const Call &c, py::handle target) {
    py::object thread_cls = get_attr(c.lookup("threading"), ZF_NAME("Thread"));
    PyObject *argv[] = {target.ptr(), Py_True};
    return park_vectorcall(thread_cls.ptr(), argv, 0, name_tuple<"target", "daemon">());
}

// mapping.get(key, dflt), parked: a mapping other than a plain dict runs its
// own get.
py::object get(py::handle mapping, py::handle key, py::handle dflt = py::none()) {
    return parked([&] { return get_or(mapping, key, dflt); });
}

py::str text(py::handle v) {
    return py::reinterpret_steal<py::str>(steal(PyObject_Str(v.ptr())).release());
}

void ignore(py::error_already_set &) {}

// ---------------------------------------------------------------------------
// Console
//
// A console can stall (a pipe nobody reads) or fail (a full disk); neither
// may hold up or fail the server's request, nor the worker's inserts, nor
// the loading step. So every line goes to a bounded background writer, which
// prints them in the order they were handed over; a failed write loses the
// line and nothing else. A request thread never waits to hand a line over:
// one that finds the writer's backlog full drops its line, counted. The
// worker and the loading step wait a moment for room instead, so that a
// console that merely lags behind a burst of lines loses none of them; once
// such a wait has run out the console counts as stalled, and their lines are
// dropped at once too until the writer has caught up.

// A line printed on this thread (the writer's); a failed write loses it.
void write_line(const Call &c, py::handle markup_line) {
    guarded([&] { markup::print_line(c, markup_line); }, ignore);
}

// The traceback print, on standard error.
void write_traceback(const Call &c, py::handle type, py::handle value, py::handle trace) {
    guarded(
        [&] {
            py::object print_exception =
                get_attr(c.lookup("traceback"), ZF_NAME("print_exception"));
            park_call(print_exception, type, value, trace);
        },
        ignore);
}

// Lines waiting for the writer beyond this many are dropped.
constexpr int CONSOLE_BACKLOG = 256;
// The longest the worker or the loading step waits for room in a full
// backlog.
constexpr auto CONSOLE_ROOM_WAIT = std::chrono::milliseconds(500);
// What interpreter exit, and the end of init_models, wait for the lines
// handed over before.
constexpr auto CONSOLE_FLUSH_WAIT = std::chrono::seconds(2);

// The background writer's state; touched only with the GIL held, except that
// a wait for room reads `pending` without it.
struct ConsoleWriter {
    std::atomic<int> pending{0}; // lines handed over, not yet written
    long dropped = 0;            // lines refused since the writer last said so
    bool stalled = false;        // a wait for room ran out; cleared on catching up
    bool running = false;
} g_console;

// Signalled whenever the writer has written a line.
struct Room {
    std::mutex mutex;
    std::condition_variable written;
} g_room;

// Whether a line may be handed over now, the GIL held: at once when the
// backlog has room; with Wait::for_room after waiting (GIL given up) until it
// has, CONSOLE_ROOM_WAIT at most.
enum class Wait { never, for_room };

bool room_for_a_line(Wait wait) {
    if (g_console.pending.load() < CONSOLE_BACKLOG) return true;
    if (wait == Wait::never || g_console.stalled) return false;
    bool room;
    {
        GilReleased released;
        std::unique_lock lock(g_room.mutex);
        room = g_room.written.wait_for(lock, CONSOLE_ROOM_WAIT,
                                       [] { return g_console.pending.load() < CONSOLE_BACKLOG; });
    }
    if (!room) g_console.stalled = true;
    return room;
}

// Starts the writer thread on first use (and again should it have ended).
bool writer_running(const Call &c) {
    if (g_console.running) return true;
    g_console.running = true; // claimed before any Python code runs: one start
    bool ok = guarded(
        [&] {
            ready_for_forced_unwind();
            method(daemon_thread(c, c.lookup("_console_writer")), ZF_NAME("start"));
            return true;
        },
        [](py::error_already_set &) { return false; });
    if (!ok) g_console.running = false;
    return ok;
}

// Hands a line (markup text) or a report (line, type, value, traceback) to
// the writer.
void post(const Call &c, py::handle entry, Wait wait) {
    if (!room_for_a_line(wait) || !writer_running(c)) {
        ++g_console.dropped;
        return;
    }
    ++g_console.pending;
    guarded([&] { method(c.lookup(ZF_NAME("_console_lines")), ZF_NAME("put"), entry); },
            [](py::error_already_set &) {
                --g_console.pending;
                ++g_console.dropped;
            });
}

// A console line of the worker or the loading step.
void say(const Call &c, py::handle markup_line) { post(c, markup_line, Wait::for_room); }

// The count of dropped lines, once there are any.
void say_dropped(const Call &c) {
    if (!g_console.dropped) return;
    py::str n = text(py::int_(g_console.dropped));
    g_console.dropped = 0;
    write_line(c, line({"[yellow]Console busy: ", n, " lines dropped[/yellow]"}));
}

void written() {
    int left;
    {
        std::lock_guard lock(g_room.mutex);
        left = --g_console.pending;
    }
    g_room.written.notify_all();
    if (left <= CONSOLE_BACKLOG / 2) g_console.stalled = false;
}

// Writes one entry taken by the writer: a line, a report, or a flush mark
// (a threading.Event, set once everything before it is written).
void write_entry(const Call &c, py::handle entry) {
    if (PyUnicode_Check(entry.ptr())) {
        write_line(c, entry);
    } else if (PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 4) {
        PyObject *t = entry.ptr();
        write_line(c, PyTuple_GET_ITEM(t, 0));
        write_traceback(c, PyTuple_GET_ITEM(t, 1), PyTuple_GET_ITEM(t, 2),
                        PyTuple_GET_ITEM(t, 3));
    } else {
        say_dropped(c);
        guarded([&] { method(entry, ZF_NAME("set")); }, ignore);
        return;
    }
    written();
    say_dropped(c);
}

py::object console_writer(Call &c) {
    try {
        for (;;) {
            py::object entry = method(c.lookup(ZF_NAME("_console_lines")), ZF_NAME("get"));
            write_entry(c, entry);
        }
    } catch (...) {
        g_console.running = false; // the next line starts another writer
        throw;
    }
}

// Waits until the lines handed over so far are written; false when that
// took longer than `timeout` seconds. Never raises.
bool flush_lines(const Call &c, double timeout) {
    if (g_console.pending.load() == 0 && g_console.dropped == 0) return true;
    if (!g_console.running) return false;
    return guarded(
        [&] {
            py::object done = park_call(get_attr(c.lookup("threading"), ZF_NAME("Event")));
            method(c.lookup(ZF_NAME("_console_lines")), ZF_NAME("put"), done);
            return truthy(call_kw(get_attr(done, ZF_NAME("wait")), {}, name_tuple<"timeout">(),
                                  py::float_(std::max(timeout, 0.0))));
        },
        [](py::error_already_set &) { return false; });
}

py::object flush_console(Call &c) {
    return py::bool_(flush_lines(c, py::cast<double>(c[0])));
}

// The red-tagged line (markup prefix followed by the error's text), then the
// traceback on standard error.
void report(const Call &c, py::str prefix, py::error_already_set &e, Wait wait = Wait::for_room) {
    py::str red_line = line({prefix, lit(e.value())});
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
    post(c, py::make_tuple(red_line, e.type(), e.value(), trace), wait);
}

// try: body() except Exception as e: report it with prefix. False after an
// error; anything outside the Exception family passes through.
template <typename Body>
bool guard(const Call &c, py::str prefix, Body &&body, Wait wait = Wait::for_room) {
    return guarded(
        [&] {
            body();
            return true;
        },
        [&](py::error_already_set &e) {
            report(c, prefix, e, wait);
            return false;
        });
}

// ---------------------------------------------------------------------------
// Handler state

py::object init_handler(Call &c) {
    py::handle self = c[0];
    set_attr(self, ZF_NAME("embedding_models"), py::dict());
    set_attr(self, ZF_NAME("train_test_embeddings"), py::dict());
    set_attr(self, ZF_NAME("live_embeddings"), py::dict());
    set_attr(self, ZF_NAME("embedding_indices"), py::dict());
    set_attr(self, ZF_NAME("MAX_EMBEDDINGS"), py::int_(1000));
    set_attr(self, ZF_NAME("live_messages_queue"),
             call_kw(c.lookup(ZF_NAME("Queue")), {}, name_tuple<"maxsize">(), py::int_(16)));
    set_attr(self, ZF_NAME("embedding_lock"),
             park_call(get_attr(c.lookup("threading"), ZF_NAME("Lock"))));
    set_attr(self, ZF_NAME("embedding_thread"), py::none());
    set_attr(self, ZF_NAME("vllm_to_embedding_model_map"), py::dict());
    return py::none();
}

// The ring entry: the embedding's tolist() when it has one, else itself.
py::object plain_form(py::handle embedding) {
    py::object tolist = attr_or_null(embedding, ZF_NAME("tolist"));
    if (!tolist) return py::reinterpret_borrow<py::object>(embedding);
    return park_call(tolist);
}

py::dict both_modalities(py::handle text_value, py::handle image_value) {
    py::dict d;
    d["text"] = text_value;
    d["image"] = image_value;
    return d;
}

py::object ring_of(py::handle self, py::handle name, py::handle modal) {
    py::object rings = item(get_attr(self, ZF_NAME("live_embeddings")), name);
    return item(item(rings, modal), ZF_NAME("live"));
}

// What one insert has to say: the position it replaced in a full ring (null
// when the ring had room) and the ring sizes after it.
struct Inserted {
    py::object replaced;
    Py_ssize_t n_text = 0, n_image = 0;
};

// Steps of one insert; the caller holds embedding_lock. The console lines
// are handed to the console writer once the lock is given back, so that not
// even a wait for room in the writer's backlog holds up the collector's
// shift test.
Inserted insert(py::handle self, py::handle name, py::handle modal, py::handle embedding) {
    Inserted out;
    py::object live = get_attr(self, ZF_NAME("live_embeddings"));
    if (!contains(live, name)) {
        py::dict text_ring, image_ring;
        text_ring["live"] = py::list();
        image_ring["live"] = py::list();
        set_item(live, name, both_modalities(text_ring, image_ring));
    }
    py::object indices = get_attr(self, ZF_NAME("embedding_indices"));
    if (!contains(indices, name))
        set_item(indices, name, both_modalities(py::int_(0), py::int_(0)));

    py::object ring = ring_of(self, name, modal);
    py::object positions = item(get_attr(self, ZF_NAME("embedding_indices")), name);
    py::object position = item(positions, modal);
    py::object capacity = get_attr(self, ZF_NAME("MAX_EMBEDDINGS"));
    py::object length = py::int_(py::len(ring));
    py::object next = steal(PyNumber_Remainder(
        steal(PyNumber_Add(position.ptr(), py::int_(1).ptr())).ptr(), capacity.ptr()));
    if (compare(length, capacity, Py_LT)) {
        py::object entry = plain_form(embedding);
        method(ring, ZF_NAME("append"), entry);
        set_item(item(get_attr(self, ZF_NAME("embedding_indices")), name), modal, next);
    } else {
        py::object entry = plain_form(embedding);
        set_item(ring, position, entry);
        set_item(item(get_attr(self, ZF_NAME("embedding_indices")), name), modal, next);
        out.replaced = position;
    }
    out.n_text = py::len(ring_of(self, name, ZF_NAME("text")));
    out.n_image = py::len(ring_of(self, name, ZF_NAME("image")));
    return out;
}

py::object add_embedding(Call &c) {
    py::handle self = c[0], name = c[1], modal = c[2];
    Inserted done;
    park_locked(get_attr(self, ZF_NAME("embedding_lock")),
                [&] { done = insert(self, name, modal, c[3]); });
    if (done.replaced)
        say(c, line({"[yellow]Round-robin replacement for ", lit(modal), " embedding at index ",
                     text(done.replaced), " for model ", lit(name), ".[/yellow]"}));
    py::str n_text = text(py::int_(done.n_text));
    py::str n_image = text(py::int_(done.n_image));
    say(c, line({"[green]Model: ", lit(name), " | Text: ", n_text, " embeddings | Image: ", n_image,
                 " embeddings[/green]"}));
    return py::none();
}

// ---------------------------------------------------------------------------
// Reference loading

// A sentence encoder on the "onnx" back end, or on the default one where that
// back end cannot load the model here (said in one console line).
py::object make_encoder(const Call &c, py::handle name) {
    py::object cls = c.lookup("SentenceTransformer");
    try {
        return call_kw(cls, {name}, name_tuple<"backend">(), py::str("onnx"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        say(c, line({"[yellow]Embedding model ", lit(name), ": the onnx back end cannot load it here (",
                     lit(e.value()), "); built with the default back end instead[/yellow]"}));
    }
    return park_call(cls, name);
}

py::object distribution_path(const Call &c, py::handle root,
                             std::initializer_list<const char *> parts) {
    py::object join_fn = get_attr(get_attr(c.lookup("os"), ZF_NAME("path")), ZF_NAME("join"));
    PyObject *argv[8];
    size_t n = 0;
    py::list keep;
    argv[n++] = root.ptr();
    for (const char *p : parts) {
        py::str s(p);
        keep.append(s);
        argv[n++] = s.ptr();
    }
    return park_vectorcall(join_fn.ptr(), argv, n);
}

struct Results {
    py::dict encoders, references, names, prefixes;
};

// The reference record of one modality ("text" or "image") of served model k.
void load_modality(const Call &c, Results &r, py::handle train, py::handle test,
                   const std::string &modal, py::handle model_name, py::handle record_map) {
    py::str emb_key(modal + "_embeddings"), roles_key(modal + "_roles");
    auto ensure_encoder = [&] {
        if (!contains(r.encoders, model_name)) r.encoders[model_name] = make_encoder(c, model_name);
    };
    py::object train_rows = item(train, emb_key);
    py::object roles;
    if (modal == "text") {
        // roles first: a text model without roles builds no encoder
        roles = item(train, roles_key);
        ensure_encoder();
    } else {
        ensure_encoder();
        roles = item(train, roles_key);
    }
    py::object test_rows = item(test, emb_key);
    py::dict record;
    record["train"] = train_rows;
    record["train_roles"] = roles;
    record["test"] = test_rows;
    set_item(record_map, py::str(modal), record);
}

py::str step_prefix(const char *what, py::handle k) {
    return line({"[red]Error ", what, " for ", lit(k), ":[/red] "});
}

void close_archive(py::handle archive) {
    if (py::object close = attr_or_null(archive, ZF_NAME("close"))) park_call(close);
}

// One served model: config, archives, then the text and image references.
void load_served_model(const Call &c, Results &r, py::handle k, py::handle root,
                       py::handle progress, py::handle task) {
    py::object config_path =
        distribution_path(c, root, {"data", "distribution", "test_config.json"});
    py::object train_path =
        distribution_path(c, root, {"data", "distribution", "train", "embeddings.npz"});
    py::object test_path =
        distribution_path(c, root, {"data", "distribution", "test", "embeddings.npz"});

    py::object text_model, image_model;
    bool ok = guard(c, step_prefix("loading config", k), [&] {
        py::object config;
        with_context(park_call(c.lookup("open"), config_path), [&](py::handle f) {
            config = park_call(get_attr(c.lookup("json"), ZF_NAME("load")), f);
        });
        py::object embeddings = item(config, ZF_NAME("embeddings"));
        text_model = item(embeddings, ZF_NAME("text_model_name"));
        image_model = item(embeddings, ZF_NAME("image_model_name"));
        py::object prefix = get(embeddings, ZF_NAME("text_prefix"), ZF_NAME("query: "));
        set_item(r.names, k, both_modalities(text_model, image_model));
        set_item(r.prefixes, k, prefix);
    });
    if (!ok) return;

    py::object train, test;
    ok = guard(c, step_prefix("loading embeddings", k), [&] {
        py::object load = get_attr(c.lookup("np"), ZF_NAME("load"));
        train = park_call(load, train_path);
        test = park_call(load, test_path);
    });
    if (!ok) {
        if (train) close_archive(train);
        return;
    }
    try_finally(
        [&] {
            py::dict record_map;
            set_item(r.references, k, record_map);
            if (contains(train, ZF_NAME("text_embeddings")))
                guard(c, step_prefix("processing text embeddings", k), [&] {
                    load_modality(c, r, train, test, "text", text_model, record_map);
                });
            if (contains(train, ZF_NAME("image_embeddings")))
                guard(c, step_prefix("processing image embeddings", k), [&] {
                    load_modality(c, r, train, test, "image", image_model, record_map);
                });
            call_kw(get_attr(progress, ZF_NAME("update")), {task}, name_tuple<"advance">(),
                    py::int_(1));
        },
        [&] {
            close_archive(train);
            close_archive(test);
        });
}

// The progress display as a with statement, except that a failure of the
// display itself on leaving (a console that fails as it draws the last
// frame) is dropped: the models are loaded by then.
void with_display(py::handle progress, const std::function<void(py::handle)> &body) {
    bool loaded = false;
    try {
        with_context(progress, [&](py::handle p) {
            body(p);
            loaded = true;
        });
    } catch (py::error_already_set &e) {
        if (!loaded || !e.matches(PyExc_Exception)) throw;
    }
}

// Waits for the lines handed over so far, all waits of one FlushBudget
// together at most CONSOLE_FLUSH_WAIT, counted from the first.
class FlushBudget {
  public:
    void flush(const Call &c) {
        const auto now = std::chrono::steady_clock::now();
        if (!deadline_) deadline_ = now + CONSOLE_FLUSH_WAIT;
        flush_lines(c, std::chrono::duration<double>(*deadline_ - now).count());
    }

  private:
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

py::object init_models(Call &c) {
    py::handle self = c[0], recipe_paths = c[1];
    // The call's lines are written before it returns (while the progress
    // display is live, for those of the served models), unless the console
    // has stalled: its flushes give up CONSOLE_FLUSH_WAIT after the first of
    // them began, however long the loading took.
    FlushBudget own_lines;
    guard(c, "[red]Error initializing models:[/red] ", [&] {
        Results r;
        with_display(park_call(c.lookup("Progress")), [&](py::handle progress) {
            try_finally(
                [&] {
                    py::object keys = method(recipe_paths, ZF_NAME("keys"));
                    py::object task = call_kw(get_attr(progress, ZF_NAME("add_task")),
                                              {py::str("[green]Configuring shift detection...")},
                                              name_tuple<"total">(), py::int_(py::len(keys)));
                    for (py::handle k : py::reinterpret_borrow<py::object>(recipe_paths)) {
                        py::object key = py::reinterpret_borrow<py::object>(k);
                        load_served_model(c, r, key, item(recipe_paths, key), progress, task);
                    }
                },
                [&] { own_lines.flush(c); });
        });
        // The write positions stay: a full ring goes on replacing its oldest
        // entry after a reload.
        set_attr(self, ZF_NAME("embedding_models"), r.encoders);
        set_attr(self, ZF_NAME("train_test_embeddings"), r.references);
        set_attr(self, ZF_NAME("vllm_to_embedding_model_map"), r.names);
        set_attr(self, ZF_NAME("text_prefixes"), r.prefixes);
    });
    own_lines.flush(c);
    return py::none();
}

// ---------------------------------------------------------------------------
// Request hook and queue

// The messages of the request being handled on this thread that found the
// queue full: the first is said, the others counted in one line at the end.
struct RequestDrops {
    long count = 0;
};
thread_local RequestDrops *t_request_drops = nullptr;

const char *const QUEUE_FULL_LINE = "[red]Live messages queue is full. Dropping message.[/red]";

// A queue.Queue whose places are all taken, as seen without its lock. Under
// load every request thread finds the queue full; had each taken the queue's
// lock to learn so, they would line up on it, each handing the interpreter
// lock over on the way.
bool visibly_full(const Call &c, py::handle queue) {
    if (Py_TYPE(queue.ptr()) != reinterpret_cast<PyTypeObject *>(c.lookup(ZF_NAME("Queue")).ptr()))
        return false;
    py::object maxsize = get_attr(queue, ZF_NAME("maxsize"));
    if (!PyLong_CheckExact(maxsize.ptr())) return false;
    long places = PyLong_AsLong(maxsize.ptr());
    if (places <= 0) return false;
    Py_ssize_t pending = PyObject_Size(get_attr(queue, ZF_NAME("queue")).ptr());
    if (pending < 0) throw py::error_already_set();
    return pending >= places;
}

py::object add_live_message(Call &c) {
    py::handle self = c[0], message = c[1];
    bool full = false;
    try {
        as_python_error([&] {
            py::object queue = get_attr(self, ZF_NAME("live_messages_queue"));
            if (visibly_full(c, queue))
                full = true;
            else
                method(queue, ZF_NAME("put_nowait"), message);
        });
    } catch (py::error_already_set &e) {
        if (e.matches(c.lookup(ZF_NAME("Full")))) {
            full = true;
        } else if (e.matches(PyExc_Exception)) {
            report(c, "[red]Error adding live message:[/red] ", e, Wait::never);
        } else {
            throw;
        }
    }
    if (full && (!t_request_drops || t_request_drops->count++ == 0))
        post(c, py::str(QUEUE_FULL_LINE), Wait::never);
    return py::none();
}

// Handlers whose worker a request is starting right now; touched only with
// the GIL held.
std::unordered_set<PyObject *> g_starting_workers;

// Workers are kept for the wait at interpreter exit from just before they
// start; ended ones are let go, as is one whose start failed.
// Leaves in the exit wait's list the workers for which keep(worker) holds,
// followed by `added` when one is given.
template <class Keep>
void keep_workers(const Call &c, Keep &&keep, py::handle added = py::handle()) {
    py::object workers = c.lookup("_worker_threads");
    py::list kept;
    for (py::handle w : workers)
        if (keep(w)) kept.append(w);
    if (added) kept.append(added);
    if (PySequence_SetSlice(workers.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()) < 0)
        throw py::error_already_set();
}

bool is_alive(py::handle thread) { return truthy(method(thread, ZF_NAME("is_alive"))); }

void keep_for_exit(const Call &c, py::handle thread) {
    keep_workers(
        c,
        [](py::handle w) { // starting (another handler's) or running
            return get_attr(w, ZF_NAME("ident")).is_none() || is_alive(w);
        },
        thread);
}

void start_kept(const Call &c, py::handle thread) {
    keep_for_exit(c, thread);
    try {
        method(thread, ZF_NAME("start"));
    } catch (py::error_already_set &) {
        method(c.lookup("_worker_threads"), ZF_NAME("remove"), thread);
        throw;
    }
}

// Whether the handler's worker thread is alive.
bool worker_alive(py::handle self) {
    py::object current = get_attr(self, ZF_NAME("embedding_thread"));
    return !current.is_none() && is_alive(current);
}

const char *const START_ERROR_PREFIX = "[red]Error starting live embedding worker:[/red] ";

py::object start_worker(Call &c) {
    py::handle self = c[0];
    // Every request asks; most find the worker alive and need no claim.
    bool alive = false;
    if (!guard(c, START_ERROR_PREFIX, [&] { alive = worker_alive(self); }, Wait::never) || alive)
        return py::none();
    // One start at a time per handler, without waiting: a request that finds
    // another one starting this handler's worker leaves the start to it.
    if (!g_starting_workers.insert(self.ptr()).second) return py::none();
    struct Release {
        PyObject *handler;
        ~Release() { g_starting_workers.erase(handler); }
    } release{self.ptr()};
    guard(
        c, START_ERROR_PREFIX,
        [&] {
            // another request may have started it while this one asked
            if (worker_alive(self)) return;
            ready_for_forced_unwind();
            py::object thread = daemon_thread(c, get_attr(self, ZF_NAME("live_embedding_worker")));
            set_attr(self, ZF_NAME("embedding_thread"), thread);
            // this call's own thread, whatever the attribute holds by now;
            // kept before it starts, as the exit wait may run at any moment
            // from here on, and a worker it does not know of would encode on
            // into the ending interpreter
            start_kept(c, thread);
        },
        Wait::never);
    return py::none();
}

py::object handle_request(Call &c) {
    py::handle self = c[0], request = c[1];
    RequestDrops drops;
    struct Scope {
        RequestDrops *outer;
        ~Scope() { t_request_drops = outer; }
    } scope{t_request_drops};
    t_request_drops = &drops;
    guard(
        c, "[red]Error handling chat completion request:[/red] ",
        [&] {
            py::object messages = get_attr(request, ZF_NAME("messages"));
            py::object it = steal(PyObject_GetIter(messages.ptr()));
            while (PyObject *raw = PyIter_Next(it.ptr())) {
                py::object message = py::reinterpret_steal<py::object>(raw);
                set_item(message, ZF_NAME("model"), get_attr(request, ZF_NAME("model")));
                method(self, ZF_NAME("add_live_message"), message);
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            method(self, ZF_NAME("start_live_embedding_worker"));
        },
        Wait::never);
    if (long more = drops.count - 1; more > 0) {
        std::string n = std::to_string(more);
        post(c, py::str("[red]Live messages queue is full. Dropped " + n +
                        (more == 1 ? " more message" : " more messages") +
                        " of this request.[/red]"),
             Wait::never);
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// Worker

// encoder.encode(value), then self.add_embedding(name, modal, result).
void embed(py::handle self, py::handle encoder, py::handle value, py::handle name,
           const char *modal) {
    py::object embedding = method(encoder, ZF_NAME("encode"), value);
    method(self, ZF_NAME("add_embedding"), name, py::str(modal), embedding);
}

py::object encoder_for(py::handle self, py::handle model_name) {
    return get(get_attr(self, ZF_NAME("embedding_models")), model_name);
}

void missing_encoder(const Call &c, const char *kind, py::handle model_name) {
    say(c, line({"[red]", kind, " embedding model ", lit(model_name),
                 " not found in self.embedding_models[/red]"}));
}

// One text of a record, the served model's prefix in front: the whole text
// content, or (in_list) one text part of a list content.
void embed_text(const Call &c, py::handle self, py::handle name, py::handle text_model,
                py::handle prefix, py::handle value, bool in_list) {
    py::str prefixed = join_text({text(prefix), text(value)});
    py::object encoder = encoder_for(self, text_model);
    if (truthy(encoder)) {
        guard(c,
              in_list ? "[red]Error computing text embedding in list:[/red] "
                      : "[red]Error computing text embedding:[/red] ",
              [&] { embed(self, encoder, prefixed, name, "text"); });
        return;
    }
    missing_encoder(c, "Text", text_model);
    if (!in_list)
        say(c, line({"[red]Available models: ",
                     lit(method(get_attr(self, ZF_NAME("embedding_models")), ZF_NAME("keys"))),
                     "[/red]"}));
}

// An int field of the encoder's image size setting (a mapping, or an object
// with the fields as attributes), or 0.
long size_field(py::handle size, PyObject *key) {
    py::object v = PyDict_Check(size.ptr()) ? get(size, key) : attr_or_null(size, key);
    if (!v || !PyLong_CheckExact(v.ptr())) return 0;
    long n = PyLong_AsLong(v.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n > 0 ? n : 0;
}

// The least (width, height) the encoder's image preprocessing resizes from
// without losing detail, or a null object when the encoder does not say.
py::object encoder_input_size(py::handle encoder) {
    py::object processor = attr_or_null(encoder, ZF_NAME("processor"));
    py::object images = processor ? attr_or_null(processor, ZF_NAME("image_processor")) : py::object();
    py::object size = images ? attr_or_null(images, ZF_NAME("size")) : py::object();
    if (!size || size.is_none()) return py::object();
    if (long edge = size_field(size, ZF_NAME("shortest_edge")))
        return py::make_tuple(edge, edge);
    long w = size_field(size, ZF_NAME("width")), h = size_field(size, ZF_NAME("height"));
    if (w && h) return py::make_tuple(w, h);
    return py::object();
}

void refuse_oversized(py::handle image) {
    auto [w, h] = unpack<2>(get_attr(image, ZF_NAME("size")));
    long long width = to_int64(w), height = to_int64(h);
    if (width * height > MAX_IMAGE_PIXELS) {
        PyErr_Format(PyExc_ValueError, "image of %lld x %lld pixels is over the limit of %lld pixels",
                     width, height, MAX_IMAGE_PIXELS);
        throw py::error_already_set();
    }
}

void process_image(const Call &c, py::handle self, py::handle url, py::handle name,
                   py::handle image_model) {
    py::object pieces = method(url, ZF_NAME("split"), ZF_NAME(","), py::int_(1));
    [[maybe_unused]] auto [header, b64data] = unpack<2>(pieces);
    py::object image_data = park_call(get_attr(c.lookup(ZF_NAME("base64")), ZF_NAME("b64decode")), b64data);
    py::object stream = park_call(c.lookup(ZF_NAME("BytesIO")), image_data);
    // opening reads the header only; nothing is decoded before the size test
    py::object image = call_kw(get_attr(c.lookup(ZF_NAME("Image")), ZF_NAME("open")), {stream},
                               name_tuple<"formats">(), image_formats());
    refuse_oversized(image);
    py::object encoder = encoder_for(self, image_model);
    if (truthy(encoder)) {
        // a JPEG is decoded at the smallest scale (1/2, 1/4, 1/8) that still
        // covers what the encoder resizes to; other formats ignore this
        if (py::object size = encoder_input_size(encoder))
            method(image, ZF_NAME("draft"), py::none(), size);
        guard(c, "[red]Error computing image embedding:[/red] ",
              [&] { embed(self, encoder, image, name, "image"); });
    } else {
        missing_encoder(c, "Image", image_model);
    }
}

void process_message(const Call &c, py::handle self, py::handle record) {
    py::object name = get(record, ZF_NAME("model"));
    py::object entry =
        get(get_attr(self, ZF_NAME("vllm_to_embedding_model_map")), name, py::dict());
    py::object text_model = get(entry, ZF_NAME("text"));
    py::object image_model = get(entry, ZF_NAME("image"));
    py::object prefix = get(get_attr(self, ZF_NAME("text_prefixes")), name, ZF_NAME("query: "));

    if (text_model.is_none() && truthy(get_attr(self, ZF_NAME("vllm_to_embedding_model_map")))) {
        say(c, line({"[yellow]Shift detection skipped for model ", lit(name), "[/yellow]"}));
        return;
    }
    if (image_model.is_none()) {
        py::object map = get_attr(self, ZF_NAME("vllm_to_embedding_model_map"));
        if (truthy(map)) {
            for (py::handle value : method(map, ZF_NAME("values"))) {
                if (contains(value, ZF_NAME("image"))) {
                    image_model = item(value, ZF_NAME("image"));
                    break;
                }
            }
        }
    }
    py::object content = get(record, ZF_NAME("content"));

    if (PyUnicode_Check(content.ptr()) && truthy(text_model)) {
        embed_text(c, self, name, text_model, prefix, content, false);
        return;
    }
    if (!PyList_Check(content.ptr())) return;
    py::object parts = steal(PyObject_GetIter(content.ptr()));
    while (PyObject *raw = PyIter_Next(parts.ptr())) {
        py::object part = py::reinterpret_steal<py::object>(raw);
        if (g_exiting.load()) break;
        py::object type = get(part, ZF_NAME("type"));
        if (compare(type, ZF_NAME("text"), Py_EQ) && truthy(text_model)) {
            embed_text(c, self, name, text_model, prefix, get(part, ZF_NAME("text"), ZF_NAME("")),
                       true);
        } else if (compare(type, ZF_NAME("image_url"), Py_EQ) &&
                   truthy(image_model)) {
            py::object image_url = get(part, ZF_NAME("image_url"), py::dict());
            py::object url = get(image_url, ZF_NAME("url"), ZF_NAME(""));
            if (truthy(method(url, ZF_NAME("startswith"), ZF_NAME("data:image"))))
                guard(c, "[red]Error processing image:[/red] ",
                      [&] { process_image(c, self, url, name, image_model); });
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// One record taken from the queue, or null when none came within a second.
py::object take(const Call &c, py::handle self) {
    py::object record;
    try {
        as_python_error([&] {
            py::object queue = get_attr(self, ZF_NAME("live_messages_queue"));
            record =
                call_kw(get_attr(queue, ZF_NAME("get")), {}, name_tuple<"timeout">(), py::int_(1));
        });
    } catch (py::error_already_set &e) {
        if (e.matches(c.lookup(ZF_NAME("Empty")))) return py::object();
        if (!e.matches(PyExc_Exception)) throw;
        report(c, "[red]Error getting message from queue:[/red] ", e);
        return py::object();
    }
    return record;
}

py::object live_embedding_worker(Call &c) {
    py::handle self = c[0];
    note_this_thread(); // for stop_worker_at_exit
    while (!g_exiting.load()) {
        py::object record = take(c, self);
        if (!record) continue;
        try_finally(
            [&] {
                if (g_exiting.load()) return; // taken as exit began: left, as those queued
                guard(c, "[red]Error processing live message:[/red] ",
                      [&] { process_message(c, self, record); });
            },
            [&] {
                guard(c, "[red]Error marking task as done:[/red] ", [&] {
                    method(get_attr(self, ZF_NAME("live_messages_queue")), ZF_NAME("task_done"));
                });
            });
    }
    return py::none();
}

py::object stop_worker_at_exit(Call &c) {
    g_exiting.store(true);
    // a thread kept and not started yet raises here; once started, it sees
    // the flag before its first message
    call_kw(get_attr(c[0], ZF_NAME("join")), {}, name_tuple<"timeout">(),
            py::float_(EXIT_WAIT_SECONDS));
    park_on_terminate_if_alive(c[0]); // still in an encoder: no abort when it ends there
    return py::none();
}

// The wait above for each worker kept, none of it raising at exit. The flag
// is set before the list is read: a worker started later ends before its
// first message.
py::object stop_workers_at_exit(Call &c) {
    g_exiting.store(true);
    guarded(
        [&] {
            py::list workers = py::reinterpret_steal<py::list>(
                steal(PySequence_List(c.lookup("_worker_threads").ptr())).release());
            py::object stop = c.lookup("_stop_worker_at_exit");
            for (py::handle w : workers) guarded([&] { park_call(stop, w); }, ignore);
        },
        ignore);
    return py::none();
}

// ---------------------------------------------------------------------------
// Fork
//
// A child made by os.fork runs only the thread that forked: the console
// writer and the workers stay with the parent, and what belonged to them
// starts afresh in the child. The lines handed over before the fork are the
// parent's writer's to write; the child's first line starts a writer of its
// own. The backlog's mutex and condition are made anew, as a thread of the
// parent may have held the one or waited on the other at the fork. A worker
// start under way on another thread of the parent is not waited for, and the
// exit wait leaves the parent's workers out: the child's next request starts
// a worker of its own.
py::object after_fork_in_child(Call &c) {
    new (&g_room) Room(); // the parent's is left as it was, never used again
    g_console.pending = 0;
    g_console.dropped = 0;
    g_console.stalled = false;
    g_console.running = false;
    g_starting_workers.clear();
    c.globals_dict()["_console_lines"] = park_call(c.lookup("SimpleQueue"));
    keep_workers(c, is_alive); // the parent's threads have ended here
    return py::none();
}

void import_request_type(Module &m) {
    try {
        m.from("vllm.entrypoints.openai.chat_completion.protocol", {"ChatCompletionRequest"});
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.from("vllm.entrypoints.openai.protocol", {"ChatCompletionRequest"});
    }
}

} // namespace

ZF_MODULE(m) {
    m.import("os");
    m.import("json");
    m.import("base64");
    m.import("threading");
    m.import("traceback");
    m.import("atexit");
    m.from("queue", {"Queue", "Full", "Empty", "SimpleQueue"});
    m.from("io", {"BytesIO"});
    m.import("numpy", "np");
    m.from("rich.progress", {"Progress"});
    m.from("rich", {"print"});
    m.from("sentence_transformers", {"SentenceTransformer"});
    m.from("PIL", {"Image"});
    import_request_type(m);

    ClassDef cls(m, "ShiftDetectionRequestHandler", py::tuple(),
                 "Embeds the served models' chat traffic in the background into bounded\n"
                 "live rings, next to the reference embeddings of each served model.");

    cls.method({.name = "__init__", .args = {arg("self")}, .returns = "None",
                .doc = "Empty maps, a live message queue of 16 places, the ring lock, no worker."},
               init_handler);

    cls.method({.name = "init_models",
                .args = {arg("self"), arg("recipe_paths")},
                .returns = "None",
                .doc = "Load each served model's embedding models, text prefix and reference\n"
                       "embeddings from its recipe directory (served model name -> path), then\n"
                       "swap them into the handler. Failures are printed, never raised."},
               init_models);

    cls.method({.name = "add_embedding",
                .args = {arg("self"), arg("vllm_model_name"), arg("modal_type"), arg("embedding")},
                .returns = "None",
                .doc = "Store one embedding in the served model's ring of modal_type (\"text\" or\n"
                       "\"image\") under embedding_lock; a full ring replaces its oldest entry."},
               add_embedding);

    cls.method({.name = "live_embedding_worker",
                .args = {arg("self")},
                .returns = "None",
                .doc = "Body of the worker thread: embeds queued messages until the interpreter exits."},
               live_embedding_worker);

    cls.method({.name = "start_live_embedding_worker",
                .args = {arg("self")},
                .returns = "None",
                .doc = "Start the daemon worker thread unless one is alive."},
               start_worker);

    cls.method({.name = "add_live_message",
                .args = {arg("self"), arg("message").k(Kind::Dict).ann("dict")},
                .returns = "None",
                .doc = "Queue one message without waiting; a full queue drops it."},
               add_live_message);

    cls.method({.name = "handle_chat_completion_request",
                .args = {arg("self"), arg("request").ann("ChatCompletionRequest")},
                .returns = "None",
                .doc = "Stamp each message of the request with its model, queue it and make sure\n"
                       "the worker runs. Never raises an ordinary error into the server."},
               handle_request);

    m.def({.name = "_stop_worker_at_exit",
           .args = {arg("thread")},
           .returns = "None",
           .doc = "At interpreter exit, lets workers end after the message in hand and\n"
                  "waits for this started one (10 s at most)."},
          stop_worker_at_exit);

    // The background console writer's lines; its thread starts with the
    // first line handed over.
    m.set("_console_lines", m.get("SimpleQueue")());
    m.def({.name = "_console_writer",
           .args = {},
           .returns = "None",
           .doc = "Body of the console writer thread: prints the lines handed over, in order."},
          console_writer);
    py::object flush = m.def(
        {.name = "_flush_console",
         .args = {arg("timeout").d(std::chrono::duration<double>(CONSOLE_FLUSH_WAIT).count())},
         .returns = "bool",
         .doc = "Waits until the console lines handed over so far are written (at most\n"
                "timeout seconds; run at interpreter exit). False on time-out."},
        flush_console);

    // Workers started so far and not yet seen ended; the exit wait's list.
    m.set("_worker_threads", py::list());
    py::object stop_workers =
        m.def({.name = "_stop_workers_at_exit",
               .args = {},
               .returns = "None",
               .doc = "Run at interpreter exit: the exit wait for every started worker."},
              stop_workers_at_exit);

    // Both exit waits are registered here, not when their threads start: a
    // thread started by an exit function (a last request) is waited for as
    // well, as exit functions registered while they run are never called.
    // The workers' wait runs first, so that their last lines are written.
    py::object register_at_exit = m.get("atexit").attr("register");
    register_at_exit(flush);
    register_at_exit(stop_workers);

    m.get("os").attr("register_at_fork")(
        py::arg("after_in_child") = make_function(
            {.name = "_after_fork_in_child", .returns = "None"}, after_fork_in_child, m.ns()));

    py::object handler_cls = cls.finish();
    m.set("zentory_shift_detection_handler", handler_cls());
}
