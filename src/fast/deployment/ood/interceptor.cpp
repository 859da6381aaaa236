// Shift-detection interceptor: the inference server's chat hook hands each
// message to a bounded queue without waiting; a daemon worker turns text
// parts and inline images into embeddings and keeps the newest of them per
// served model and modality in a bounded ring, which the deployment metrics
// collector reads under the handler's lock.
//
// Console lines go through rich's markup print; every outside text put into
// one (model names, paths, error texts) is markup-escaped first.
#include "zf/daemon_call.hpp"
#include "zf/gil.hpp"
#include "zf/module.hpp"
#include "zf/names.hpp"
#include "zf/pycall.hpp"
#include "zf/pyops.hpp"

#include <atomic>
#include <initializer_list>
#include <string>

namespace py = pybind11;
using namespace zf;

namespace {

// Image formats an inline image may have; anything else is refused by Pillow
// before it is decoded.
constexpr const char *IMAGE_FORMATS[] = {"PNG", "JPEG", "WEBP", "GIF", "BMP"};

// Set at interpreter exit: workers end after the message in hand. A daemon
// thread still inside an encoder when the interpreter finalises would be
// ended in the middle of native code, which aborts the process.
std::atomic<bool> g_exiting{false};
constexpr double EXIT_WAIT_SECONDS = 10.0;

// ---------------------------------------------------------------------------
// Small Python operations. Every call into Python goes through park_call, as
// the worker is a daemon thread (see zf/daemon_call.hpp).

// obj.name, or a null object when obj has no such attribute.
py::object attr_or_null(py::handle obj, PyObject *name) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// obj.name(*args)
template <typename... A> py::object method(py::handle obj, PyObject *name, A &&...args) {
    py::object fn = get_attr(obj, name);
    return park_call(fn, std::forward<A>(args)...);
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

// mapping.get(key, dflt): the dict look-up itself for a plain dict, else the
// object's own get.
py::object get(py::handle mapping, py::handle key, py::handle dflt = py::none()) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    return method(mapping, ZF_NAME("get"), key, dflt);
}

py::str text(py::handle v) {
    return py::reinterpret_steal<py::str>(steal(PyObject_Str(v.ptr())).release());
}

// The parts joined into one text.
py::str join(std::initializer_list<py::handle> parts) {
    py::list items;
    for (py::handle p : parts) items.append(p);
    PyObject *joined = PyUnicode_Join(ZF_NAME(""), items.ptr());
    return py::reinterpret_steal<py::str>(steal(joined).release());
}

// ---------------------------------------------------------------------------
// Console

// The text form of an outside value, escaped so that it prints literally.
py::object esc(const Call &c, py::handle value) {
    return park_call(c.lookup("escape"), text(value));
}

void say(const Call &c, py::handle line) { park_call(c.lookup("print"), line); }

void say(const Call &c, std::initializer_list<py::handle> parts) { say(c, join(parts)); }

// The red-tagged line (prefix followed by the error's text), then the
// traceback on standard error.
void report(const Call &c, const char *prefix, py::error_already_set &e) {
    say(c, {py::str(prefix), esc(c, e.value())});
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
    py::object print_exception = get_attr(c.lookup("traceback"), ZF_NAME("print_exception"));
    park_call(print_exception, e.type(), e.value(), trace);
}

// try: body() except Exception as e: report it with prefix. False after an
// error; anything outside the Exception family passes through.
template <typename Body> bool guard(const Call &c, const char *prefix, Body &&body) {
    return guarded(
        [&] {
            body();
            return true;
        },
        [&](py::error_already_set &e) {
            report(c, prefix, e);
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
             call_kw(c.lookup("Queue"), {}, name_tuple<"maxsize">(), py::int_(16)));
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

// Steps of one insert; the caller holds embedding_lock.
void insert(const Call &c, py::handle self, py::handle name, py::handle modal,
            py::handle embedding) {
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
        say(c, {py::str("[yellow]Round-robin replacement for "), esc(c, modal),
                py::str(" embedding at index "), text(position), py::str(" for model "),
                esc(c, name), py::str(".[/yellow]")});
    }
    py::str n_text = text(py::int_(py::len(ring_of(self, name, ZF_NAME("text")))));
    py::str n_image = text(py::int_(py::len(ring_of(self, name, ZF_NAME("image")))));
    say(c, {py::str("[green]Model: "), esc(c, name), py::str(" | Text: "), n_text,
            py::str(" embeddings | Image: "), n_image, py::str(" embeddings[/green]")});
}

py::object add_embedding(Call &c) {
    py::handle self = c[0];
    py::object lock = get_attr(self, ZF_NAME("embedding_lock"));
    py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(lock));
    py::object exit = get_attr(type, ZF_NAME("__exit__"));
    park_call(get_attr(type, ZF_NAME("__enter__")), lock);
    try_finally([&] { as_python_error([&] { insert(c, self, c[1], c[2], c[3]); }); },
                [&] { park_call(exit, lock, py::none(), py::none(), py::none()); });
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
        say(c, {py::str("[yellow]Embedding model "), esc(c, name),
                py::str(": the onnx back end cannot load it here ("), esc(c, e.value()),
                py::str("); built with the default back end instead[/yellow]")});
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

std::string step_prefix(const char *what, const Call &c, py::handle k) {
    return std::string("[red]Error ") + what + " for " + text(esc(c, k)).cast<std::string>() +
           ":[/red] ";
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
    bool ok = guard(c, step_prefix("loading config", c, k).c_str(), [&] {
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
    ok = guard(c, step_prefix("loading embeddings", c, k).c_str(), [&] {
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
                guard(c, step_prefix("processing text embeddings", c, k).c_str(), [&] {
                    load_modality(c, r, train, test, "text", text_model, record_map);
                });
            if (contains(train, ZF_NAME("image_embeddings")))
                guard(c, step_prefix("processing image embeddings", c, k).c_str(), [&] {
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

py::object init_models(Call &c) {
    py::handle self = c[0], recipe_paths = c[1];
    guard(c, "[red]Error initializing models:[/red] ", [&] {
        Results r;
        with_context(park_call(c.lookup("Progress")), [&](py::handle progress) {
            py::object keys = method(recipe_paths, ZF_NAME("keys"));
            py::object task = call_kw(get_attr(progress, ZF_NAME("add_task")),
                                      {py::str("[green]Configuring shift detection...")},
                                      name_tuple<"total">(),
                                      py::int_(py::len(keys)));
            for (py::handle k : py::reinterpret_borrow<py::object>(recipe_paths)) {
                py::object key = py::reinterpret_borrow<py::object>(k);
                load_served_model(c, r, key, item(recipe_paths, key), progress, task);
            }
        });
        // The write positions stay: a full ring goes on replacing its oldest
        // entry after a reload.
        set_attr(self, ZF_NAME("embedding_models"), r.encoders);
        set_attr(self, ZF_NAME("train_test_embeddings"), r.references);
        set_attr(self, ZF_NAME("vllm_to_embedding_model_map"), r.names);
        set_attr(self, ZF_NAME("text_prefixes"), r.prefixes);
    });
    return py::none();
}

// ---------------------------------------------------------------------------
// Request hook and queue

py::object add_live_message(Call &c) {
    py::handle self = c[0], message = c[1];
    bool full = false;
    try {
        as_python_error([&] {
            method(get_attr(self, ZF_NAME("live_messages_queue")), ZF_NAME("put_nowait"), message);
        });
    } catch (py::error_already_set &e) {
        if (e.matches(c.lookup("Full"))) {
            full = true;
        } else if (e.matches(PyExc_Exception)) {
            report(c, "[red]Error adding live message:[/red] ", e);
        } else {
            throw;
        }
    }
    if (full) say(c, py::str("[red]Live messages queue is full. Dropping message.[/red]"));
    return py::none();
}

py::object start_worker(Call &c) {
    py::handle self = c[0];
    guard(c, "[red]Error starting live embedding worker:[/red] ", [&] {
        py::object current = get_attr(self, ZF_NAME("embedding_thread"));
        if (!current.is_none() && truthy(method(current, ZF_NAME("is_alive")))) return;
        prepare_forced_unwind();
        py::object thread_cls = get_attr(c.lookup("threading"), ZF_NAME("Thread"));
        py::object target = get_attr(self, ZF_NAME("live_embedding_worker"));
        PyObject *argv[] = {target.ptr(), Py_True};
        py::object thread =
            park_vectorcall(thread_cls.ptr(), argv, 0, name_tuple<"target", "daemon">());
        set_attr(self, ZF_NAME("embedding_thread"), thread);
        method(get_attr(self, ZF_NAME("embedding_thread")), ZF_NAME("start"));
        method(c.lookup("atexit"), ZF_NAME("register"), c.lookup("_stop_worker_at_exit"), thread);
    });
    return py::none();
}

py::object handle_request(Call &c) {
    py::handle self = c[0], request = c[1];
    guard(c, "[red]Error handling chat completion request:[/red] ", [&] {
        py::object messages = get_attr(request, ZF_NAME("messages"));
        py::object it = steal(PyObject_GetIter(messages.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            py::object message = py::reinterpret_steal<py::object>(raw);
            set_item(message, ZF_NAME("model"), get_attr(request, ZF_NAME("model")));
            method(self, ZF_NAME("add_live_message"), message);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        method(self, ZF_NAME("start_live_embedding_worker"));
    });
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
    say(c, {py::str(std::string("[red]") + kind + " embedding model "), esc(c, model_name),
            py::str(" not found in self.embedding_models[/red]")});
}

void process_image(const Call &c, py::handle self, py::handle url, py::handle name,
                   py::handle image_model) {
    py::object pieces = method(url, ZF_NAME("split"), ZF_NAME(","), py::int_(1));
    [[maybe_unused]] auto [header, b64data] = unpack<2>(pieces);
    py::object image_data = park_call(get_attr(c.lookup("base64"), ZF_NAME("b64decode")), b64data);
    py::object stream = park_call(c.lookup("BytesIO"), image_data);
    py::tuple formats(std::size(IMAGE_FORMATS));
    for (size_t i = 0; i < std::size(IMAGE_FORMATS); ++i) formats[i] = py::str(IMAGE_FORMATS[i]);
    py::object image = call_kw(get_attr(c.lookup("Image"), ZF_NAME("open")), {stream},
                               name_tuple<"formats">(), formats);
    py::object encoder = encoder_for(self, image_model);
    if (truthy(encoder)) {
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
        say(c, {py::str("[yellow]Shift detection skipped for model "), esc(c, name),
                py::str("[/yellow]")});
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
        py::str prefixed = join({text(prefix), text(content)});
        py::object encoder = encoder_for(self, text_model);
        if (truthy(encoder)) {
            guard(c, "[red]Error computing text embedding:[/red] ",
                  [&] { embed(self, encoder, prefixed, name, "text"); });
        } else {
            missing_encoder(c, "Text", text_model);
            say(c, {py::str("[red]Available models: "),
                    esc(c, method(get_attr(self, ZF_NAME("embedding_models")), ZF_NAME("keys"))),
                    py::str("[/red]")});
        }
        return;
    }
    if (!PyList_Check(content.ptr())) return;
    py::object parts = steal(PyObject_GetIter(content.ptr()));
    while (PyObject *raw = PyIter_Next(parts.ptr())) {
        py::object part = py::reinterpret_steal<py::object>(raw);
        if (g_exiting.load()) break;
        if (compare(get(part, ZF_NAME("type")), ZF_NAME("text"), Py_EQ) && truthy(text_model)) {
            py::str prefixed = join({text(prefix), text(get(part, ZF_NAME("text"), ZF_NAME("")))});
            py::object encoder = encoder_for(self, text_model);
            if (truthy(encoder)) {
                guard(c, "[red]Error computing text embedding in list:[/red] ",
                      [&] { embed(self, encoder, prefixed, name, "text"); });
            } else {
                missing_encoder(c, "Text", text_model);
            }
        } else if (compare(get(part, ZF_NAME("type")), ZF_NAME("image_url"), Py_EQ) &&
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
        if (e.matches(c.lookup("Empty"))) return py::object();
        if (!e.matches(PyExc_Exception)) throw;
        report(c, "[red]Error getting message from queue:[/red] ", e);
        return py::object();
    }
    return record;
}

py::object live_embedding_worker(Call &c) {
    py::handle self = c[0];
    while (!g_exiting.load()) {
        py::object record = take(c, self);
        if (!record) continue;
        try_finally(
            [&] {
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
    call_kw(get_attr(c[0], ZF_NAME("join")), {}, name_tuple<"timeout">(),
            py::float_(EXIT_WAIT_SECONDS));
    park_on_terminate_if_alive(c[0]); // still in an encoder: no abort when it ends there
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
    m.from("queue", {"Queue", "Full", "Empty"});
    m.from("io", {"BytesIO"});
    m.import("numpy", "np");
    m.from("rich.progress", {"Progress"});
    m.from("rich", {"print"});
    m.from("rich.markup", {"escape"});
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
           .doc = "Registered when a worker starts: at interpreter exit, lets workers end\n"
                  "after the message in hand and waits for this one (10 s at most)."},
          stop_worker_at_exit);

    py::object handler_cls = cls.finish();
    m.set("zentory_shift_detection_handler", handler_cls());
}
