// Deployment metrics collector: registers the serving process with the
// platform, loads the shift-detection references, scales the server's memory
// setting, and runs the collector thread that reports the local inference
// server's metrics and the per-interval shift test to the platform.
#include "zf/runtime/module.hpp"
#include "zf/runtime/pycall.hpp"
#include "zf/runtime/pyops.hpp"
#include "zf/runtime/daemon_call.hpp"
#include "zf/runtime/markup.hpp"

#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <string>

namespace py = pybind11;
using namespace zf;

namespace {

constexpr int MIN_SAMPLES = 16;
// Every request to the local server ends within this many seconds, from the
// connection to the last byte of the answer's body; a request cut off counts
// as a failed one. The HTTP client bounds only each socket read, and a peer
// that trickles its answer brings a byte before each read times out; so a
// watchdog shuts the request's sockets down at the deadline, which ends any
// read under way, the status line and headers included.
constexpr int REQUEST_LIMIT_SECONDS = 10;
// The most of an answer's body that is read, after its content encoding was
// undone (a compressed body can expand a thousandfold); a longer one ends the
// request like one cut off. Far above any real metrics page.
constexpr Py_ssize_t BODY_LIMIT_BYTES = Py_ssize_t{32} << 20;
constexpr double HEALTH_RETRY_SECONDS = 1.0;
constexpr Py_ssize_t READ_CHUNK_BYTES = 65536;

// The value's text as an f-string shows it.
py::str text_of(py::handle value) { return steal(PyObject_Format(value.ptr(), py::str("").ptr())); }

void sleep_for(const Call &c, py::handle seconds) {
    park_call(c.lookup("time").attr("sleep"), seconds);
}

class Deadline {
  public:
    Deadline() : end_(std::chrono::steady_clock::now() + std::chrono::seconds(REQUEST_LIMIT_SECONDS)) {}
    // Seconds left, 0 or less once it has passed.
    double left() const {
        return std::chrono::duration<double>(end_ - std::chrono::steady_clock::now()).count();
    }

  private:
    std::chrono::steady_clock::time_point end_;
};

[[noreturn]] void cut_off(const py::str &url) {
    PyErr_Format(PyExc_TimeoutError, "no complete answer from %U within %d s", url.ptr(),
                 REQUEST_LIMIT_SECONDS);
    throw py::error_already_set();
}

[[noreturn]] void too_long(const py::str &url) {
    PyErr_Format(PyExc_ValueError, "the answer from %U is longer than %zd MiB", url.ptr(),
                 BODY_LIMIT_BYTES >> 20);
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Request watchdog
//
// The sockets of a request are found by an audit hook that sees each
// connection made, whatever makes it. An application's own audit hook may
// refuse later hooks, and the add then reports success all the same, so the
// hook is probed once it is added: where it does not see the probe, the GETs
// go through a session of the collector's own instead, whose connections
// hand their sockets over as they connect.

// The request under way on this thread: the list that collects the sockets
// it connects, and its deadline. Null on every other thread and between
// requests.
struct WatchedRequest {
    PyObject *sockets;
    const Deadline *deadline;
    bool *probe_seen = nullptr; // the hook's probe in place of a request: set when seen
};
thread_local const WatchedRequest *watched_request = nullptr;

constexpr const char *PROBE_EVENT = "zentory_sdk.fast.deployment.collector.probe";

// The sign of a connection made once the request's deadline has passed (to
// follow a redirect, say): it is refused, as the watchdog may have done its
// work already. -1 with the error set, else 0.
int refuse_late_connection(const WatchedRequest &request) {
    if (request.deadline->left() > 0) return 0;
    PyErr_SetString(PyExc_TimeoutError, "no new connection once the request's time is up");
    return -1;
}

// Audit hook: runs for every audited event of the process, so it costs one
// thread-local read unless this thread is inside a request.
int note_connected_socket(const char *event, PyObject *args, void *) {
    const WatchedRequest *request = watched_request;
    if (request == nullptr) return 0;
    if (request->probe_seen) {
        if (std::strcmp(event, PROBE_EVENT) == 0) *request->probe_seen = true;
        return 0;
    }
    if (std::strcmp(event, "socket.connect") != 0) return 0;
    if (refuse_late_connection(*request) < 0) return -1;
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) return 0;
    return PyList_Append(request->sockets, PyTuple_GET_ITEM(args, 0));
}

// How the sockets of requests are found (with the GIL held).
enum class Watch { untried, adding, hook, session };
Watch g_watch = Watch::untried;

// Adds the audit hook and probes it, once per process; true when it is
// live. A request made meanwhile on another thread uses the session.
bool hook_is_live() {
    if (g_watch != Watch::untried) return g_watch == Watch::hook;
    g_watch = Watch::adding;
    bool seen = false;
    // a hook that refuses with a RuntimeError leaves no error, one that
    // refuses with another error leaves that error
    if (PySys_AddAuditHook(note_connected_socket, nullptr) == 0) {
        const WatchedRequest probe{nullptr, nullptr, &seen};
        const WatchedRequest *outer = watched_request;
        watched_request = &probe;
        const int audited = PySys_Audit(PROBE_EVENT, nullptr); // an application's hook may raise
        watched_request = outer;
        if (audited < 0) PyErr_Clear();
    } else {
        PyErr_Clear();
    }
    g_watch = seen ? Watch::hook : Watch::session;
    return seen;
}

// The session's connections (subclasses of the HTTP client's connection
// classes): a connection made once the deadline has passed is refused, one
// made before it connects within the time left, and its socket joins the
// request's list.
py::object watched_connect(Call &c, py::handle base_connect) {
    py::handle self = c[0];
    const WatchedRequest *request = watched_request;
    if (request && !request->probe_seen) {
        if (refuse_late_connection(*request) < 0) throw py::error_already_set();
        py::object timeout = self.attr("timeout");
        const double left = request->deadline->left();
        const bool longer = timeout.is_none() ||
                            (PyFloat_Check(timeout.ptr()) && PyFloat_AS_DOUBLE(timeout.ptr()) > left);
        if (longer) self.attr("timeout") = py::float_(left);
    }
    park_call(base_connect, self);
    if (request && !request->probe_seen) {
        py::object sock = self.attr("sock");
        if (!sock.is_none() && PyList_Append(request->sockets, sock.ptr()) < 0)
            throw py::error_already_set();
    }
    return py::none();
}

// The watched subclass of a connection class of the HTTP client, made on
// first use and kept in `made` (a class attribute of the adapter).
py::object watched_class(const Call &c, py::handle made, py::handle cls) {
    py::object known = get_or(made, cls, py::none());
    if (!known.is_none()) return known;
    py::object base_connect = cls.attr("connect");
    py::str name = join_text({py::str("_Watched"), py::str(cls.attr("__name__"))});
    py::dict ns;
    ns["__module__"] = c.lookup("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = "A connection whose socket the request's watchdog shuts down.";
    ns["connect"] = make_function(
        {.name = "connect", .args = {arg("self")}, .returns = "None",
         .qualname = std::string(py::str(name)) + ".connect"},
        [base_connect](Call &call) { return watched_connect(call, base_connect); }, c.globals);
    py::object sub = park_call(py::type::handle_of(cls), name, py::make_tuple(cls), ns);
    set_item(made, cls, sub);
    return sub;
}

// The session's transport adapter: each connection pool it hands out makes
// connections of the watched subclass of its connection class.
py::object watched_pool(Call &c, py::handle base_method) {
    py::handle self = c[0];
    py::tuple args = py::reinterpret_borrow<py::tuple>(c[1]);
    py::tuple full(1 + py::len(args));
    full[0] = self;
    for (size_t i = 0; i < py::len(args); ++i) full[i + 1] = args[i];
    py::object pool = park_call_kw(base_method, full, c[2]);
    pool.attr("ConnectionCls") =
        watched_class(c, self.attr("watched_classes"), pool.attr("ConnectionCls"));
    return pool;
}

// GET through a session of its own with the watched adapter for every
// address, as requests.get makes one session per request.
py::object session_get(const Call &c, py::handle url, py::handle kw) {
    py::object session = park_call(c.lookup("requests").attr("Session"));
    py::object response;
    with_context(session, [&](py::handle s) {
        py::object adapter = park_call(c.lookup("_WatchedAdapter"));
        for (const char *prefix : {"http://", "https://"})
            park_call(s.attr("mount"), py::str(prefix), adapter);
        response = park_call_kw(s.attr("get"), py::make_tuple(url), kw);
    });
    return response;
}

// The watchdog's work at the deadline: every socket of the request is shut
// down, which wakes a read waiting on it with the end of the stream. A socket
// closed meanwhile refuses, and is passed over.
py::object shut_down_sockets(Call &c) {
    py::list sockets = py::reinterpret_borrow<py::list>(c[0]);
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(sockets)); ++i) {
        py::object sock = sockets[i];
        guarded([&] { park_call(sock.attr("shutdown"), py::int_(static_cast<int>(SHUT_RDWR))); },
                [](py::error_already_set &) {});
    }
    return py::none();
}

// body() with the sockets that it connects on this thread shut down once the
// deadline has passed: a daemon timer thread waits for it and is cancelled
// when body ends.
template <class Body> void with_watchdog(const Call &c, const Deadline &deadline, Body &&body) {
    py::list sockets;
    py::object shut_down = make_function({.name = "_shut_down_sockets", .args = {arg("sockets")}},
                                         shut_down_sockets, c.globals);
    py::object timer = c.lookup("threading").attr("Timer")(py::float_(deadline.left()), shut_down,
                                                           py::make_tuple(sockets));
    timer.attr("daemon") = true;
    park_call(timer.attr("start"));
    const WatchedRequest request{sockets.ptr(), &deadline};
    const WatchedRequest *outer = watched_request;
    watched_request = &request;
    try_finally(body, [&] {
        watched_request = outer;
        park_call(timer.attr("cancel"));
    });
}

// Response hook of the HTTP client. Before it follows a redirect, the client
// reads the redirect's whole body, however long: the body is dropped
// unread instead, with its connection.
py::object drop_redirect_body(Call &c) {
    py::handle response = c[0];
    if (truthy(response.attr("is_redirect"))) park_call(response.attr("raw").attr("close"));
    return py::none();
}

// ---------------------------------------------------------------------------
// Requests to the local server

// The body of a streamed answer, decoded as its content encoding asks, read
// chunk by chunk before the deadline and up to the size limit.
py::bytearray read_body(py::handle response, const Deadline &deadline, const py::str &url) {
    py::object read1 = response.attr("raw").attr("read1");
    py::tuple size = py::make_tuple(READ_CHUNK_BYTES);
    py::dict decoded;
    decoded["decode_content"] = true;
    py::bytearray body;
    for (;;) {
        if (deadline.left() <= 0) cut_off(url);
        // read1 returns whatever one read brings (no more than a chunk once
        // decoded), so the deadline and the size are looked at after every
        // arrival however slowly the peer sends
        py::object chunk = park_call_kw(read1, size, decoded);
        if (chunk.is_none()) break;
        const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(chunk));
        if (n == 0) break;
        if (static_cast<Py_ssize_t>(py::len(body)) + n > BODY_LIMIT_BYTES) too_long(url);
        body = steal(PySequence_InPlaceConcat(body.ptr(), chunk.ptr()));
    }
    return body;
}

// The body as text in the answer's declared encoding (UTF-8 when it declares
// none or one that is unknown), undecodable bytes replaced.
py::str body_text(py::handle response, const py::bytearray &body) {
    py::object encoding = response.attr("encoding");
    if (!encoding.is_none()) {
        try {
            return body.attr("decode")(encoding, "replace");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_LookupError) && !e.matches(PyExc_TypeError)) throw;
        }
    }
    return body.attr("decode")("utf-8", "replace");
}

struct Answer {
    py::object status;
    py::object text; // none unless the body was asked for
};

// GET of a path of the local inference server, within the request limit.
Answer get_local(const Call &c, py::handle port, const char *path, bool with_body) {
    Deadline deadline;
    py::str url = join_text({py::str("http://127.0.0.1:"), text_of(port), py::str(path)});
    Answer answer{py::none(), py::none()};
    try {
        const bool hooked = hook_is_live();
        with_watchdog(c, deadline, [&] {
            const double left = deadline.left();
            py::dict kw;
            kw["stream"] = true;
            kw["timeout"] = py::make_tuple(left, left);
            py::dict hooks;
            hooks["response"] = make_function(
                {.name = "_drop_redirect_body", .args = {arg("response"), varkw("kwargs")}},
                drop_redirect_body, c.globals);
            kw["hooks"] = hooks;
            py::object response = hooked
                                      ? park_call_kw(c.lookup("requests").attr("get"), py::make_tuple(url), kw)
                                      : session_get(c, url, kw);
            try_finally(
                [&] {
                    if (deadline.left() <= 0) cut_off(url);
                    answer.status = response.attr("status_code");
                    if (!with_body) return;
                    py::bytearray body = read_body(response, deadline, url);
                    // an end of the body that the watchdog brought about
                    if (deadline.left() <= 0) cut_off(url);
                    answer.text = body_text(response, body);
                },
                [&] { park_call(response.attr("close")); });
        });
    } catch (py::error_already_set &e) {
        // whatever a request that the watchdog ended raised, it was cut off
        if (e.matches(PyExc_Exception) && deadline.left() <= 0) cut_off(url);
        throw;
    }
    return answer;
}

// ---------------------------------------------------------------------------
// GPU memory share

py::object gpu_free_memory_share(Call &c) {
    return guarded(
        [&]() -> py::object {
            py::object cuda = c.lookup("torch").attr("cuda");
            if (!truthy(cuda.attr("is_available")())) {
                markup::print_line(c, py::str("CUDA not available"));
                return py::none();
            }
            py::object device = cuda.attr("current_device")();
            py::object total = cuda.attr("get_device_properties")(device).attr("total_memory");
            py::object reserved = cuda.attr("memory_reserved")(device);
            if (compare(total, py::int_(0), Py_GT)) {
                py::object unreserved = steal(PyNumber_Subtract(total.ptr(), reserved.ptr()));
                return steal(PyNumber_Float(steal(PyNumber_TrueDivide(unreserved.ptr(), total.ptr())).ptr()));
            }
            markup::print_line(c, py::str("Error: Total GPU memory is 0"));
            return py::none();
        },
        [&](py::error_already_set &e) -> py::object {
            markup::print_line(c, {"Error getting GPU memory via PyTorch: ", markup::lit(e.value())});
            return py::none();
        });
}

// ---------------------------------------------------------------------------
// Start-up

// The deployment of that name in the client's tenant and project, created
// when the platform has none.
py::object find_or_create_deployment(Call &c, py::handle client, py::handle name) {
    py::str path = join_text({py::str("tenants/"), text_of(client.attr("_tenant").attr("id")),
                              py::str("/projects/"), text_of(client.attr("_project").attr("id")),
                              py::str("/deployments/"), text_of(name)});
    py::object deployment;
    try {
        deployment = client.attr("get")(path, py::arg("response_class") = c.lookup("Deployment"),
                                        py::arg("scope") = "names");
    } catch (py::error_already_set &e) {
        if (!e.matches(c.lookup("NotFoundException"))) throw;
        // Create it while the lookup's error is the one being handled, so an
        // error of the creation carries it as its context.
        PyObject *previous = PyErr_GetHandledException(); // new reference or null
        PyErr_SetHandledException(e.value().ptr());
        try_finally(
            [&] {
                markup::print_line(c, py::str("[yellow]\U0001F916 Deployment not found in your zentory instance. "
                               "Create a new one...[/yellow]"));
                py::object body = c.lookup("DeploymentInit")(py::arg("name") = name);
                deployment = client.attr("post")("deployments", body,
                                                 py::arg("response_class") = c.lookup("Deployment"));
            },
            [&] {
                PyErr_SetHandledException(previous);
                Py_XDECREF(previous);
            });
        return deployment;
    }
    markup::print_line(c, py::str("[yellow]\U0001F916 Deployment found in your zentory instance. Connect to existing one..."));
    return deployment;
}

py::object start_collector(Call &c) {
    py::handle args = c[0], deployment_args = c[1], client = c[2], interval = c[3];
    py::object name = args.attr("deployment_name");
    py::object deployment = find_or_create_deployment(c, client, name);

    py::object loads = c.lookup("json").attr("loads");
    loads(args.attr("adapter_paths")); // must parse; not used
    py::object recipe_paths = loads(args.attr("recipe_paths"));
    py::object structure = loads(args.attr("deployment_structure"));

    c.lookup("zentory_shift_detection_handler").attr("init_models")(recipe_paths);

    // Without a share (no CUDA device, nothing to measure) the setting stays.
    py::object share = c.lookup("get_gpu_free_memory_percentage_torch")();
    if (!share.is_none()) {
        py::object old = deployment_args.attr("max_memory_utilization");
        deployment_args.attr("max_memory_utilization") = steal(PyNumber_Multiply(old.ptr(), share.ptr()));
    }

    py::object port = deployment_args.attr("port");
    py::object thread = c.lookup("threading").attr("Thread")(
        py::arg("target") = c.lookup("wait_start_collector_thread"),
        py::arg("args") = py::make_tuple(port, client, deployment, structure, interval));
    thread.attr("start")();
    return py::none();
}

// ---------------------------------------------------------------------------
// Collector thread

py::object wait_start_collector_thread(Call &c) {
    py::handle port = c[0], client = c[1], deployment = c[2], structure = c[3], interval = c[4];
    for (;;) {
        bool healthy = guarded(
            [&] { return compare(get_local(c, port, "/health", false).status, py::int_(200), Py_EQ); },
            [](py::error_already_set &) { return false; });
        if (healthy) break;
        sleep_for(c, py::float_(HEALTH_RETRY_SECONDS));
    }
    markup::print_line(c, py::str("Starting collector"));
    return c.lookup("collect_metrics_loop")(interval, client, deployment, structure, port);
}

// Every served model's metrics carry both token counters.
void add_counter_defaults(py::handle metrics) {
    py::str counter_key("counter");
    for (py::handle item : metrics.attr("models").attr("items")()) {
        py::object per_model = unpack<2>(item)[1].attr("metrics");
        if (!contains(per_model, counter_key)) per_model[counter_key] = py::dict();
        py::object counters = per_model[counter_key];
        for (const char *name : {"prompt_tokens_total", "generation_tokens_total"}) {
            py::str key(name);
            if (contains(counters, key)) continue;
            py::dict zero;
            zero["value"] = 0;
            counters[key] = zero;
        }
    }
}

void run_cycle(Call &c, py::handle interval, py::handle client, py::handle deployment,
               py::handle structure, py::handle port) {
    Answer answer = get_local(c, port, "/metrics", true);
    if (!compare(answer.status, py::int_(200), Py_EQ)) {
        markup::print_line(c, {"Error collecting metrics: ", markup::lit(answer.text), ". System is unhealthy"});
        PyErr_SetNone(PyExc_SystemExit); // ends the collector thread
        throw py::error_already_set();
    }
    py::object metrics = c.lookup("parse_vllm_stats")(answer.text);
    add_counter_defaults(metrics);
    py::object shift = c.lookup("compute_shift_detection")();
    py::list wrapped;
    wrapped.append(structure);
    py::object update = c.lookup("DeploymentCombinedUpdate")(
        py::arg("metrics") = metrics, py::arg("shift_detection") = shift,
        py::arg("deployment_structure") = wrapped);
    py::str path = join_text({py::str("deployments/"), text_of(deployment.attr("id")),
                              py::str("/instance/"), text_of(c.lookup("INSTANCE_ID"))});
    // a request to the platform: it waits on the network
    park_call(client.attr("put"), path, update);
    sleep_for(c, interval);
}

py::object collect_metrics_loop(Call &c) {
    py::handle interval = c[0], client = c[1], deployment = c[2], structure = c[3], port = c[4];
    for (;;) {
        bool done = guarded(
            [&] {
                as_python_error([&] { run_cycle(c, interval, client, deployment, structure, port); });
                return true;
            },
            [&](py::error_already_set &e) {
                markup::print_line(c, {"Error in metrics collection loop: ", markup::lit(e.value())});
                return false;
            });
        // the pause after a failed cycle lies outside the catch
        if (!done) sleep_for(c, interval);
    }
}

// ---------------------------------------------------------------------------
// Shift test

void skip_line(const Call &c, const char *modality, py::handle model, Py_ssize_t count,
               const char *what) {
    const std::string tail = ": only " + std::to_string(count) + "/" + std::to_string(MIN_SAMPLES) + " " +
                             what + "[/yellow]";
    markup::print_line(c, {py::str(std::string("[yellow]Skipping ") + modality + " shift detection for "),
                           markup::lit(text_of(model)), py::str(tail)});
}

// Row i of the reference for every role code i that is not the assistant's.
py::list kept_reference_rows(const Call &c, py::handle train, py::handle roles) {
    py::list kept;
    const Py_ssize_t n = py::len(roles);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object assistant = c.lookup("Role2Int").attr("ASSISTANT").attr("value");
        if (compare(roles[py::int_(i)], assistant, Py_NE)) kept.append(train[py::int_(i)]);
    }
    return kept;
}

py::object shift_results(const Call &c, py::handle handler) {
    py::dict results;
    for (py::handle item : handler.attr("live_embeddings").attr("items")()) {
        auto [model, live_modalities] = unpack<2>(item);
        py::object references = handler.attr("train_test_embeddings");
        if (!contains(references, model)) continue;
        py::dict model_results;
        for (const char *modality : {"text", "image"}) {
            py::str key(modality);
            if (!contains(live_modalities, key) || !contains(references[model], key)) continue;
            py::object live = live_modalities[key]["live"];
            const Py_ssize_t n_live = py::len(live);
            if (n_live < MIN_SAMPLES) {
                skip_line(c, modality, model, n_live, "samples");
                continue;
            }
            py::object live_matrix = c.lookup("np").attr("array")(live);
            py::object reference = references[model][key];
            py::list kept = kept_reference_rows(c, reference["train"], reference["train_roles"]);
            if (py::len(kept) < MIN_SAMPLES) {
                skip_line(c, modality, model, static_cast<Py_ssize_t>(py::len(kept)), "training samples");
                continue;
            }
            py::object pipeline = c.lookup("OODPipeline")(kept);
            model_results[key] = pipeline.attr("detect_shift")(live_matrix).attr("model_dump")();
        }
        if (py::len(model_results) > 0) results[model] = model_results;
    }
    return results;
}

py::object compute_shift_detection(Call &c) {
    py::object handler = c.lookup("zentory_shift_detection_handler");
    if (handler.is_none()) return py::none();
    py::object results;
    // waited for on the collector thread
    park_locked(handler.attr("embedding_lock"), [&] { results = shift_results(c, handler); });
    return results;
}

// The watched session's transport adapter (see hook_is_live), a subclass of
// the HTTP client's.
void define_watched_adapter(Module &m) {
    py::object base = m.get("requests").attr("adapters").attr("HTTPAdapter");
    ClassDef adapter(m, "_WatchedAdapter", py::make_tuple(base),
                     "A transport adapter whose connections are watched.");
    // the pool's source, by the name the client's version calls
    for (const char *method : {"get_connection_with_tls_context", "get_connection"}) {
        if (!py::hasattr(base, method)) continue;
        py::object base_method = base.attr(method);
        adapter.method({.name = method, .args = {arg("self"), varargs("args"), varkw("kwargs")}},
                       [base_method](Call &c) { return watched_pool(c, base_method); });
    }
    adapter.attr("watched_classes", py::dict());
    adapter.finish();
}

} // namespace

ZF_MODULE(m) {
    ready_for_forced_unwind();
    m.import("json");
    m.import("os");
    m.import("threading");
    m.import("time");
    m.import("uuid");
    m.import("requests");
    m.import("torch");
    m.import("numpy", "np");
    m.from("rich", {"print"});
    m.from("zentory_sdk.dto.deployment",
           {"Deployment", "DeploymentInit", "DeploymentArgs", "DeploymentCombinedUpdate"});
    m.from("zentory_sdk.dto.model", {"Role2Int"});
    m.from("zentory_sdk.exceptions.api", {"NotFoundException"});
    m.from("zentory_sdk.fast.deployment.metrics.parser", {"parse_vllm_stats"});
    m.from("zentory_sdk.fast.ood", {"OODPipeline"});
    m.from("zentory_sdk.fast.deployment.ood.interceptor", {"zentory_shift_detection_handler"});
    define_watched_adapter(m);

    m.set("INSTANCE_ID", py::str(m.get("uuid").attr("uuid4")()));
    // A forked child is a serving process of its own: with its parent's
    // identifier the two would overwrite each other's updates.
    py::object renew_instance_id = make_function(
        {.name = "_renew_instance_id", .returns = "None"},
        [](Call &c) -> py::object {
            c.globals_dict()["INSTANCE_ID"] = py::str(c.lookup("uuid").attr("uuid4")());
            return py::none();
        },
        m.ns());
    m.get("os").attr("register_at_fork")(py::arg("after_in_child") = renew_instance_id);

    m.def({.name = "get_gpu_free_memory_percentage_torch",
           .returns = "Optional[float]",
           .doc = "Share (0 to 1) of the current CUDA device's memory that this process's\n"
                  "PyTorch cache has not reserved; None, after one printed line, when it\n"
                  "cannot be measured."},
          gpu_free_memory_share);

    m.def({.name = "start_collector",
           .args = {arg("args"), arg("deployment_args").ann("DeploymentArgs"), arg("client"),
                    arg("interval_seconds").d(10)},
           .returns = "None",
           .doc = "Find or create the deployment, load the served models' shift-detection\n"
                  "references, scale max_memory_utilization by the free GPU share and start\n"
                  "the collector thread."},
          start_collector);

    m.def({.name = "wait_start_collector_thread",
           .args = {arg("port"), arg("client"), arg("deployment"), arg("deployment_structure"),
                    arg("interval_seconds").d(60)},
           .doc = "Body of the collector thread: wait until the local inference server is\n"
                  "healthy, then run the metrics cycle."},
          wait_start_collector_thread);

    m.def({.name = "collect_metrics_loop",
           .args = {arg("interval_seconds"), arg("client"), arg("deployment"),
                    arg("deployment_structure"), arg("port")},
           .doc = "Every interval: read the server's metrics, run the shift test and send one\n"
                  "combined update for this instance. Ends the thread when the metrics\n"
                  "endpoint answers with a status other than 200."},
          collect_metrics_loop);

    m.def({.name = "compute_shift_detection",
           .returns = "Optional[Dict[str, Dict[str, Any]]]",
           .doc = "Test each served model's newest live embeddings per modality against its\n"
                  "reference embeddings, under the handler's embedding lock."},
          compute_shift_detection);
}
