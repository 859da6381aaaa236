// Script runner: children on a pseudo-terminal whose output is copied live to
// standard output, script launches with JSON arguments (directly or through a
// running notebook shell), and the handle of a child left running.
#include "zf/runtime/module.hpp"
#include "zf/runtime/daemon_call.hpp"
#include "zf/runtime/gil.hpp"
#include "zf/runtime/pyops.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace py = pybind11;
using namespace zf;

namespace {

constexpr size_t CHUNK = 1 << 20; // largest single read from the terminal

[[noreturn]] void raise_os_error() {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

// Calls that may block for long (waits, joins) run on threads that may still
// be running at interpreter shutdown: they go through park_call_kw (see
// zf/daemon_call.hpp).
py::object blocking_method(py::handle obj, const char *name, py::tuple args = py::tuple(),
                           py::dict kwargs = py::dict()) {
    return park_call_kw(obj.attr(name), args, kwargs);
}

py::dict timeout_kw(py::handle timeout) {
    py::dict kw;
    kw["timeout"] = timeout;
    return kw;
}

// A descriptor owned by one owner; closed when the owner lets go of it.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// A pseudo-terminal pair with the default settings and no window size. Both
// sides are closed on exec, so the child keeps only its copies of the slave
// side as standard output and standard error.
void open_pty(Fd &master, Fd &slave) {
    master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0) raise_os_error();
    if (::grantpt(master.get()) < 0 || ::unlockpt(master.get()) < 0) raise_os_error();
    char name[128];
    if (int err = ::ptsname_r(master.get(), name, sizeof name)) {
        errno = err;
        raise_os_error();
    }
    slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() < 0) raise_os_error();
}

// What a launch shares with its output reader. Set before the reader starts.
struct Launch {
    py::object globals; // the module namespace, for late lookups
    py::object daemon;
    std::atomic<int> master_fd{-1};
    py::object process;
    py::object return_code_path;
    PyObject *decoder = nullptr; // for a standard output that takes text only

    int take_master() { return master_fd.exchange(-1); }
    void close_master() {
        int fd = take_master();
        if (fd >= 0) ::close(fd);
    }
    ~Launch() {
        close_master();
        Py_XDECREF(decoder);
    }
};

// ---------------------------------------------------------------------------
// Output reader
//
// The reader of a detached launch is a daemon thread. At interpreter
// shutdown such a thread is ended inside whatever Python call it is in by a
// forced unwind of its stack, which cannot run C++ cleanups in this library
// (and must not release Python references without the GIL). So the reader's
// frames hold no object with a destructor: plain C API, explicit references,
// and its entry is a C function rather than a zf function.

constexpr const char *LAUNCH_CAPSULE = "zentory_sdk.fast.processes.jobshell.launch";

// New reference to a module-level (else built-in) name.
PyObject *lookup(Launch *st, const char *name) { return lookup_name(st->globals.ptr(), name); }

PyObject *current_stdout(Launch *st) {
    PyObject *sys = lookup(st, "sys");
    if (!sys) return nullptr;
    PyObject *out = PyObject_GetAttrString(sys, "stdout");
    Py_DECREF(sys);
    return out;
}

// Status of one step of copying: 1 done, 0 standard output failed with an
// operating-system error (cleared; copying stops), -1 any other failure (set).
int copy_status(bool ok) {
    if (ok) return 1;
    if (PyErr_ExceptionMatches(PyExc_OSError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

bool call_flush(PyObject *out) {
    PyObject *r = PyObject_CallMethod(out, "flush", nullptr);
    Py_XDECREF(r);
    return r != nullptr;
}

// Writes text through standard output's own write, then flushes.
bool write_text(PyObject *out, PyObject *text) {
    if (PyUnicode_GetLength(text) > 0) {
        PyObject *r = PyObject_CallMethod(out, "write", "O", text);
        if (!r) return false;
        Py_DECREF(r);
    }
    return call_flush(out);
}

// Copies one chunk to standard output, looked up anew for every chunk: raw
// bytes into its byte buffer when it has one, else UTF-8 text (a character
// split between chunks is joined again, undecodable bytes are replaced).
int copy_chunk(Launch *st, const char *data, Py_ssize_t n) {
    PyObject *out = nullptr, *buffer = nullptr, *chunk = nullptr, *r = nullptr, *text = nullptr;
    bool ok = false;
    out = current_stdout(st);
    if (!out) goto done;
    buffer = PyObject_GetAttrString(out, "buffer");
    if (!buffer) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) goto done;
        PyErr_Clear();
    }
    chunk = PyBytes_FromStringAndSize(data, n);
    if (!chunk) goto done;
    if (buffer && buffer != Py_None) {
        r = PyObject_CallMethod(buffer, "write", "O", chunk);
        if (!r) goto done;
        ok = call_flush(out);
        goto done;
    }
    if (!st->decoder) {
        PyObject *codecs = lookup(st, "codecs");
        PyObject *make = codecs ? PyObject_CallMethod(codecs, "getincrementaldecoder", "s", "utf-8")
                                : nullptr;
        Py_XDECREF(codecs);
        st->decoder = make ? PyObject_CallFunction(make, "s", "replace") : nullptr;
        Py_XDECREF(make);
        if (!st->decoder) goto done;
    }
    text = PyObject_CallMethod(st->decoder, "decode", "O", chunk);
    ok = text && write_text(out, text);
done:
    Py_XDECREF(text);
    Py_XDECREF(r);
    Py_XDECREF(chunk);
    Py_XDECREF(buffer);
    Py_XDECREF(out);
    return copy_status(ok);
}

// The end of a character left open by the last text chunk.
int finish_text(Launch *st) {
    if (!st->decoder) return 1;
    PyObject *text = PyObject_CallMethod(st->decoder, "decode", "yO", "", Py_True);
    if (!text) return copy_status(false);
    PyObject *out = current_stdout(st);
    bool ok = out && write_text(out, text);
    Py_XDECREF(out);
    Py_DECREF(text);
    return copy_status(ok);
}

// Text written before the launch comes before the child's output. Only a
// courtesy: a standard output that cannot be flushed now is dealt with when
// the first chunk arrives, so a failure here changes nothing (a silent child
// still gets its status recorded).
int flush_before_copying(Launch *st) {
    PyObject *out = current_stdout(st);
    bool ok = out && call_flush(out);
    Py_XDECREF(out);
    if (!ok) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
        PyErr_Clear();
    }
    return 1;
}

PyObject *set_file_error(Launch *st) {
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, st->return_code_path.ptr());
}

// Waits for the child and writes its exit status as decimal text, never
// through a link that replaced the file meanwhile. 0, or -1 with an error.
int record_status(Launch *st) {
    PyObject *status = nullptr, *text = nullptr, *path = nullptr;
    const char *digits;
    Py_ssize_t len = 0, done = 0;
    int fd = -1, result = -1;
    status = PyObject_CallMethod(st->process.ptr(), "wait", nullptr);
    if (!status) goto out;
    text = PyObject_Str(status);
    if (!text) goto out;
    digits = PyUnicode_AsUTF8AndSize(text, &len);
    if (!digits || !PyUnicode_FSConverter(st->return_code_path.ptr(), &path)) goto out;
    fd = ::open(PyBytes_AS_STRING(path), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                0600);
    if (fd < 0) {
        set_file_error(st);
        goto out;
    }
    while (done < len) {
        ssize_t w = ::write(fd, digits + done, static_cast<size_t>(len - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            set_file_error(st);
            goto out;
        }
        done += w;
    }
    result = ::close(fd);
    fd = -1;
    if (result < 0) set_file_error(st);
out:
    if (fd >= 0) ::close(fd);
    Py_XDECREF(path);
    Py_XDECREF(text);
    Py_XDECREF(status);
    return result;
}

// Body of the output reader thread.
PyObject *output_reader(PyObject *capsule, PyObject *) {
    Launch *st = static_cast<Launch *>(PyCapsule_GetPointer(capsule, LAUNCH_CAPSULE));
    if (!st) return nullptr;
    const int fd = st->take_master();
    char *buf = static_cast<char *>(PyMem_RawMalloc(CHUNK));
    ssize_t n = 0;
    int copying = buf ? flush_before_copying(st) : -1;
    if (!buf) PyErr_NoMemory();
    while (copying >= 0) {
        {
            GilReleased released;
            do {
                n = ::read(fd, buf, CHUNK);
            } while (n < 0 && errno == EINTR);
        }
        // 0 or an error ends the output; EIO is the ordinary end on Linux,
        // once every holder of the slave side has closed it.
        if (n <= 0) break;
        // After standard output failed the terminal is still drained, so
        // that the child never blocks on a full terminal.
        if (copying) copying = copy_chunk(st, buf, n);
    }
    if (copying > 0) copying = finish_text(st);
    if (fd >= 0) ::close(fd);
    PyMem_RawFree(buf);
    if (copying < 0) return nullptr; // reported by the thread on standard error

    int detached = PyObject_IsTrue(st->daemon.ptr());
    if (detached < 0) return nullptr;
    if (detached && !st->return_code_path.is_none() && record_status(st) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef OUTPUT_READER_DEF = {"output_reader", output_reader, METH_NOARGS,
                                 "Copy the child's terminal output to standard output."};

void free_launch(PyObject *capsule) {
    delete static_cast<Launch *>(PyCapsule_GetPointer(capsule, LAUNCH_CAPSULE));
}

void unlink_quietly(const std::string &path) {
    if (!path.empty()) ::unlink(path.c_str());
}

using LiveOutputParams = Params<"command", "daemon", "env">;

py::object run_with_live_output(Call &c) {
    using P = LiveOutputParams;
    py::handle command = c[P::at<"command">], daemon = c[P::at<"daemon">], env = c[P::at<"env">];
    const bool detached = truthy(daemon);

    Fd master, slave;
    open_pty(master, slave);

    py::object rc_path = py::none();
    std::string rc_file; // removed again when no reader comes to own it
    if (detached) {
        py::tuple made = c.lookup("tempfile").attr("mkstemp")(py::arg("prefix") = "zentory_rc_");
        ::close(made[0].cast<int>());
        rc_path = made[1];
        rc_file = py::bytes(c.lookup("os").attr("fsencode")(rc_path)).cast<std::string>();
    }

    py::object process;
    try {
        py::object argv = py::reinterpret_borrow<py::object>(command);
        if (PyUnicode_Check(command.ptr())) argv = c.lookup("shlex").attr("split")(command);
        process = c.lookup("subprocess").attr("Popen")(
            argv, py::arg("stdout") = slave.get(), py::arg("stderr") = slave.get(),
            py::arg("env") = env, py::arg("close_fds") = true);
    } catch (std::exception &) {
        unlink_quietly(rc_file);
        throw;
    }
    // From now on only the child holds the slave side, so the master side
    // reports the end of output once the child (and whatever inherited its
    // output) has closed it.
    slave.reset();

    std::unique_ptr<Launch> owned(new Launch());
    py::capsule holder(owned.get(), LAUNCH_CAPSULE, free_launch);
    Launch *st = owned.release();
    st->globals = py::reinterpret_borrow<py::object>(c.globals);
    st->daemon = py::reinterpret_borrow<py::object>(daemon);
    st->master_fd = master.release();
    st->process = process;
    st->return_code_path = rc_path;
    py::object reader = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&OUTPUT_READER_DEF, holder.ptr(), nullptr));
    if (!reader) throw py::error_already_set();
    py::object thread;
    try {
        thread = c.lookup("threading").attr("Thread")(py::arg("target") = reader,
                                                 py::arg("daemon") = detached);
        thread.attr("start")();
    } catch (std::exception &) {
        // Without a reader nobody would see the child's output or status.
        st->close_master();
        unlink_quietly(rc_file);
        try {
            process.attr("kill")();
            process.attr("wait")();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        throw;
    }

    if (!detached) {
        blocking_method(thread, "join");
        return blocking_method(process, "wait");
    }
    return c.lookup("ZentoryProcess")(py::arg("process") = process, py::arg("thread") = thread,
                                 py::arg("return_code_path") = rc_path,
                                 py::arg("pid") = process.attr("pid"));
}

// ---------------------------------------------------------------------------
// Script launch

// The shell word of one command item.
py::object shell_word(Call &c, py::handle item) { return c.lookup("shlex").attr("quote")(item); }

// A shell word as the notebook shell must receive it: the shell expands
// {expression} and $name in command text before the system shell sees it.
// Braces are doubled (its formatter turns {{ and }} back into single ones)
// and every $ is followed by an empty quoted string, $'' inside the word's
// single quotes, so that no $ is ever followed by a name for the formatter
// to expand while the system shell still reads the same word.
py::object notebook_word(Call &c, py::handle item) {
    py::object w = shell_word(c, item);
    return w.attr("replace")("{", "{{").attr("replace")("}", "}}").attr("replace")("$", "$''");
}

py::str join_words(const py::list &words) { return py::str(" ").attr("join")(words); }

// The running notebook shell, or None.
py::object find_notebook_shell(Call &c) {
    // A shell cannot be running while its package is not loaded; this also
    // spares plain scripts the cost of importing it.
    if (!c.lookup("sys").attr("modules").contains("IPython")) return py::none();
    py::object get_ipython;
    try {
        py::object pkg = py::module_::import("IPython");
        if (!py::hasattr(pkg, "get_ipython")) return py::none();
        get_ipython = pkg.attr("get_ipython");
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ImportError)) return py::none();
        throw;
    }
    return get_ipython();
}

// Exit status of the shell's last command, as the shell recorded it.
py::object recorded_exit_code(py::handle shell) {
    py::object ns = py::getattr(shell, "user_ns", py::none());
    if (ns.is_none() || !py::hasattr(ns, "get")) return py::int_(0);
    py::object code = ns.attr("get")("_exit_code");
    if (PyLong_Check(code.ptr()) && !PyBool_Check(code.ptr())) return code;
    return py::int_(0);
}

// The process number printed last by the background command line: a
// positive whole number, else None.
py::object parse_pid(py::handle output) {
    Py_ssize_t n = py::len(output);
    if (n == 0) return py::none();
    py::object last = py::str(output[py::int_(n - 1)]).attr("strip")();
    std::string text = last.cast<std::string>();
    if (text.empty() || text.size() > 18) return py::none();
    for (char ch : text)
        if (ch < '0' || ch > '9') return py::none();
    long long pid = std::stoll(text);
    if (pid <= 0) return py::none();
    return py::int_(pid);
}

// A new log file for a background run, private to the caller, named after
// the script and the current second.
py::object default_log_file(Call &c, py::handle script_path) {
    py::object base = py::str(script_path).attr("rsplit")("/", 1)[py::int_(-1)];
    py::object seconds = py::int_(c.lookup("time").attr("time")());
    py::object prefix = base + py::str("_") + py::str(seconds) + py::str("_");
    py::tuple made = c.lookup("tempfile").attr("mkstemp")(py::arg("prefix") = prefix,
                                                       py::arg("suffix") = ".log");
    c.lookup("os").attr("close")(made[0]);
    return made[1];
}

py::object launch_script(Call &c, const py::list &command, py::handle daemon,
                         py::handle environment, py::handle log_file,
                         py::handle script_path) {
    py::object print = c.lookup("print");
    py::object shell = find_notebook_shell(c);
    if (shell.is_none()) {
        return c.lookup("run_with_live_output")(command, py::arg("daemon") = daemon,
                                           py::arg("env") = environment);
    }
    py::list words, nb_words;
    for (py::handle item : command) {
        words.append(shell_word(c, item));
        nb_words.append(notebook_word(c, item));
    }
    py::str command_str = join_words(words);
    py::str nb_command = join_words(nb_words);
    if (!truthy(daemon)) {
        print(py::str("Detected IPython/Colab environment. Running command: ") + command_str);
        blocking_method(shell, "system", py::make_tuple(nb_command));
        return recorded_exit_code(shell);
    }
    print("Detected IPython/Colab environment with daemon=True. Using background execution.");
    py::object log_path = (log_file.is_none() || py::len(log_file) == 0)
                              ? default_log_file(c, script_path)
                              : py::reinterpret_borrow<py::object>(log_file);
    py::object bg_command = py::str("nohup ") + nb_command + py::str(" > ") +
                            notebook_word(c, log_path) + py::str(" 2>&1 & echo $!");
    py::object output = blocking_method(shell, "getoutput", py::make_tuple(bg_command));
    py::object pid = parse_pid(output);
    py::object make = c.lookup("ZentoryProcess");
    if (pid.is_none()) {
        print(py::str("Warning: Could not determine PID of daemon process (log: ") + log_path +
              py::str(")"));
        return make(py::arg("process") = py::none(), py::arg("log_file") = log_path,
                    py::arg("ipython_mode") = true);
    }
    print(py::str("Started daemon process with PID: ") + py::str(pid) + py::str(" (log: ") +
          log_path + py::str(")"));
    return make(py::arg("process") = py::none(), py::arg("log_file") = log_path,
                py::arg("pid") = pid, py::arg("ipython_mode") = true);
}

using RunScriptParams = Params<"script_path", "args", "script_args", "python_executable",
                               "env_vars", "daemon", "working_dir", "log_file">;

py::object run_script(Call &c) {
    using P = RunScriptParams;
    py::handle script_path = c[P::at<"script_path">], args = c[P::at<"args">],
               script_args = c[P::at<"script_args">],
               python_executable = c[P::at<"python_executable">], env_vars = c[P::at<"env_vars">],
               daemon = c[P::at<"daemon">], working_dir = c[P::at<"working_dir">],
               log_file = c[P::at<"log_file">];
    py::object os = c.lookup("os");

    if (!truthy(os.attr("path").attr("exists")(script_path))) {
        PyErr_SetObject(PyExc_FileNotFoundError,
                        (py::str("Script not found: ") + py::reinterpret_borrow<py::str>(script_path)).ptr());
        throw py::error_already_set();
    }

    py::list command;
    command.append(python_executable);
    command.append(script_path);
    if (!args.is_none()) {
        command.append("--args");
        command.append(c.lookup("json").attr("dumps")(args));
    }
    if (!script_args.is_none()) {
        for (py::handle item : script_args) {
            if (!PyUnicode_Check(item.ptr())) {
                throw py::type_error(std::string("script_args items must be str, not ") +
                                     Py_TYPE(item.ptr())->tp_name);
            }
            command.append(item);
        }
    }
    py::object environment = os.attr("environ").attr("copy")();
    if (!env_vars.is_none() && py::len(env_vars) > 0) environment.attr("update")(env_vars);

    const bool move = !working_dir.is_none() && py::len(working_dir) > 0;
    if (!move) return launch_script(c, command, daemon, environment, log_file, script_path);

    py::object saved = os.attr("getcwd")();
    os.attr("chdir")(working_dir);
    py::object result;
    try_finally([&] { result = launch_script(c, command, daemon, environment, log_file, script_path); },
                [&] { os.attr("chdir")(saved); });
    return result;
}

// ---------------------------------------------------------------------------
// Process handle

py::object flag(bool v) { return py::bool_(v); }

void mark_ended(py::handle self) { self.attr("_is_running") = false; }

// A process number that may be signalled: 0 and negative numbers would
// address whole process groups (or every process of the user).
bool has_target_pid(py::handle pid) {
    if (pid.is_none()) return false;
    // os.kill takes anything with __index__ (a NumPy integer, for one)
    if (PyIndex_Check(pid.ptr())) {
        py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(pid.ptr()));
        if (!number) throw py::error_already_set();
        int le = PyObject_RichCompareBool(number.ptr(), py::int_(0).ptr(), Py_LE);
        if (le < 0) throw py::error_already_set();
        return le == 0;
    }
    return true; // anything else reaches os.kill, which rejects it
}

// Sends a signal; false when the operating system refuses (no such process,
// or not permitted).
bool send_signal(Call &c, py::handle pid, py::handle sig) {
    try {
        c.lookup("os").attr("kill")(pid, sig);
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

py::object checked_status(py::object status) {
    if (status.is_none() || PyLong_Check(status.ptr())) return status;
    throw py::type_error(std::string("return code has incorrect type (expected int, got ") +
                         Py_TYPE(status.ptr())->tp_name + ")");
}

template <typename Fn> bool on_timeout(Call &c, Fn &&fn) {
    try {
        fn();
        return false;
    } catch (py::error_already_set &e) {
        if (!e.matches(c.lookup("subprocess").attr("TimeoutExpired"))) throw;
        return true;
    }
}

// The status text of a return-code file, or None when the file is missing,
// empty, undecodable or holds no integer.
py::object read_status_file(Call &c, py::handle path) {
    py::object f;
    try {
        f = c.lookup("open")(path, "r", py::arg("encoding") = "utf-8");
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_FileNotFoundError)) return py::none();
        throw;
    }
    py::object text;
    try {
        text = f.attr("read")();
    } catch (py::error_already_set &e) {
        f.attr("close")();
        if (e.matches(PyExc_UnicodeDecodeError)) return py::none();
        throw;
    }
    f.attr("close")();
    try {
        return c.lookup("int")(text.attr("strip")());
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError)) return py::none();
        throw;
    }
}

py::object handle_is_running(Call &c) {
    py::handle self = c[0];
    if (!truthy(self.attr("_is_running"))) return flag(false);
    if (truthy(self.attr("ipython_mode"))) {
        py::object pid = self.attr("pid");
        if (!has_target_pid(pid)) return flag(false);
        if (send_signal(c, pid, py::int_(0))) return flag(true);
        mark_ended(self);
        return flag(false);
    }
    py::object process = self.attr("process");
    if (process.is_none()) return flag(false);
    if (process.attr("poll")().is_none()) return flag(true);
    mark_ended(self);
    return flag(false);
}

py::object handle_get_return_code(Call &c) {
    py::handle self = c[0];
    if (truthy(self.attr("is_running")())) return py::none();
    if (truthy(self.attr("ipython_mode"))) return py::none();
    py::object process = self.attr("process");
    if (!process.is_none()) return checked_status(process.attr("returncode"));
    py::object path = self.attr("return_code_path");
    if (path.is_none() || !truthy(path)) return py::none();
    if (!truthy(c.lookup("os").attr("path").attr("exists")(path))) return py::none();
    return read_status_file(c, path);
}

double seconds(py::handle number) {
    double v = PyFloat_AsDouble(number.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The methods that take a time limit.
using TimeoutParams = Params<"self", "timeout">;

py::object handle_wait(Call &c) {
    using P = TimeoutParams;
    py::handle self = c[P::at<"self">], timeout = c[P::at<"timeout">];
    if (truthy(self.attr("ipython_mode"))) {
        py::object time = c.lookup("time");
        if (!timeout.is_none()) {
            double deadline = seconds(time.attr("time")()) + seconds(timeout);
            while (seconds(time.attr("time")()) < deadline) {
                if (!truthy(self.attr("is_running")())) return self.attr("get_return_code")();
                blocking_method(time, "sleep", py::make_tuple(0.5));
            }
            return py::none();
        }
        while (truthy(self.attr("is_running")())) blocking_method(time, "sleep", py::make_tuple(0.5));
        return self.attr("get_return_code")();
    }
    py::object process = self.attr("process");
    if (process.is_none()) return self.attr("get_return_code")();
    py::object status;
    if (on_timeout(c, [&] { status = blocking_method(process, "wait", py::tuple(), timeout_kw(timeout)); }))
        return py::none();
    mark_ended(self);
    return checked_status(status);
}

py::object handle_terminate(Call &c) {
    using P = TimeoutParams;
    py::handle self = c[P::at<"self">], timeout = c[P::at<"timeout">];
    const bool notebook = truthy(self.attr("ipython_mode"));
    py::object pid = self.attr("pid");
    py::object process = self.attr("process");
    if (notebook ? !has_target_pid(pid) : process.is_none()) return flag(false);
    if (!truthy(self.attr("is_running")())) return flag(true);

    py::object signal = c.lookup("signal");
    if (notebook) {
        if (!send_signal(c, pid, signal.attr("SIGTERM"))) {
            mark_ended(self);
            return flag(true);
        }
        int overflow = 0;
        long long probes = PyLong_AsLongLongAndOverflow(timeout.ptr(), &overflow);
        if (overflow > 0) probes = LLONG_MAX;
        if (probes == -1 && PyErr_Occurred()) throw py::error_already_set();
        for (long long i = 0; i < probes; ++i) {
            blocking_method(c.lookup("time"), "sleep", py::make_tuple(1));
            if (!send_signal(c, pid, py::int_(0))) {
                mark_ended(self);
                return flag(true);
            }
        }
        if (!send_signal(c, pid, signal.attr("SIGKILL"))) return flag(false);
        mark_ended(self);
        return flag(true);
    }
    process.attr("terminate")();
    if (on_timeout(c, [&] { blocking_method(process, "wait", py::tuple(), timeout_kw(timeout)); })) {
        process.attr("kill")();
        blocking_method(process, "wait");
    }
    mark_ended(self);
    return flag(true);
}

py::object handle_text(Call &c) {
    py::handle self = c[0];
    py::str status = truthy(self.attr("is_running")())
                         ? py::str("running")
                         : py::str(py::str("completed (return code: ") +
                                   py::str(self.attr("get_return_code")()) + py::str(")"));
    return py::str("ZentoryProcess(pid=") + py::str(self.attr("pid")) + py::str(", status=") +
           status + py::str(")");
}

// ---------------------------------------------------------------------------
// Demonstration

constexpr const char *DEMO_SCRIPT = R"py(import json
import sys
import time

args = json.loads(sys.argv[sys.argv.index("--args") + 1]) if "--args" in sys.argv else {}
extra = sys.argv[sys.argv.index("--args") + 2:] if "--args" in sys.argv else sys.argv[1:]
print(f"demo job started with args={args} extra={extra}", flush=True)
for step in range(1, args.get("steps", 3) + 1):
    time.sleep(0.2)
    print(f"  step {step}/{args.get('steps', 3)}", flush=True)
sys.exit(args.get("exit_code", 0))
)py";

void demonstrate(Module &m) {
    py::object print = m.get("print");
    py::object os = m.get("os");
    py::object sys = m.get("sys");
    py::object shutil = py::module_::import("shutil");
    py::object workdir = m.get("tempfile").attr("mkdtemp")(py::arg("prefix") = "jobshell_demo_");
    try_finally([&] {
        py::object script = os.attr("path").attr("join")(workdir, "demo_job.py");
        py::object f = m.get("open")(script, "w", py::arg("encoding") = "utf-8");
        f.attr("write")(DEMO_SCRIPT);
        f.attr("close")();
        py::object run_script = m.get("run_script");
        py::object interpreter = sys.attr("executable");

        print("Synchronous run, output copied live from a pseudo-terminal:");
        py::dict args;
        args["steps"] = 3;
        args["exit_code"] = 0;
        py::list extra;
        extra.append("--note");
        extra.append("it's a demo");
        py::object code = run_script(script, py::arg("args") = args,
                                     py::arg("script_args") = extra,
                                     py::arg("python_executable") = interpreter,
                                     py::arg("working_dir") = workdir);
        print("Return code:", code);

        print("Detached run, waited for through its handle:");
        args["exit_code"] = 3;
        py::object handle = run_script(script, py::arg("args") = args,
                                       py::arg("python_executable") = interpreter,
                                       py::arg("daemon") = true);
        print("Handle:", handle);
        py::object status = handle.attr("wait")(py::arg("timeout") = 60.0);
        handle.attr("thread").attr("join")(py::arg("timeout") = 5.0);
        print("Return code:", status);
        print("Handle:", handle);
        print("Return-code file holds:",
              m.get("open")(handle.attr("return_code_path")).attr("read")());
        os.attr("remove")(handle.attr("return_code_path"));
    }, [&] { shutil.attr("rmtree")(workdir, py::arg("ignore_errors") = true); });
}

} // namespace

ZF_MODULE(m) {
    ready_for_forced_unwind();
    m.import("codecs");
    m.import("json");
    m.import("os");
    m.import("shlex");
    m.import("signal");
    m.import("subprocess");
    m.import("sys");
    m.import("tempfile");
    m.import("threading");
    m.import("time");

    ClassDef cls(m, "ZentoryProcess", py::tuple(),
                 "Handle of a child process started in the background.\n\n"
                 "Without ipython_mode it works through the child-process object (poll,\n"
                 "wait, terminate, kill); with ipython_mode it knows the child only by its\n"
                 "process id and probes and stops it with signals. Once an operation has\n"
                 "seen the child end, the handle no longer probes it.");
    using InitParams = Params<"self", "process", "thread", "return_code_path", "log_file", "pid",
                              "ipython_mode">;
    cls.method(InitParams::check({.name = "__init__",
                .args = {arg("self"), arg("process").ann("Optional[subprocess.Popen]").dnone(),
                        arg("thread").ann("Optional[threading.Thread]").dnone(),
                        arg("return_code_path").ann("Optional[str]").dnone(),
                        arg("log_file").ann("Optional[str]").dnone(),
                        arg("pid").ann("Optional[int]").dnone(),
                        arg("ipython_mode").ann("bool").d(false)},
                .returns = "None",
                .doc = "Keep the given values; the child is taken to be running until an operation\n"
                       "sees its end."}),
               [](Call &c) -> py::object {
                   using P = InitParams;
                   py::handle self = c[P::at<"self">];
                   P::store_as_attributes<"process", "thread", "return_code_path", "log_file", "pid",
                                          "ipython_mode">(c, self);
                   self.attr("_is_running") = true;
                   return py::none();
               });
    cls.method({.name = "is_running",
                .args = {arg("self")},
                .returns = "bool",
                .doc = "Whether the child still runs: one poll, or one signal 0 in notebook-shell\n"
                       "mode. A process id of 0 or below is never signalled."},
               handle_is_running);
    cls.method({.name = "get_return_code",
                .args = {arg("self")},
                .returns = "Optional[int]",
                .doc = "The child's exit status (minus the signal number for a signal death), or\n"
                       "None while it runs and in notebook-shell mode. A handle without a\n"
                       "child-process object reads its return-code file."},
               handle_get_return_code);
    cls.method(TimeoutParams::check({.name = "wait",
                .args = {arg("self"), arg("timeout").k(Kind::Float).opt().dnone()},
                .returns = "Optional[int]",
                .doc = "Wait for the child's end, at most timeout seconds when given; the exit\n"
                       "status, or None after a time-out (always None in notebook-shell mode)."}),
               handle_wait);
    cls.method(TimeoutParams::check({.name = "terminate",
                .args = {arg("self"), arg("timeout").k(Kind::Int).d(5)},
                .returns = "bool",
                .doc = "Stop the child: SIGTERM, then SIGKILL when it is still there after timeout\n"
                       "seconds. False only when there is nothing to signal or SIGKILL fails."}),
               handle_terminate);
    cls.method({.name = "__str__",
                .args = {arg("self")},
                .returns = "str"}, handle_text);
    cls.method({.name = "__repr__",
                .args = {arg("self")},
                .returns = "str"}, handle_text);
    cls.finish();

    m.def(LiveOutputParams::check({.name = "run_with_live_output",
           .args = {arg("command").ann("Union[str, Sequence[str]]"), arg("daemon").ann("bool").d(false),
                   arg("env").ann("Optional[Dict[str, str]]").dnone()},
           .returns = "Union[int, ZentoryProcess]",
           .doc = "Run a command as a child whose standard output and standard error are a new\n"
                  "pseudo-terminal, copying what it writes to standard output as it comes.\n\n"
                  "A text command is split by POSIX shell quoting (nothing is expanded); a\n"
                  "sequence is the argument vector. env, when given, is the child's whole\n"
                  "environment. Returns the exit status (minus the signal number for a signal\n"
                  "death); with daemon true, returns at once a ZentoryProcess whose return-code\n"
                  "file receives the status once the output and the child have ended."}),
          run_with_live_output);

    m.def(RunScriptParams::check({.name = "run_script",
           .args = {arg("script_path").k(Kind::Str),
                   arg("args").k(Kind::Dict).opt().ann("Optional[Dict[str, Any]]").dnone(),
                   arg("script_args").k(Kind::List).opt().ann("Optional[List[str]]").dnone(),
                   arg("python_executable").k(Kind::Str).d("python"),
                   arg("env_vars").k(Kind::Dict).opt().ann("Optional[Dict[str, str]]").dnone(),
                   arg("daemon").ann("bool").d(false),
                   arg("working_dir").k(Kind::Str).opt().dnone(),
                   arg("log_file").k(Kind::Str).opt().dnone()},
           .returns = "Union[int, ZentoryProcess]",
           .doc = "Run a script with an interpreter: python_executable script_path, then\n"
                  "\"--args\" and the JSON text of args when args is given, then script_args.\n\n"
                  "env_vars are set over a copy of the environment; working_dir is the current\n"
                  "directory for the duration of the call. Outside a notebook shell the script\n"
                  "runs through run_with_live_output. In a notebook shell it runs through the\n"
                  "shell (its exit status is returned), or with daemon true in the background\n"
                  "under nohup with its output in log_file (by default a new file in the\n"
                  "temporary directory named after the script); env_vars then do not apply, the\n"
                  "shell runs commands with the process's own environment."}),
          run_script);

    if (m.is_main()) demonstrate(m);
}
