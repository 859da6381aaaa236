// Output-sensitivity layer scorer: a full backward hook on every selected
// layer adds up the squares of the gradient elements that reach the layer's
// output; a layer's score is the mean squared output-gradient element.
#include "zf/scorer_frame.hpp"

#include <mutex>

namespace py = pybind11;
using namespace zf;

namespace {

// Serialises the creation and update of gradient statistics entries. Backward
// hooks may run on autograd worker threads, and the tensor calls inside the
// update release the GIL, so the GIL alone does not make it atomic.
std::mutex stats_mutex;

// Holds stats_mutex; waits for it without holding the GIL, so that the thread
// that owns the mutex can take the GIL back and finish.
class StatsLock {
  public:
    StatsLock() {
        if (!stats_mutex.try_lock()) {
            py::gil_scoped_release unlocked;
            stats_mutex.lock();
        }
    }
    ~StatsLock() { stats_mutex.unlock(); }
    StatsLock(const StatsLock &) = delete;
    StatsLock &operator=(const StatsLock &) = delete;
};

// The element type the statistics are formed and kept in. Floating-point
// types narrower than 32 bits are widened to float32: in half precision most
// squared output gradients underflow to 0 or overflow to inf, and the scores
// stop ranking the layers. float32, float64 and other types are used as given.
py::object stats_dtype(Call &c, py::handle requested) {
    py::object torch = c.g("torch");
    int is_dtype = PyObject_IsInstance(requested.ptr(), torch.attr("dtype").ptr());
    if (is_dtype < 0) throw py::error_already_set();
    if (is_dtype && PyObject_IsTrue(requested.attr("is_floating_point").ptr()) == 1 &&
        requested.attr("itemsize").cast<long long>() < 4) {
        return torch.attr("float32");
    }
    return py::reinterpret_borrow<py::object>(requested);
}

py::object item(py::handle mapping, const char *key) {
    PyObject *v = PyObject_GetItem(mapping.ptr(), py::str(key).ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Adds one gradient's square-sum and element count to the layer's entry,
// creating the entry first when the layer has none.
void record(Call &c, py::handle self, py::handle layer, py::handle dtype, py::handle grad_sq,
            py::handle numel) {
    StatsLock lock;
    py::object stats = self.attr("gradient_stats");
    int has = PySequence_Contains(stats.ptr(), layer.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) {
        py::dict entry;
        entry["sum_sq_grad"] = c.g("torch").attr("tensor")(0.0, py::arg("dtype") = dtype);
        entry["count"] = py::int_(0);
        set_item(stats, layer, entry);
    }
    py::object entry = py::reinterpret_steal<py::object>(PyObject_GetItem(stats.ptr(), layer.ptr()));
    if (!entry) throw py::error_already_set();
    py::object sum = item(entry, "sum_sq_grad").attr("add_")(grad_sq.attr("to")(dtype));
    set_item(entry, py::str("sum_sq_grad"), sum);
    py::object count = py::reinterpret_steal<py::object>(
        PyNumber_Add(item(entry, "count").ptr(), numel.ptr()));
    if (!count) throw py::error_already_set();
    set_item(entry, py::str("count"), count);
}

// The backward hook of one layer.
py::object output_hook(Call &c) {
    auto [scorer, path] = frame::hook_binding(c);
    py::handle grad_output = c[2];

    frame::with_context(c.g("torch").attr("no_grad")(), [&](py::handle) {
        py::object dtype = stats_dtype(c, scorer.attr("accum_dtype"));
        const Py_ssize_t n = PyTuple_GET_SIZE(grad_output.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::handle grad = PyTuple_GET_ITEM(grad_output.ptr(), i);
            if (grad.is_none()) continue;
            py::object flat = grad.attr("detach")().attr("to")(dtype).attr("view")(-1);
            py::object grad_sq = flat.attr("pow")(2).attr("sum")().attr("cpu")();
            py::object numel = flat.attr("numel")();
            record(c, scorer, path, dtype, grad_sq, numel);
        }
    });
    return py::none();
}

// The loss of a model output: its `loss` attribute when it can be read,
// otherwise its element 0.
py::object loss_of(py::handle outputs) {
    PyObject *loss = PyObject_GetAttrString(outputs.ptr(), "loss");
    if (loss) return py::reinterpret_steal<py::object>(loss);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    PyObject *first = PySequence_GetItem(outputs.ptr(), 0);
    if (!first) {
        // not a sequence: plain subscription, as outputs[0] does
        PyErr_Clear();
        first = PyObject_GetItem(outputs.ptr(), py::int_(0).ptr());
    }
    if (!first) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(first);
}

void add_scorer(Module &m) {
    ClassDef cls(m, "LayerOutputSensitivity", py::tuple(),
                 "Rates each selected layer by the mean squared gradient at its output.");

    cls.method({"__init__",
                {arg("self"), arg("model").ann("nn.Module"),
                 arg("selected_layers").k(Kind::List).ann("List[str]"),
                 arg("batch_size").k(Kind::Int).ann("int").d(1),
                 arg("accum_dtype").ann("torch.dtype").d(py::object(m.get("torch").attr("float32")))},
                "",
                "Keep the model and the layer paths to score; no hook is registered yet."},
               [](Call &c) -> py::object {
                   py::handle self = c[0];
                   self.attr("model") = c[1];
                   self.attr("selected_layers") = c[2];
                   self.attr("batch_size") = c[3];
                   self.attr("accum_dtype") = c[4];
                   self.attr("gradient_stats") = py::dict();
                   self.attr("hooks") = py::list();
                   return py::none();
               });

    frame::add_get_module(cls);

    cls.method({"_register_hooks",
                {arg("self"), arg("module").ann("nn.Module"),
                 arg("layer_name").k(Kind::Str).ann("str")},
                "",
                "Register the output-gradient hook of one layer."},
               [](Call &c) -> py::object {
                   frame::register_layer_hook(
                       c,
                       {"output_hook",
                        {arg("module").ann("nn.Module"),
                         arg("grad_input").k(Kind::Tuple).ann("Tuple[torch.Tensor, ...]"),
                         arg("grad_output").k(Kind::Tuple).ann("Tuple[torch.Tensor, ...]")},
                        "",
                        "Add the squared output gradients of this layer to its statistics.",
                        "LayerOutputSensitivity._register_hooks.<locals>.output_hook"},
                       output_hook, "register_full_backward_hook");
                   return py::none();
               });

    frame::Slots slots;
    slots.register_one = "_register_hooks";
    slots.progress_description = "[cyan]Computing output sensitivities...";
    slots.step = [](Call &c, py::handle self, py::handle batch, py::handle device) {
        py::object outputs = frame::run_batch(c, self.attr("model"), batch, device);
        loss_of(outputs).attr("backward")();
    };
    frame::add_methods(cls, std::move(slots));

    cls.method({"compute_scores", {arg("self")}, "Dict[str, Dict[str, float]]",
                "Mean squared output gradient per layer that recorded one, in the order "
                "of first recording."},
               [](Call &c) -> py::object {
                   py::dict result;
                   py::object stats = c[0].attr("gradient_stats");
                   py::object zero = py::int_(0);
                   for (py::handle kv : stats.attr("items")()) {
                       py::object layer = kv[py::int_(0)];
                       py::object entry = kv[py::int_(1)];
                       py::object count = item(entry, "count");
                       int empty = PyObject_RichCompareBool(count.ptr(), zero.ptr(), Py_EQ);
                       if (empty < 0) throw py::error_already_set();
                       py::object mean = empty ? py::object(py::float_(0.0))
                                               : item(entry, "sum_sq_grad")
                                                     .attr("__truediv__")(count)
                                                     .attr("item")();
                       py::dict record;
                       record["sensitivity"] = mean;
                       result[layer] = record;
                   }
                   return result;
               });

    cls.finish();
}

} // namespace

ZF_MODULE(m) {
    m.import("torch");
    m.import("torch.nn", "nn");
    m.from("typing", {"List", "Dict", "Any", "Tuple"});
    m.import("logging");
    frame::import_names(m);

    zf::basic_config_info();
    m.set("logger", m.get("logging").attr("getLogger")(m.ns()["__name__"]));

    add_scorer(m);

    // run as a program: the self-test on a two-layer toy model
    if (m.is_main()) {
        py::dict kwargs;
        kwargs["accum_dtype"] = m.get("torch").attr("float16");
        frame::run_self_test(m, "LayerOutputSensitivity", "estimator", kwargs);
    }
}
