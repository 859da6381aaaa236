// Training statistics callback: training, evaluation and GPU log entries kept
// in adaptive log buffers, the training and evaluation tasks on the shared
// progress display, and an evaluation panel on the console.
#include "train/callbacks/checkpoint.hpp"
#include "train/callbacks/trainer_hooks.hpp"
#include "zf/runtime/markup.hpp"
#include "zf/runtime/module.hpp"
#include "zf/runtime/pycall.hpp"

#include <cmath>
#include <memory>

namespace py = pybind11;
using namespace zf;
using zf::hooks::HookParams;

namespace {

// The training task's label in console markup: the leading tag colours the word green on the
// display.
constexpr NameText TRAIN_DESCRIPTION = "[green]Training";
constexpr NameText EVAL_DESCRIPTION = "[yellow]Evaluating";

// Returns a new reference to `o` and leaves the caller's own reference untouched, so the caller
// still owns what it passed in.
py::object borrow(PyObject *o) { return py::reinterpret_borrow<py::object>(o); }

// The step of an entry: its "step", 0 when it has none.
py::object step_of(py::handle entry) {
    // Created once and never released, so the default costs no allocation per entry; an entry
    // without "step" ranks as step 0.
    static PyObject *const zero = PyLong_FromLong(0);
    return get_or(entry, ZF_NAME("step"), zero);
}

// PyFloat_Check also accepts float subclasses, so only these count; a NaN inside a tensor, a
// Decimal or any other type does not.
bool is_nan_float(PyObject *v) { return PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v)); }

// A floating-point NaN under a key other than "step", for entries whose keys
// are not all plain text: `key == "step"` may run code, so the items are
// taken as they are first.
bool has_nan_outside_step_slow(py::handle entry) {
    py::object items = steal(PySequence_List(call_method(entry, ZF_NAME("items")).ptr()));
    for (py::handle pair : items) {
        auto [key, value] = unpack<2>(pair);
        if (!is_nan_float(value.ptr())) continue;
        // The first NaN whose key is not equal to "step" decides; a NaN under a key that compares
        // equal to "step" (a str subclass, say) is passed over and the walk goes on.
        if (!compare(key, ZF_NAME("step"), Py_EQ)) return true;
    }
    return false;
}

// The skip rule: some value other than the one under "step" is a NaN float.
bool has_nan_outside_step(py::handle entry) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // PyDict_Next needs a real dict, which the method's declared Dict kind for `log_entry`
    // provides. Keys are looked at only for NaN values: {"step": nan, "loss": 1.0} gives false,
    // {"step": 3, "loss": nan} gives true.
    while (PyDict_Next(entry.ptr(), &pos, &key, &value)) {
        if (!is_nan_float(value)) continue;
        // A key that is not exactly str sends the whole entry to the slow path, which starts over
        // from the first item; PyDict_Next must not go on while a comparison could change the
        // dict.
        if (!PyUnicode_CheckExact(key)) return has_nan_outside_step_slow(entry);
        // On two exact str objects this comparison runs no Python code, so the dict cannot change
        // under the walk.
        if (PyUnicode_Compare(key, ZF_NAME("step")) != 0) return true;
    }
    return false;
}

// buffer.to_list(): the buffer's own list of entries.
py::object entries_of(py::handle buffer) { return call_method(buffer, ZF_NAME("to_list")); }

// The acceptance rule for a buffer, after the skip rule: the buffer is
// empty, or the entry's step is above that of its newest entry.
bool follows_newest(py::handle entry, py::handle buffer) {
    py::object logs = entries_of(buffer);
    // An empty list of entries accepts any entry that passed the skip rule.
    if (!truthy(logs)) return true;
    static PyObject *const last = PyLong_FromLong(-1);
    // The newest entry is the list's last one, taken with index -1.
    py::object newest = steal(PyObject_GetItem(logs.ptr(), last));
    py::object newest_step = step_of(newest);
    // Only a strictly higher step is accepted: with the newest at step 10, an entry at step 10 is
    // rejected and one at 11 is kept. Two entries without "step" both rank 0, so the second one is
    // refused.
    return !compare(step_of(entry), newest_step, Py_LE);
}

// Offers an entry to a buffer through the instance's acceptance rule.
void offer(py::handle self, py::handle entry, py::handle buffer) {
    // The rule is looked up on the instance, so a subclass that overrides
    // _should_log_entry_in_buffer changes which entries every buffer takes.
    if (truthy(call_method(self, ZF_NAME("_should_log_entry_in_buffer"), entry, buffer)))
        call_method(buffer, ZF_NAME("add"), entry);
}

// The loss as the display shows it, with four decimals: the value itself
// formatted, or float(value) where its own type cannot format it so (a
// Fraction, a tensor of one element). None for a loss that is no number (a
// text, say): a display never ends a run.
py::object loss_text(py::handle loss) {
    // For a float, 0.123456 becomes "0.1235".
    PyObject *text = PyObject_Format(loss.ptr(), ZF_NAME(".4f"));
    if (text) return steal(text);
    // Only ordinary exceptions mean "cannot format"; KeyboardInterrupt, SystemExit and the like
    // propagate.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    // float(value) through the number protocol alone: a text is not parsed
    double number = PyFloat_AsDouble(loss.ptr());
    // -1.0 is also a valid result, so only a pending error marks a failure.
    if (number == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    // Fraction(1, 3) fails the first format and comes out here as "0.3333".
    return steal(PyObject_Format(py::float_(number).ptr(), ZF_NAME(".4f")));
}

// {"step": state.global_step, key: source.get(key), ...}
py::dict entry_from(py::handle state, py::handle source, std::initializer_list<PyObject *> keys) {
    py::dict entry;
    // The step always comes from the trainer state; a "step" inside `source` is never read, since
    // it is not among the keys.
    set_item(entry, ZF_NAME("step"), get_attr(state, ZF_NAME("global_step")));
    for (PyObject *key : keys) set_item(entry, key, get_or(source, key));
    return entry;
}

// The evaluation task's total: the loader's length, or 1 for a loader that
// is absent, empty or has no length at all (one over an iterable data set).
py::object eval_total(py::handle loader) {
    // Only a TypeError means "no length"; any other error from truth testing or len() propagates.
    auto no_length = [] {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::int_(1);
    };
    // The truth test comes first, so an empty loader gives a total of 1 rather than 0. For
    // example, None gives 1, a loader of 8 batches gives 8, and a length-less loader gives 1.
    int present = PyObject_IsTrue(loader.ptr());
    if (present < 0) return no_length();
    if (!present) return py::int_(1);
    Py_ssize_t n = PyObject_Length(loader.ptr());
    if (n < 0) return no_length();
    return py::int_(n);
}

// The evaluation panel's body: "[bold]key[/bold]: value" per metric; keys
// and values print exactly as their text is (emoji codes in them as well,
// through markup::renderable). Each shows the text the metrics tables give a
// value, which every value has and any console can write: a display never
// ends a run.
py::object panel_body(py::handle metrics) {
    using zf::checkpoint::cell_text;
    py::list lines;
    // Lines follow the metrics' own iteration order.
    py::object items = call_method(metrics, ZF_NAME("items"));
    for (py::handle pair : items) {
        auto [key, value] = unpack<2>(pair);
        // cell_text never fails with an ordinary error, so a key or value that cannot print still
        // yields a line and the panel is still built.
        markup::Piece name(cell_text(key), true), shown(cell_text(value), true);
        lines.append(markup::line({"[bold]", name, "[/bold]: ", shown}));
    }
    // One line per metric, joined without a trailing newline; empty metrics give an empty body.
    return call_method(ZF_NAME("\n"), ZF_NAME("join"), lines);
}

using SkipParams = Params<"self", "log_entry">;

py::object skip_log_entry(Call &c) {
    return py::bool_(has_nan_outside_step(c[SkipParams::at<"log_entry">]));
}

using AcceptParams = Params<"self", "log_entry", "buffer">;

py::object log_entry_in_buffer(Call &c) {
    using P = AcceptParams;
    py::handle self = c[P::at<"self">], entry = c[P::at<"log_entry">];
    // The skip rule is also looked up on the instance, so it can be overridden; a skipped entry is
    // refused before the buffer is read.
    if (truthy(call_method(self, ZF_NAME("_should_skip_log_entry"), entry))) return py::bool_(false);
    return py::bool_(follows_newest(entry, c[P::at<"buffer">]));
}

using MetricsParams = Params<"self">;

py::object get_all_metrics(Call &c) {
    py::handle self = c[MetricsParams::at<"self">];
    // The "gpu" and "layers" mappings are new dicts built from items(), so reading a missing key
    // in the snapshot never creates a buffer.
    auto lists = [](py::handle buffers) {
        py::dict out;
        py::object items = call_method(buffers, ZF_NAME("items"));
        for (py::handle pair : items) {
            auto [key, buffer] = unpack<2>(pair);
            set_item(out, key, entries_of(buffer));
        }
        return out;
    };
    // Both mappings hold only the keys their buffers have so far, as created by earlier logging.
    py::dict gpu = lists(get_attr(self, ZF_NAME("gpu_logs")));
    py::dict layers = lists(get_attr(self, ZF_NAME("layer_logs")));
    py::dict snapshot;
    set_item(snapshot, ZF_NAME("train"), entries_of(get_attr(self, ZF_NAME("train_logs"))));
    set_item(snapshot, ZF_NAME("eval"), entries_of(get_attr(self, ZF_NAME("eval_logs"))));
    set_item(snapshot, ZF_NAME("gpu"), gpu);
    set_item(snapshot, ZF_NAME("layers"), layers);
    return snapshot;
}

// All hooks act only on the world main process; others return at once, so the display and buffers
// live in one process.
py::object on_train_begin(Call &c) {
    using P = HookParams<>;
    py::handle self = c[P::at<"self">], state = c[P::at<"state">];
    if (!hooks::is_world_main(state)) return py::none();
    py::object progress = get_attr(self, ZF_NAME("progress"));
    // The task is added only while the attribute is None; a repeated train begin reuses it, but
    // the display is started again either way.
    if (get_attr(self, ZF_NAME("train_task")).is_none()) {
        py::object max_steps = get_attr(state, ZF_NAME("max_steps"));
        py::object total = max_steps;
        // A missing or zero max_steps gives a total of 1 so the bar has a nonzero total: max_steps
        // 0 shows total 1, and 500 shows 500.
        if (max_steps.is_none() || compare(max_steps, py::int_(0), Py_EQ)) total = py::int_(1);
        py::object task = call_method_kw(progress, ZF_NAME("add_task"), {name<TRAIN_DESCRIPTION>()},
                                         {{ZF_NAME("total"), total}});
        set_attr(self, ZF_NAME("train_task"), task);
    }
    call_method(progress, ZF_NAME("start"));
    return py::none();
}

py::object on_step_end(Call &c) {
    using P = HookParams<>;
    py::handle self = c[P::at<"self">], state = c[P::at<"state">];
    if (!hooks::is_world_main(state)) return py::none();
    py::object step = get_attr(state, ZF_NAME("global_step"));
    // The step is recorded even before a training task exists.
    set_attr(self, ZF_NAME("current_step"), step);
    py::object task = get_attr(self, ZF_NAME("train_task"));
    if (task.is_none()) return py::none(); // no training task to count on yet
    // `completed` is set to the absolute global step rather than advanced, so missed hook calls do
    // not make the count drift.
    call_method_kw(get_attr(self, ZF_NAME("progress")), ZF_NAME("update"), {task}, {{ZF_NAME("completed"), step}});
    return py::none();
}

py::object on_log(Call &c) {
    using P = HookParams<"logs">;
    py::handle self = c[P::at<"self">], state = c[P::at<"state">], logs = c[P::at<"logs">];
    if (!hooks::is_world_main(state)) return py::none();
    // None or empty logs buffer nothing and take no GPU sample, even at a step that is a multiple
    // of the period.
    if (!truthy(logs)) return py::none();
    // Read before the entry is built and used only for the display at the end.
    py::object loss = get_or(logs, ZF_NAME("loss"));

    py::dict entry = entry_from(state, logs, {ZF_NAME("loss"), ZF_NAME("epoch"), ZF_NAME("learning_rate")});
    set_item(entry, ZF_NAME("flos"), get_attr(state, ZF_NAME("total_flos")));
    set_item(entry, ZF_NAME("timestamp"), hooks::utc_now(c, hooks::Clock::Seconds));
    // The entry may be refused here (NaN value, or a step not above the newest), yet the GPU
    // sample and display below still run.
    offer(self, entry, get_attr(self, ZF_NAME("train_logs")));

    py::object step = get_attr(state, ZF_NAME("global_step"));
    py::object period = get_attr(self, ZF_NAME("log_gpu_every"));
    static PyObject *const zero = PyLong_FromLong(0);
    // construct rejects a period below 1, so the remainder never divides by zero. With a period of
    // 50, steps 0, 50 and 100 sample the GPUs and step 75 does not.
    if (compare(steal(PyNumber_Remainder(step.ptr(), period.ptr())), zero, Py_EQ)) {
        // log_gpu_utilization is found in the module namespace at call time; its result is walked
        // as a mapping from GPU index to entry.
        py::object usage = call(c.lookup("log_gpu_utilization"), step);
        py::object gpu_logs = get_attr(self, ZF_NAME("gpu_logs"));
        py::object items = call_method(usage, ZF_NAME("items"));
        for (py::handle pair : items) {
            auto [index, gpu_entry] = unpack<2>(pair);
            // Indexing the defaultdict creates a buffer with max_gpu_logs room the first time an
            // index appears.
            py::object buffer = item(gpu_logs, index);
            offer(self, gpu_entry, buffer);
        }
    }

    // A missing or NaN float loss leaves the shown loss as it was.
    if (loss.is_none() || is_nan_float(loss.ptr())) return py::none();
    py::object task = get_attr(self, ZF_NAME("train_task"));
    if (task.is_none()) return py::none(); // no training task to show it on yet
    py::object text = loss_text(loss);
    if (text.is_none()) return py::none(); // the display keeps the loss it shows
    call_method_kw(get_attr(self, ZF_NAME("progress")), ZF_NAME("update"), {task},
                   {{ZF_NAME("current_loss"), text}});
    return py::none();
}

py::object on_evaluate(Call &c) {
    using P = HookParams<"metrics">;
    py::handle self = c[P::at<"self">], state = c[P::at<"state">], metrics = c[P::at<"metrics">];
    if (!hooks::is_world_main(state)) return py::none();
    // An evaluation task opened by the prediction steps is removed and its attribute cleared, so
    // the next evaluation opens a fresh task.
    py::object task = get_attr(self, ZF_NAME("eval_task"));
    if (!task.is_none()) {
        call_method(get_attr(self, ZF_NAME("progress")), ZF_NAME("remove_task"), task);
        set_attr(self, ZF_NAME("eval_task"), Py_None);
    }

    py::dict entry = entry_from(state, metrics,
                                {ZF_NAME("eval_loss"), ZF_NAME("eval_runtime"),
                                 ZF_NAME("eval_samples_per_second"),
                                 ZF_NAME("eval_steps_per_second"), ZF_NAME("epoch")});
    set_item(entry, ZF_NAME("timestamp"), hooks::utc_now(c, hooks::Clock::Seconds));
    offer(self, entry, get_attr(self, ZF_NAME("eval_logs")));

    py::object console = get_attr(self, ZF_NAME("console"));
    // construct puts a new Console in place of a falsy one, so this is skipped only when the
    // attribute was later set to something falsy.
    if (truthy(console)) {
        // At global step 120 the title reads "Evaluation Results (Step 120)".
        py::str title = join_text({ZF_NAME("Evaluation Results (Step "),
                                   py::str(get_attr(state, ZF_NAME("global_step"))), ZF_NAME(")")});
        // Panel is looked up in the module namespace; the body goes through markup::renderable
        // before being wrapped, under a yellow border.
        py::object panel = call_kw(c.lookup("Panel"), {markup::renderable(panel_body(metrics))},
                                   {{ZF_NAME("title"), title}, {ZF_NAME("border_style"), ZF_NAME("yellow")}});
        call_method(console, ZF_NAME("print"), panel);
    }
    return py::none();
}

py::object on_prediction_step(Call &c) {
    using P = HookParams<"eval_dataloader">;
    py::handle self = c[P::at<"self">], state = c[P::at<"state">], loader = c[P::at<"eval_dataloader">];
    if (!hooks::is_world_main(state)) return py::none();
    py::object progress = get_attr(self, ZF_NAME("progress"));
    py::object task = get_attr(self, ZF_NAME("eval_task"));
    // A task is opened only when none is open and this process is also local process zero;
    // otherwise the step below is a no-op.
    if (task.is_none() && truthy(get_attr(state, ZF_NAME("is_local_process_zero")))) {
        task = call_method_kw(progress, ZF_NAME("add_task"), {name<EVAL_DESCRIPTION>()},
                              {{ZF_NAME("total"), eval_total(loader)}});
        set_attr(self, ZF_NAME("eval_task"), task);
    }
    static PyObject *const one = PyLong_FromLong(1);
    // Each prediction step advances the task by exactly 1, so its count reaches the loader's
    // length at the end of a full pass.
    if (!task.is_none()) call_method_kw(progress, ZF_NAME("update"), {task}, {{ZF_NAME("advance"), one}});
    return py::none();
}

py::object on_train_end(Call &c) {
    using P = HookParams<>;
    py::handle self = c[P::at<"self">], state = c[P::at<"state">];
    if (!hooks::is_world_main(state)) return py::none();
    py::object task = get_attr(self, ZF_NAME("train_task"));
    // The attribute keeps its value after the task is removed from the display.
    if (!task.is_none()) call_method(get_attr(self, ZF_NAME("progress")), ZF_NAME("remove_task"), task);
    return py::none();
}

// A default maker for the per-layer and per-GPU buffer mappings.
py::object buffer_maker(const Call &c, py::handle capacity) {
    // The lambda holds its own reference to the capacity, which lives as long as the function
    // does.
    py::object max_size = borrow(capacity.ptr());
    // The name and qualname make the function present like a lambda written in __init__; the
    // module globals let `inner.lookup` find AdaptiveLogBuffer when it is called.
    return make_function({.name = "<lambda>",
                          .qualname = "StatisticsCollectionCallback.__init__.<locals>.<lambda>"},
                         [max_size](Call &inner) -> py::object {
                             // Each call makes a new buffer, so every new layer or GPU key gets
                             // its own.
                             return call_kw(inner.lookup("AdaptiveLogBuffer"), {}, {{ZF_NAME("max_size"), max_size}});
                         },
                         c.globals_dict());
}

// The seven columns of the training display.
py::list display_columns(const Call &c) {
    py::list columns;
    columns.append(c.lookup("SpinnerColumn")());
    columns.append(c.lookup("TextColumn")("[progress.description]{task.description}",
                                          py::arg("justify") = "right",
                                          py::arg("style") = "bold green"));
    // bar_width None lets rich stretch the bar over the free width.
    columns.append(c.lookup("BarColumn")(py::arg("bar_width") = py::none()));
    // At step 200 of 500 this reads "40% - Step: 200/500".
    columns.append(c.lookup("TaskProgressColumn")(
        "[progress.percentage]{task.percentage:>3.0f}% - Step: {task.completed}/{task.total}",
        py::arg("justify") = "right"));
    columns.append(c.lookup("CustomLossColumn")());
    columns.append(c.lookup("TimeElapsedColumn")());
    columns.append(c.lookup("TimeRemainingColumn")());
    return columns;
}

using InitParams = Params<"self", "model", "track_layer_stats", "log_layer_stats_every", "log_gpu_every",
                          "max_train_logs", "max_eval_logs", "max_layer_logs", "max_gpu_logs", "console">;

// ValueError "<name> must be at least 1" for the first parameter `N` below 1.
template <NameText... N> void require_at_least_one(const Call &c) {
    // Created once and shared by every check.
    static PyObject *const one = PyLong_FromLong(1);
    auto check = [&](size_t at, const char *name) {
        // The checks run in the listed order, so the first parameter below 1 names the error;
        // max_eval_logs=0 raises "max_eval_logs must be at least 1".
        if (compare(c[at], one, Py_LT)) throw py::value_error(std::string(name) + " must be at least 1");
    };
    (check(InitParams::at<N>, N.text), ...);
}

py::object construct(Call &c, py::handle cls) {
    using P = InitParams;
    // Ranges, after the kinds: a zero sampling period would divide by zero at
    // the first log event, and a buffer needs room for one entry.
    require_at_least_one<"log_gpu_every", "max_train_logs", "max_eval_logs", "max_layer_logs", "max_gpu_logs">(c);
    py::handle self = c[P::at<"self">];
    // super(cls, self) is built from the finished class object held by define_statistics_callback;
    // the base initializer is called with no arguments.
    py::object base = steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PySuper_Type),
                                                         cls.ptr(), self.ptr(), nullptr));
    base.attr("__init__")();

    // These four values are stored unchanged; only log_gpu_every is read again by the hooks here.
    P::store_as_attributes<"model", "track_layer_stats", "log_layer_stats_every", "log_gpu_every">(c, self);
    py::handle given_console = c[P::at<"console">];
    // A falsy console, the default None included, is replaced by a new Console, which the progress
    // display then shares.
    self.attr("console") = truthy(given_console) ? borrow(given_console.ptr()) : c.lookup("Console")();

    py::object buffer = c.lookup("AdaptiveLogBuffer");
    // Training and evaluation each get one buffer, sized by their own limit.
    self.attr("train_logs") = buffer(py::arg("max_size") = c[P::at<"max_train_logs">]);
    self.attr("eval_logs") = buffer(py::arg("max_size") = c[P::at<"max_eval_logs">]);
    py::object defaultdict = c.lookup("defaultdict");
    // Layer and GPU buffers are created lazily, one per key, on first access to that key.
    self.attr("layer_logs") = defaultdict(buffer_maker(c, c[P::at<"max_layer_logs">]));
    self.attr("gpu_logs") = defaultdict(buffer_maker(c, c[P::at<"max_gpu_logs">]));

    py::tuple columns(display_columns(c));
    py::dict options;
    options["console"] = self.attr("console");
    options["expand"] = true;
    py::object wrapper = c.lookup("ProgressWrapper");
    // Called as ProgressWrapper(*columns, console=self.console, expand=True).
    self.attr("progress") = steal(PyObject_Call(wrapper.ptr(), columns.ptr(), options.ptr()));

    // Tasks stay None until the hooks open them; current_step starts at 0 until the first step
    // end.
    self.attr("train_task") = py::none();
    self.attr("eval_task") = py::none();
    self.attr("current_step") = py::int_(0);
    return py::none();
}

// A hook's parameter list: the trainer's extra keywords are not read here.
template <typename P> std::vector<Arg> hook_args(std::initializer_list<Arg> own = {}) {
    return hooks::hook_args<P>(own, hooks::Extras::Borrowed);
}

void define_statistics_callback(Module &m) {
    // The __init__ closure is made before the class exists; the shared holder is filled by
    // finish() below, and construct reads it only when an instance is created.
    auto self_class = std::make_shared<py::object>(); // for super() in __init__
    ClassDef cls(m, "StatisticsCollectionCallback", py::make_tuple(m.get("TrainerCallback")),
                 "Collects training, evaluation, GPU usage, and (optionally) layer stats in "
                 "adaptive log buffers.\n"
                 "Displays a progress bar showing training progress and loss.\n"
                 "All timestamps are in UTC.");
    cls.method(InitParams::check({.name = "__init__",
                .args = {arg("self"), arg("model"), arg("track_layer_stats").ann("bool").d(true),
                         arg("log_layer_stats_every").k(Kind::Int).d(200),
                         arg("log_gpu_every").k(Kind::Int).d(50),
                         arg("max_train_logs").k(Kind::Int).d(4000),
                         arg("max_eval_logs").k(Kind::Int).d(500),
                         arg("max_layer_logs").k(Kind::Int).d(500),
                         arg("max_gpu_logs").k(Kind::Int).d(2000),
                         arg("console").ann("Optional[Console]").dnone()},
                .returns = "None",
                .doc = "Create the log buffers and obtain the shared progress display."}),
               [self_class](Call &c) { return construct(c, *self_class); });
    // The Dict kind on `log_entry` is what lets the skip rule walk the entry with PyDict_Next.
    cls.method(SkipParams::check({.name = "_should_skip_log_entry",
                .args = {arg("self"), arg("log_entry").k(Kind::Dict)},
                .returns = "bool",
                .doc = "True when a value other than the step is a floating-point NaN."}),
               skip_log_entry);
    cls.method(AcceptParams::check({.name = "_should_log_entry_in_buffer",
                .args = {arg("self"), arg("log_entry").k(Kind::Dict),
                         arg("buffer").ann("AdaptiveLogBuffer")},
                .returns = "bool",
                .doc = "True when the entry is not skipped and its step is above that of the\n"
                       "buffer's newest entry (an empty buffer takes any such entry)."}),
               log_entry_in_buffer);
    cls.method({.name = "on_train_begin", .args = hook_args<HookParams<>>(), .returns = "None",
                .doc = "Add the training task once and start the display."},
               on_train_begin);
    cls.method({.name = "on_step_end", .args = hook_args<HookParams<>>(), .returns = "None",
                .doc = "Count the global step on the training task."},
               on_step_end);
    cls.method({.name = "on_log",
                .args = hook_args<HookParams<"logs">>({arg("logs").ann("Optional[Dict[str, Any]]").dnone()}),
                .returns = "None",
                .doc = "Buffer a training entry, sample the GPUs every log_gpu_every steps and\n"
                       "show the loss."},
               on_log);
    cls.method({.name = "on_evaluate",
                .args = hook_args<HookParams<"metrics">>({arg("metrics").ann("Dict[str, Any]")}),
                .returns = "None",
                .doc = "Close the evaluation task, buffer an evaluation entry and print the\n"
                       "results."},
               on_evaluate);
    cls.method({.name = "on_prediction_step",
                .args = hook_args<HookParams<"eval_dataloader">>({arg("eval_dataloader")}),
                .returns = "None",
                .doc = "Open the evaluation task once and advance it by one."},
               on_prediction_step);
    cls.method({.name = "on_train_end", .args = hook_args<HookParams<>>(), .returns = "None",
                .doc = "Remove the training task; the display keeps running."},
               on_train_end);
    // The method takes only self and returns the snapshot built by get_all_metrics.
    cls.method(MetricsParams::check({.name = "get_all_metrics", .args = {arg("self")},
                .returns = "Dict[str, Any]",
                .doc = "The buffered entries: the buffers' own lists, not copies."}),
               get_all_metrics);
    *self_class = cls.finish();
}

} // namespace

// Every name is imported into the module namespace before the classes are defined: ClassDef reads
// TrainerCallback from it, and the methods look their other names up there at call time.
ZF_MODULE(m) {
    m.from("collections", {"defaultdict"});
    m.from("datetime", {"datetime", "timezone"});
    m.from("transformers", {"TrainerCallback", "TrainingArguments", "TrainerState", "TrainerControl"});
    m.from("rich.console", {"Console"});
    m.from("rich.panel", {"Panel"});
    m.from("rich.progress", {"SpinnerColumn", "TextColumn", "BarColumn", "TaskProgressColumn",
                             "TimeElapsedColumn", "TimeRemainingColumn"});
    m.from("zentory_sdk.fast.progress", {"ProgressWrapper", "CustomLossColumn"});
    m.from("zentory_sdk.fast.train.sparselog", {"AdaptiveLogBuffer"});
    m.from("zentory_sdk.utils.trainlogs", {"log_gpu_utilization"});
    define_statistics_callback(m);
    // The reduced checkpoint class is defined in this same namespace, on the same imported
    // TrainerCallback base, after the statistics class.
    zf::checkpoint::define_class(m, zf::checkpoint::Variant::Reduced);
}
