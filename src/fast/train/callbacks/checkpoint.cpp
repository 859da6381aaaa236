#include "train/callbacks/checkpoint.hpp"

#include "train/callbacks/timer_sharing.hpp"
#include "train/callbacks/trainer_hooks.hpp"
#include "zf/runtime/pycall.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zf::checkpoint {
namespace {

using hooks::HookParams;
using hooks::loaded_module;
using hooks::log_error;
using hooks::utc_now;
using timer_sharing::process_group_module;
using timer_sharing::shared_flag;

// ---------------------------------------------------------------- upload list

struct Walker {
    std::string root_real; // resolved root, no trailing "/"
    // the folders from the root down to the one being listed: a folder met
    // again on this chain is a loop, anywhere else it is simply another name
    std::vector<std::pair<dev_t, ino_t>> chain;
    std::vector<UploadFile> out;

    static std::string resolved(const std::string &path) {
        std::unique_ptr<char, decltype(&std::free)> r(realpath(path.c_str(), nullptr), &std::free);
        if (!r) throw WalkError{errno, path};
        return std::string(r.get());
    }

    bool inside(const std::string &real) const {
        if (root_real == "/") return true;
        return real == root_real ||
               (real.size() > root_real.size() && real.compare(0, root_real.size(), root_real) == 0 &&
                real[root_real.size()] == '/');
    }

    bool on_chain(const struct stat &st) const {
        for (const auto &[dev, ino] : chain)
            if (dev == st.st_dev && ino == st.st_ino) return true;
        return false;
    }

    // The folder's names in listing order, read whole and closed again, so
    // that a deep tree never holds more than one descriptor.
    static std::vector<std::string> names_of(const std::string &dir) {
        DIR *d = opendir(dir.c_str());
        if (!d) throw WalkError{errno, dir};
        struct Closer {
            DIR *d;
            ~Closer() { closedir(d); }
        } guard{d};
        std::vector<std::string> names;
        for (;;) {
            errno = 0;
            dirent *e = readdir(d);
            if (!e) {
                if (errno != 0) throw WalkError{errno, dir};
                break;
            }
            if (e->d_name[0] != '.') names.emplace_back(e->d_name); // ".", ".." and hidden names
        }
        return names;
    }

    void walk(const std::string &dir, const std::string &rel) {
        for (const std::string &name : names_of(dir)) {
            std::string path = dir + "/" + name;
            std::string sub = rel.empty() ? name : rel + "/" + name;
            struct stat ls, st;
            if (lstat(path.c_str(), &ls) != 0) throw WalkError{errno, path};
            if (S_ISLNK(ls.st_mode)) {
                if (stat(path.c_str(), &st) != 0) {
                    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue; // dangling
                    throw WalkError{errno, path};
                }
                if (!inside(resolved(path))) continue;
            } else {
                st = ls;
            }
            if (S_ISREG(st.st_mode)) {
                out.push_back({path, sub});
            } else if (S_ISDIR(st.st_mode) && !on_chain(st)) {
                chain.emplace_back(st.st_dev, st.st_ino);
                walk(path, sub);
                chain.pop_back();
            }
        }
    }
};

// ------------------------------------------------------------- small helpers

// A path piece: text unchanged, anything else as its text form.
py::str piece(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return py::reinterpret_borrow<py::str>(v);
    return py::str(v);
}

py::str fs_text(const std::string &bytes) {
    return steal(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

std::string fs_bytes(py::handle text) {
    py::object b = steal(PyUnicode_EncodeFSDefault(text.ptr()));
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// The checkpoint folder as a path to open: an empty text names the current
// folder, which is where the joined file paths below it point as well.
py::object folder_path(py::handle out) {
    if (PyUnicode_Check(out.ptr()) && PyUnicode_GET_LENGTH(out.ptr()) == 0) return py::str(".");
    return py::reinterpret_borrow<py::object>(out);
}

// The name `replace_file` gives the hidden file it writes for `target`:
// "." target "." pid "." counter ".tmp". Answers the pid when `name` is one.
bool temp_name_of(const std::string &name, const std::string &target, long &pid) {
    std::string head = "." + target + ".";
    const std::string tail = ".tmp";
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    std::string middle = name.substr(head.size(), name.size() - head.size() - tail.size());
    size_t dot = middle.find('.');
    auto digits = [](const std::string &t) {
        return !t.empty() && t.size() <= 18 && t.find_first_not_of("0123456789") == std::string::npos;
    };
    if (dot == std::string::npos || !digits(middle.substr(0, dot)) || !digits(middle.substr(dot + 1)))
        return false;
    pid = std::stol(middle.substr(0, dot));
    return true;
}

// Removes the hidden files that earlier writes of `target` left behind when
// their process died between writing and renaming. A file of another process
// that is still running is its write in flight and stays. Best effort: what
// cannot be read or removed stays, and the write itself goes on.
void remove_leftovers(const std::string &folder, const std::string &target) {
    DIR *d = opendir(folder.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    const long self = static_cast<long>(getpid());
    while (dirent *e = readdir(d)) {
        long pid = 0;
        // a pid this writer cannot have given (0 would even name the group)
        if (!temp_name_of(e->d_name, target, pid) || pid <= 0 || pid > std::numeric_limits<pid_t>::max())
            continue;
        if (pid == self || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
            stale.emplace_back(e->d_name);
    }
    closedir(d);
    for (const std::string &name : stale) unlink((folder + "/" + name).c_str());
}

// An error of the interpreter's OSError family that names the hidden file
// `tmp` names `target` instead: the file the caller asked for is what failed.
void name_the_target(py::error_already_set &e, py::handle tmp, py::handle target) {
    if (!tmp || !e.matches(PyExc_OSError)) return;
    py::handle err = e.value();
    py::object first = get_attr(err, ZF_NAME("filename"));
    if (first.is_none() || !compare(first, tmp, Py_EQ)) return;
    set_attr(err, ZF_NAME("filename"), target);
    // a failed rename names both files: the target once is enough
    py::object second = get_attr(err, ZF_NAME("filename2"));
    if (!second.is_none() && compare(second, target, Py_EQ) && PyObject_DelAttr(err.ptr(), ZF_NAME("filename2")) < 0)
        throw py::error_already_set();
}

// Writes `target` whole or not at all: `write(tmp)` fills a fresh hidden file
// next to it, which then replaces the target in one rename. On any failure the
// hidden file is removed and the target stays as it was; an error that names
// the hidden file names the target.
void replace_file(const Call &c, py::handle folder, const char *name,
                  const std::function<void(py::handle tmp)> &write) {
    static std::atomic<unsigned long> counter{0};
    remove_leftovers(fs_bytes(folder_path(folder)), name);
    py::object os = c.lookup("os");
    py::object join = get_attr(get_attr(os, ZF_NAME("path")), ZF_NAME("join"));
    py::object target = call(join, folder, py::str(name));
    py::object flags = py::int_(get_attr(os, ZF_NAME("O_WRONLY"))) | py::int_(get_attr(os, ZF_NAME("O_CREAT"))) |
                       py::int_(get_attr(os, ZF_NAME("O_EXCL")));
    static PyObject *const mode = PyLong_FromLong(0666);
    py::object tmp, named; // the hidden file while it exists; the one last tried
    try {
        for (;;) {
            std::string tmp_name = std::string(".") + name + "." + std::to_string(getpid()) + "." +
                                   std::to_string(counter++) + ".tmp";
            named = call(join, folder, py::str(tmp_name));
            try {
                call_method(os, ZF_NAME("close"), call_method(os, ZF_NAME("open"), named, flags, mode));
            } catch (py::error_already_set &e) {
                if (e.matches(PyExc_FileExistsError)) continue;
                throw;
            }
            tmp = named;
            break;
        }
        try_finally(
            [&] {
                write(tmp);
                call_method(os, ZF_NAME("replace"), tmp, target);
                tmp = py::object();
            },
            [&] {
                if (!tmp) return;
                // the failure in flight is what the caller sees
                PyObject *r = PyObject_CallMethod(os.ptr(), "unlink", "O", tmp.ptr());
                if (r) Py_DECREF(r); else PyErr_Clear();
            });
    } catch (py::error_already_set &e) {
        name_the_target(e, named, target);
        throw;
    }
}

// Whether a table cell is empty: none, or a float NaN (a key missing from an
// entry). Decided here rather than by pandas, whose test compares some values
// (a signalling-NaN Decimal) in a way that raises.
bool empty_cell(py::handle v) {
    return v.is_none() || (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr())));
}

// `frame`, built from `rows`, with each column that the parquet writer
// refuses on its own made text: each cell the text of the row's own value
// (not of the column as pandas converted it as a whole, which turns every
// float among complex numbers into a complex one), empty cells left empty.
// None when every column is written as it is (the failure lies elsewhere).
py::object text_columns(py::handle frame, py::handle rows) {
    py::object fixed;
    py::list columns(get_attr(frame, ZF_NAME("columns")));
    for (py::handle name : columns) {
        py::object column = item(frame, name);
        bool writes = guarded(
            [&] {
                call_method_kw(call_method(column, ZF_NAME("to_frame")), ZF_NAME("to_parquet"), {Py_None},
                               {{ZF_NAME("index"), Py_False}});
                return true;
            },
            [](py::error_already_set &) { return false; });
        if (writes) continue;
        if (!fixed) fixed = call_method(frame, ZF_NAME("copy"));
        // pandas' cells stand in for rows that are no dictionaries
        py::list converted(call_method(column, ZF_NAME("tolist")));
        py::list text;
        Py_ssize_t i = 0;
        for (py::handle row : rows) {
            py::object v = PyDict_Check(row.ptr()) ? get_or(row, name) : py::object(converted[i]);
            text.append(empty_cell(v) ? py::none() : cell_text(v));
            ++i;
        }
        set_item(fixed, name, text);
    }
    return fixed ? fixed : py::none();
}

// A metrics table. Values of one column that the parquet writer cannot hold
// together (a list among numbers, a complex number) make that column text,
// so that one odd log value never stops the table; the other columns keep
// their types.
void write_table(const Call &c, py::handle folder, const char *name, py::handle rows) {
    py::object frame = call_method(c.lookup("pd"), ZF_NAME("DataFrame"), rows);
    replace_file(c, folder, name, [&](py::handle tmp) {
        auto write = [&](py::handle table) {
            // through a local file object: pandas takes a text path with a scheme
            // ("memory://", "s3://") as a URL and would write somewhere else
            with_context(call(c.lookup("open"), tmp, ZF_NAME("wb")), [&](py::handle f) {
                call_method_kw(table, ZF_NAME("to_parquet"), {f}, {{ZF_NAME("index"), Py_False}});
            });
        };
        guarded([&] { write(frame); },
                [&](py::error_already_set &) {
                    py::object text = text_columns(frame, rows);
                    if (text.is_none()) throw;
                    write(text);
                });
    });
}

// The class `name` of an already imported module, or none.
py::object loaded_class(PyObject *module, PyObject *name) {
    py::object mod = loaded_module(module);
    if (mod.is_none()) return mod;
    return py::getattr(mod, name, py::none());
}

// isinstance(value, cls), false where the class is none (its module never loaded).
bool instance_of(py::handle value, py::handle cls) { return !cls.is_none() && is_instance(value, cls); }

// Turns the values of entries that hold one number into the Python numbers
// the parquet writer and JSON take: NumPy scalars, NumPy arrays and tensors of
// one element through their item(), other real numbers (Decimal, Fraction)
// through float(). Only modules already loaded can have made such values. A
// NumPy date or time span is no number: it is given as its text, whatever its
// unit (item() would give an integer count of nanoseconds for some). A value
// whose conversion fails (a Fraction too large for a float, a signalling NaN,
// a finite Decimal whose float would be infinite) stays as logged; in a table
// row it is given as its text, which makes its column text.
struct PlainRows {
    py::object np_generic = loaded_class(ZF_NAME("numpy"), ZF_NAME("generic"));
    py::object np_array = loaded_class(ZF_NAME("numpy"), ZF_NAME("ndarray"));
    py::object tensor = loaded_class(ZF_NAME("torch"), ZF_NAME("Tensor"));
    py::object decimal = loaded_class(ZF_NAME("decimal"), ZF_NAME("Decimal"));
    py::object real = loaded_class(ZF_NAME("numbers"), ZF_NAME("Real"));

    // A NumPy value of date or time-span type ("M" or "m" kind).
    static bool date_or_span(py::handle v) {
        py::object kind = get_attr(get_attr(v, ZF_NAME("dtype")), ZF_NAME("kind"));
        return compare(kind, ZF_NAME("M"), Py_EQ) || compare(kind, ZF_NAME("m"), Py_EQ);
    }

    // The plain number of `v`, the text of a NumPy date or time span, a text
    // as UTF-8 can hold it (utf8_text), or `v` itself (with `failed` set where
    // a conversion was tried and failed).
    py::object value(py::handle v, bool *failed = nullptr) const {
        PyObject *p = v.ptr();
        if (p == Py_None || PyFloat_Check(p) || PyLong_Check(p)) return py::reinterpret_borrow<py::object>(v);
        if (PyUnicode_Check(p)) return utf8_text(v);
        auto as_logged = [&]() -> py::object {
            if (failed) *failed = true;
            return py::reinterpret_borrow<py::object>(v);
        };
        return guarded(
            [&]() -> py::object {
                static PyObject *const one = PyLong_FromLong(1);
                if (instance_of(v, np_generic) ||
                    (instance_of(v, np_array) && compare(get_attr(v, ZF_NAME("size")), one, Py_EQ)))
                    return date_or_span(v) ? cell_text(v) : call_method(v, ZF_NAME("item"));
                if (instance_of(v, tensor) && compare(call_method(v, ZF_NAME("numel")), one, Py_EQ))
                    return call_method(v, ZF_NAME("item"));
                if (instance_of(v, decimal) || instance_of(v, real)) {
                    py::object number = steal(PyNumber_Float(p));
                    // beyond the float range: a finite value is not its infinite float
                    if (std::isinf(PyFloat_AS_DOUBLE(number.ptr())) && !compare(v, number, Py_EQ))
                        return as_logged();
                    return number;
                }
                return py::reinterpret_borrow<py::object>(v);
            },
            [&](py::error_already_set &) -> py::object { return as_logged(); });
    }

    // The table row of a buffered entry: the entry itself, or a copy with
    // plain numbers and its names as UTF-8 can hold them (a column name is
    // text of the table too). The buffered entry stays as logged.
    py::object row(py::handle entry) const {
        if (!PyDict_Check(entry.ptr())) return py::reinterpret_borrow<py::object>(entry);
        py::dict copy;
        bool changed = false;
        // the items taken first: a conversion runs outside code
        for (py::handle pair : py::list(call_method(entry, ZF_NAME("items")))) {
            auto [key, v] = unpack<2>(pair);
            bool failed = false;
            py::object plain = value(v, &failed);
            if (failed) plain = cell_text(v);
            py::object name = PyUnicode_Check(key.ptr()) ? utf8_text(key) : py::reinterpret_borrow<py::object>(key);
            changed = changed || !plain.is(v) || !name.is(key);
            set_item(copy, name, plain);
        }
        return changed ? py::object(copy) : py::reinterpret_borrow<py::object>(entry);
    }

    py::list rows(py::handle entries) const {
        py::list out;
        for (py::handle entry : entries) out.append(row(entry));
        return out;
    }
};

// Rows of the layer or GPU table: every listed entry, tagged in place with its
// mapping key.
py::list tagged_rows(const PlainRows &plain, py::handle snapshot, PyObject *part, PyObject *key_name) {
    py::list rows;
    py::object mapping = get_or(snapshot, part, py::dict());
    py::object items = call_method(mapping, ZF_NAME("items"));
    for (py::handle pair : items) {
        auto [key, entries] = unpack<2>(pair);
        for (py::handle entry : entries) {
            set_item(entry, key_name, key);
            rows.append(plain.row(entry));
        }
    }
    return rows;
}

// ---------------------------------------------------------------- operations

// Set on the instance by the final save, cleared when a new run begins.
PyObject *finished_flag() { return ZF_NAME("_finished"); }

bool finished_before(py::handle self) {
    py::object flag = py::getattr(self, finished_flag(), Py_False);
    return truthy(flag);
}

void save_and_upload(const Call &c, py::handle self, py::handle state, bool final_upload,
                     bool failed_upload) {
    // a save after the final one still describes a finished run
    bool finished = final_upload || finished_before(self);
    if (final_upload) set_attr(self, finished_flag(), Py_True);
    py::object stats = get_attr(self, ZF_NAME("stats_callback"));
    py::object out = get_attr(self, ZF_NAME("output_dir"));
    call_method(get_attr(stats, ZF_NAME("model")), ZF_NAME("save_pretrained"), folder_path(out));
    py::object snapshot = call_method(stats, ZF_NAME("get_all_metrics"));

    py::object os = c.lookup("os");
    py::object metrics =
        call_method(get_attr(os, ZF_NAME("path")), ZF_NAME("join"), out, ZF_NAME("_zentory"), ZF_NAME("metrics"));
    call_method_kw(os, ZF_NAME("makedirs"), {metrics}, {{ZF_NAME("exist_ok"), Py_True}});
    const PlainRows plain;
    py::object train = get_or(snapshot, ZF_NAME("train"));
    if (truthy(train)) write_table(c, metrics, "train_metrics.parquet", plain.rows(train));
    py::object evals = get_or(snapshot, ZF_NAME("eval"));
    if (truthy(evals)) write_table(c, metrics, "eval_metrics.parquet", plain.rows(evals));
    py::list layers = tagged_rows(plain, snapshot, ZF_NAME("layers"), ZF_NAME("layer_name"));
    if (!layers.empty()) write_table(c, metrics, "layer_metrics.parquet", layers);
    py::list gpus = tagged_rows(plain, snapshot, ZF_NAME("gpu"), ZF_NAME("gpu_index"));
    if (!gpus.empty()) write_table(c, metrics, "gpu_metrics.parquet", gpus);

    PyObject *overall = failed_upload ? ZF_NAME("failed") : finished ? ZF_NAME("finished") : ZF_NAME("training");
    call_method(self, ZF_NAME("_update_meta"), state, overall);
    call_method_kw(self, ZF_NAME("_upload_to_zentory"), {}, {{ZF_NAME("final_upload"), py::bool_(final_upload)}});
    set_attr(self, ZF_NAME("last_save"), utc_now(c));
    if (final_upload) {
        py::object progress = get_attr(get_attr(self, ZF_NAME("stats_callback")), ZF_NAME("progress"));
        if (truthy(get_attr(progress, ZF_NAME("live")))) call_method(progress, ZF_NAME("stop"));
    }
}

void update_meta(const Call &c, Variant variant, py::handle self, py::handle state_obj,
                 py::handle overall_state, py::handle error) {
    // step counts as plain numbers and texts as UTF-8 can hold them, as in
    // the tables (a NumPy step, say, or a lone surrogate in the error text)
    const PlainRows plain;
    py::dict record;
    set_item(record, ZF_NAME("state"), plain.value(overall_state));
    set_item(record, ZF_NAME("timestamp"), call_method(utc_now(c), ZF_NAME("isoformat")));
    set_item(record, ZF_NAME("completed_steps"), plain.value(get_attr(state_obj, ZF_NAME("global_step"))));
    set_item(record, ZF_NAME("total_steps"),
             guarded(
                 [&]() -> py::object {
                     py::object v = get_attr(state_obj, ZF_NAME("max_steps"));
                     return v.is_none() ? py::str("unknown") : plain.value(v);
                 },
                 [](py::error_already_set &) -> py::object { return py::str("unknown"); }));
    if (!error.is_none() && PyUnicode_GET_LENGTH(error.ptr()) > 0)
        set_item(record, ZF_NAME("error"), plain.value(error));
    py::object folder = get_attr(self, ZF_NAME("output_dir"));
    // a bad folder raises here
    call_method(get_attr(c.lookup("os"), ZF_NAME("path")), ZF_NAME("join"), folder, ZF_NAME("meta.json"));
    guarded(
        [&] {
            // A value JSON cannot hold fails the write like a full disk would;
            // the whole text exists before any file is touched.
            py::object text = call_method(c.lookup("json"), ZF_NAME("dumps"), record);
            replace_file(c, folder, "meta.json", [&](py::handle tmp) {
                with_context(call(c.lookup("open"), tmp, ZF_NAME("w")),
                             [&](py::handle f) { call_method(f, ZF_NAME("write"), text); });
            });
        },
        [&](py::error_already_set &e) {
            if (variant == Variant::Full) log_error(c, "Failed to write meta.json: ", e);
        });
}

py::object resource_ref(const Call &c, py::handle id, py::handle revision, PyObject *type) {
    return call_kw(c.lookup("ZentoryResourceRef"), {},
                   {{ZF_NAME("id"), id}, {ZF_NAME("revision"), revision}, {ZF_NAME("type"), type}});
}

void upload(const Call &c, Variant variant, py::handle self) {
    py::object client = get_attr(self, ZF_NAME("client"));
    py::object adapter = get_attr(self, ZF_NAME("adapter"));
    py::str adapter_id = piece(get_attr(adapter, ZF_NAME("id")));
    py::object revision =
        call_method_kw(client, ZF_NAME("post"),
                       {join_text({ZF_NAME("adapters/"), adapter_id, ZF_NAME("/revisions")}), py::dict()},
                       {{ZF_NAME("response_class"), c.lookup("AdapterRevision")}});
    py::str revision_path = join_text({ZF_NAME("adapters/"), adapter_id, ZF_NAME("/revisions/"),
                                       piece(get_attr(revision, ZF_NAME("id")))});
    std::vector<UploadFile> files;
    try {
        files = list_upload_files(fs_bytes(folder_path(get_attr(self, ZF_NAME("output_dir")))));
    } catch (const WalkError &e) {
        // OSError picks the subclass of the errno value (FileNotFoundError...)
        py::str path = fs_text(e.path);
        errno = e.err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    py::object progress = get_attr(get_attr(self, ZF_NAME("stats_callback")), ZF_NAME("progress"));
    py::object task = call_method_kw(progress, ZF_NAME("add_task"), {ZF_NAME("[green]Uploading")},
                                     {{ZF_NAME("total"), py::int_(files.size())}});
    try_finally(
        [&] {
            static PyObject *const one = PyLong_FromLong(1);
            py::str files_prefix = join_text({revision_path, ZF_NAME("/files/")});
            for (const UploadFile &f : files) {
                py::str path = join_text({files_prefix, fs_text(encode_path(f.relative))});
                call_method_kw(client, ZF_NAME("upload_file"), {path, fs_text(f.local)},
                               {{ZF_NAME("progress"), progress}});
                call_method_kw(progress, ZF_NAME("update"), {task}, {{ZF_NAME("advance"), one}});
            }
            set_attr(revision, ZF_NAME("state"), get_attr(c.lookup("ZentoryRevisionState"), ZF_NAME("READY")));
            set_attr(revision, ZF_NAME("fingerprints"), py::dict());
            py::list deps;
            if (variant == Variant::Full)
                deps.append(resource_ref(c, get_attr(self, ZF_NAME("model_id")),
                                         get_attr(self, ZF_NAME("model_revision")), ZF_NAME("model")));
            deps.append(resource_ref(c, get_attr(self, ZF_NAME("recipe_id")), get_attr(self, ZF_NAME("recipe_revision")),
                                     ZF_NAME("recipe")));
            set_attr(revision, ZF_NAME("dependencies"), deps);
            revision = call_method_kw(client, ZF_NAME("put"), {revision_path, revision},
                                      {{ZF_NAME("response_class"), c.lookup("AdapterRevision")}});
            set_attr(adapter, ZF_NAME("state"), get_attr(c.lookup("ZentoryMetaState"), ZF_NAME("READY")));
            set_attr(adapter, ZF_NAME("last_revision"), get_attr(revision, ZF_NAME("id")));
            set_attr(self, ZF_NAME("adapter"),
                     call_method_kw(client, ZF_NAME("put"),
                                    {join_text({ZF_NAME("adapters/"), piece(get_attr(adapter, ZF_NAME("id")))}), adapter},
                                    {{ZF_NAME("response_class"), c.lookup("AdapterMeta")}}));
        },
        // the task leaves the display whether the upload went through or not
        [&] { call_method(progress, ZF_NAME("remove_task"), task); });
}

// Runs a save from a hook or the failure entry: an ordinary error is logged
// with `prefix` (full form only) and raised again when `reraise`.
void guarded_save(const Call &c, Variant variant, const char *prefix, bool reraise,
                  const std::function<void()> &save) {
    guarded(save, [&](py::error_already_set &e) {
        if (variant == Variant::Full) log_error(c, prefix, e);
        if (reraise) throw e;
    });
}

// obj.name, or none where reading it fails with an ordinary error.
py::object attr_or_none(py::handle obj, PyObject *name) {
    return guarded([&]() -> py::object { return get_attr(obj, name); },
                   [](py::error_already_set &) -> py::object { return py::none(); });
}

// The trainer that runs this callback: the `self` of a calling frame whose
// callback handler holds this very callback. Where the callback is reached
// through another one (a callback that hands every hook on to others), no
// handler holds it: then the nearest calling frame's `self` that is a
// Transformers Trainer. None when there is neither.
py::object calling_trainer(py::handle callback) {
    py::object trainer_class = loaded_class(ZF_NAME("transformers.trainer"), ZF_NAME("Trainer"));
    py::object nearest;
    PyFrameObject *top = PyEval_GetFrame();
    py::object frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(top));
    while (frame) {
        PyFrameObject *f = reinterpret_cast<PyFrameObject *>(frame.ptr());
        py::object locals = steal(PyFrame_GetLocals(f));
        PyObject *owner = PyMapping_Check(locals.ptr()) ? PyObject_GetItem(locals.ptr(), ZF_NAME("self")) : nullptr;
        if (!owner) PyErr_Clear();
        py::object holder = py::reinterpret_steal<py::object>(owner);
        if (holder) {
            py::object handler = attr_or_none(holder, ZF_NAME("callback_handler"));
            py::object callbacks = handler.is_none() ? py::none() : attr_or_none(handler, ZF_NAME("callbacks"));
            if (PyList_Check(callbacks.ptr())) {
                py::list held = py::reinterpret_borrow<py::list>(callbacks);
                for (py::handle cb : held)
                    if (cb.is(callback)) return holder;
            }
            if (!nearest && instance_of(holder, trainer_class)) nearest = holder;
        }
        frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(PyFrame_GetBack(f)));
    }
    return nearest ? nearest : py::none();
}

// Whether the run has evaluation data, so that a requested evaluation (and
// with it the save) takes place. Every process of a run finds the same
// answer. The hooks see a loader only once an evaluation ran, and a schedule
// needs evaluation data; otherwise the trainer that runs this callback tells.
// Where none is found, the evaluation is requested.
bool has_evaluation_data(py::handle self, py::handle args, py::handle kwargs) {
    if (!get_or(kwargs, ZF_NAME("eval_dataloader")).is_none()) return true;
    py::object strategy = py::getattr(args, ZF_NAME("eval_strategy"), Py_None);
    if (!strategy.is_none() && compare(strategy, ZF_NAME("no"), Py_NE)) return true;
    py::object trainer = calling_trainer(self);
    if (trainer.is_none()) return true;
    return !get_attr(trainer, ZF_NAME("eval_dataset")).is_none();
}

// self.save_and_upload(state, final_upload=...), from a hook.
void save_from_hook(py::handle self, py::handle state, bool final_upload) {
    call_method_kw(self, ZF_NAME("save_and_upload"), {state},
                   {{ZF_NAME("final_upload"), final_upload ? Py_True : Py_False}});
}

// Whether more than upload_interval_minutes have passed since last_save.
bool timer_due(const Call &c, py::handle self) {
    static PyObject *const sixty = PyLong_FromLong(60);
    py::object last = get_attr(self, ZF_NAME("last_save"));
    py::object elapsed =
        call_method(steal(PyNumber_Subtract(utc_now(c).ptr(), last.ptr())), ZF_NAME("total_seconds"));
    py::object limit = steal(PyNumber_Multiply(get_attr(self, ZF_NAME("upload_interval_minutes")).ptr(), sixty));
    return compare(elapsed, limit, Py_GT);
}

// The evaluation timer. The main process alone reads it. When it is due,
// an evaluation is requested, and its hook saves; a run without evaluation
// data saves right here instead, on the main process alone. In a run of
// several processes with evaluation data the trainer evaluates on every
// process together, so every process takes the main process's decision (the
// callback is then registered on each); without evaluation data nothing is
// shared, so that a callback registered on the main process alone works.
void on_step_end(const Call &c) {
    using P = HookParams<>;
    py::handle self = c[P::at<"self">], state = c[P::at<"state">], args = c[P::at<"args">];
    const bool main = hooks::is_world_main(state);
    const bool due = main && timer_due(c, self);
    py::object dist = process_group_module();
    if (!due && dist.is_none()) return;
    const bool evaluable = has_evaluation_data(self, args, c[P::at<"kwargs">]);
    bool evaluate = due && evaluable, save_here = due && !evaluable;
    if (evaluable && !dist.is_none()) {
        std::optional<bool> shared = shared_flag(c, dist, args, evaluate);
        if (shared) {
            evaluate = *shared;
        } else { // the others cannot follow: the due save happens here
            evaluate = false;
            save_here = due;
        }
    }
    if (main && (evaluate || save_here)) set_attr(self, ZF_NAME("last_save"), utc_now(c));
    if (evaluate)
        set_attr(c[P::at<"control">], ZF_NAME("should_evaluate"), Py_True);
    else if (save_here)
        guarded_save(c, Variant::Full, "Could not save intermediate training state: ", false,
                     [&] { save_from_hook(self, state, false); });
}

// Where each constructor parameter stands: the list is made at run time (the
// model parameters exist in the full form only), so the places are looked up
// in it by name once, where the class is made.
struct InitPlaces {
    size_t self, client, adapter, recipe_id, recipe_revision;
    size_t model_id = 0, model_revision = 0; // full form only
    size_t stats_callback, output_dir, upload_interval_minutes;

    InitPlaces(const std::vector<Arg> &args, bool full)
        : self(param_index(args, "self")), client(param_index(args, "client")),
          adapter(param_index(args, "adapter")), recipe_id(param_index(args, "recipe_id")),
          recipe_revision(param_index(args, "recipe_revision")),
          stats_callback(param_index(args, "stats_callback")), output_dir(param_index(args, "output_dir")),
          upload_interval_minutes(param_index(args, "upload_interval_minutes")) {
        if (full) {
            model_id = param_index(args, "model_id");
            model_revision = param_index(args, "model_revision");
        }
    }
};

const char *FULL_DOC =
    "Trainer callback that saves a checkpoint at the start of training, after every\n"
    "evaluation and at the end of training, and uploads each save as a new adapter\n"
    "revision. Between saves it requests an evaluation (and so a save) once more than\n"
    "upload_interval_minutes have passed since the last save.\n\n"
    "The checkpoint folder holds the model's files, the metrics tables under\n"
    "_zentory/metrics and meta.json with the keys state (training, finished or\n"
    "failed), timestamp, completed_steps and total_steps.\n\n"
    "save_and_upload catches no error during training. Outside code that detects a\n"
    "training failure calls trigger_final_upload_on_error, which saves with the state\n"
    "failed, catches any error and does not raise it again.\n\n"
    "In a run of several processes the main process saves. Without evaluation data\n"
    "the callback may be registered on the main process alone: a due save happens at\n"
    "the step end there. With evaluation data the trainer evaluates on every process\n"
    "together, so register the callback on every process: they all follow the main\n"
    "process's evaluation requests. Registered on the main process alone, it waits at\n"
    "most half of ddp_timeout for the others once per training run, logs that, and\n"
    "then saves at the step end. Each process that holds it waits as long for the\n"
    "main process's answer: one later than that at the first step end of a run makes\n"
    "the run fall back in the same way on every process.";

} // namespace

py::object utf8_text(py::handle text) {
    // read in place: asking for the UTF-8 form would keep a copy on the text
    PyObject *t = text.ptr();
    const int kind = PyUnicode_KIND(t);
    const void *data = PyUnicode_DATA(t);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    bool surrogate = false;
    for (Py_ssize_t i = 0; kind != PyUnicode_1BYTE_KIND && i < n && !surrogate; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        surrogate = ch >= 0xD800 && ch <= 0xDFFF;
    }
    if (!surrogate) return py::reinterpret_borrow<py::object>(text);
    py::object bytes = steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    return steal(PyUnicode_FromEncodedObject(bytes.ptr(), "utf-8", "strict"));
}

py::object cell_text(py::handle v) {
    py::object text = guarded([&]() -> py::object { return steal(PyObject_Str(v.ptr())); },
                              [&](py::error_already_set &) -> py::object {
                                  return guarded([&]() -> py::object { return steal(PyObject_Repr(v.ptr())); },
                                                 [&](py::error_already_set &) -> py::object {
                                                     return steal(PyUnicode_FromFormat("<unprintable %s object>",
                                                                                       Py_TYPE(v.ptr())->tp_name));
                                                 });
                              });
    return utf8_text(text);
}

std::string encode_path(const std::string &relative) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(relative.size());
    for (unsigned char ch : relative) {
        bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/';
        if (keep) {
            out.push_back(static_cast<char>(ch));
        } else {
            out.push_back('%');
            out.push_back(hex[ch >> 4]);
            out.push_back(hex[ch & 15]);
        }
    }
    return out;
}

std::vector<UploadFile> list_upload_files(const std::string &root) {
    Walker w;
    w.root_real = Walker::resolved(root);
    struct stat st;
    if (stat(root.c_str(), &st) != 0) throw WalkError{errno, root};
    if (!S_ISDIR(st.st_mode)) throw WalkError{ENOTDIR, root};
    w.chain.emplace_back(st.st_dev, st.st_ino);
    std::string base = root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    w.walk(base, "");
    return std::move(w.out);
}

py::object define_class(Module &m, Variant variant) {
    const bool full = variant == Variant::Full;
    m.import("os");
    m.import("json");
    m.from("datetime", {"datetime", "timezone"});
    if (full) m.import("logging");
    m.from("transformers", {"TrainerCallback", "TrainingArguments", "TrainerState", "TrainerControl"});
    m.from("zentory_sdk.dto.adapter", {"AdapterMeta", "AdapterRevision"});
    m.from("zentory_sdk.dto.resource", {"ZentoryMetaState", "ZentoryRevisionState", "ZentoryResourceRef"});
    m.import("pandas", "pd");

    ClassDef cls(m, "CheckpointAndUploadCallback", py::make_tuple(m.get("TrainerCallback")),
                 full ? FULL_DOC : "");

    std::vector<Arg> init_args = {arg("self"), arg("client"), arg("adapter"), arg("recipe_id"),
                                  arg("recipe_revision")};
    if (full) {
        init_args.push_back(arg("model_id"));
        init_args.push_back(arg("model_revision"));
    }
    init_args.push_back(arg("stats_callback").ann("StatisticsCollectionCallback"));
    init_args.push_back(arg("output_dir").k(Kind::Str).d("./checkpoint"));
    init_args.push_back(arg("upload_interval_minutes").k(Kind::Int).d(5));
    const InitPlaces at(init_args, full);
    cls.method({.name = "__init__", .args = init_args},
               [full, at](Call &c) -> py::object {
                   py::handle self = c[at.self];
                   c.lookup("TrainerCallback").attr("__init__")(self);
                   self.attr("client") = c[at.client];
                   self.attr("adapter") = c[at.adapter];
                   self.attr("stats_callback") = c[at.stats_callback];
                   self.attr("output_dir") = c[at.output_dir];
                   self.attr("upload_interval_minutes") = c[at.upload_interval_minutes];
                   self.attr("last_save") = utc_now(c);
                   self.attr("recipe_id") = c[at.recipe_id];
                   self.attr("recipe_revision") = c[at.recipe_revision];
                   if (full) {
                       self.attr("model_id") = c[at.model_id];
                       self.attr("model_revision") = c[at.model_revision];
                   }
                   return py::none();
               });

    using MetaP = Params<"self", "state_obj", "overall_state", "error">;
    cls.method(MetaP::check({.name = "_update_meta",
                             .args = {arg("self"), arg("state_obj"), arg("overall_state").k(Kind::Str),
                                      arg("error").k(Kind::Str).opt().dnone()},
                             .returns = "None"}),
               [variant](Call &c) -> py::object {
                   using P = MetaP;
                   update_meta(c, variant, c[P::at<"self">], c[P::at<"state_obj">], c[P::at<"overall_state">],
                               c[P::at<"error">]);
                   return py::none();
               });

    auto save_method = [&] {
        using P = Params<"self", "state", "final_upload", "failed_upload">;
        cls.method(P::check({.name = "save_and_upload",
                             .args = {arg("self"), arg("state").ann("TrainerState"),
                                      arg("final_upload").ann("bool").d(false),
                                      arg("failed_upload").ann("bool").d(false)},
                             .returns = "None"}),
                   [](Call &c) -> py::object {
                       save_and_upload(c, c[P::at<"self">], c[P::at<"state">], truthy(c[P::at<"final_upload">]),
                                       truthy(c[P::at<"failed_upload">]));
                       return py::none();
                   });
    };
    auto upload_method = [&] {
        using P = Params<"self", "final_upload">;
        cls.method(P::check({.name = "_upload_to_zentory",
                             .args = {arg("self"), arg("final_upload").ann("bool").d(false)},
                             .returns = "None"}),
                   [variant](Call &c) -> py::object {
                       upload(c, variant, c[P::at<"self">]);
                       return py::none();
                   });
    };

    if (full) {
        using hooks::Extras;
        using hooks::hook_args;
        cls.method({.name = "on_step_end", .args = hook_args<HookParams<>>({}, Extras::Dict)},
                   [](Call &c) -> py::object {
                       on_step_end(c);
                       return py::none();
                   });
        cls.method({.name = "on_evaluate", .args = hook_args<HookParams<"metrics">>({arg("metrics")}, Extras::Dict)},
                   [](Call &c) -> py::object {
                       using P = HookParams<"metrics">;
                       py::handle self = c[P::at<"self">], state = c[P::at<"state">];
                       if (!hooks::is_world_main(state)) return py::none();
                       guarded_save(c, Variant::Full, "Could not save intermediate training state: ", false,
                                    [&] { save_from_hook(self, state, false); });
                       return py::none();
                   });
        cls.method({.name = "on_train_end", .args = hook_args<HookParams<>>({}, Extras::Dict)},
                   [](Call &c) -> py::object {
                       using P = HookParams<>;
                       py::handle self = c[P::at<"self">], state = c[P::at<"state">];
                       if (!hooks::is_world_main(state)) return py::none();
                       try_finally(
                           [&] {
                               guarded_save(c, Variant::Full, "Could not save final training state: ", true,
                                            [&] { save_from_hook(self, state, true); });
                           },
                           [&] {
                               py::object stats = get_attr(self, ZF_NAME("stats_callback"));
                               call_method(get_attr(stats, ZF_NAME("progress")), ZF_NAME("stop"));
                           });
                       return py::none();
                   });
        cls.method({.name = "on_train_begin",
                    .args = hook_args<HookParams<>>({}, Extras::Dict, hooks::Annotated::No)},
                   [](Call &c) -> py::object {
                       using P = HookParams<>;
                       py::handle self = c[P::at<"self">], state = c[P::at<"state">];
                       timer_sharing::start_over(); // on every process of a run
                       if (!hooks::is_world_main(state)) return py::none();
                       // a new run is not finished because an earlier one was
                       set_attr(self, finished_flag(), Py_False);
                       guarded_save(c, Variant::Full, "Could not save initial training state: ", true,
                                    [&] { call_method(self, ZF_NAME("save_and_upload"), state); });
                       return py::none();
                   });
        save_method();
        upload_method();
    } else {
        upload_method();
        save_method();
    }

    using FailureP = Params<"self", "state">;
    cls.method(FailureP::check({.name = "trigger_final_upload_on_error",
                                .args = {arg("self"), arg("state").ann("TrainerState")},
                                .returns = "None",
                                .doc = full ? "Public method to be called from outside when a training error "
                                              "is detected:\nsaves and uploads with the state failed, logging any "
                                              "error instead of\nraising it."
                                            : ""}),
               [variant](Call &c) -> py::object {
                   using P = FailureP;
                   py::handle self = c[P::at<"self">], state = c[P::at<"state">];
                   guarded_save(c, variant, "Could not save failed training state: ", false,
                                [&] { self.attr("save_and_upload")(state, py::arg("failed_upload") = true); });
                   return py::none();
               });
    return cls.finish();
}

} // namespace zf::checkpoint
