// Forward-only layer selector: rates selected layers from forward passes
// alone. A forward hook per layer keeps the layer's first input, its output
// and its attention weights; per batch three metrics on these captures
// (input/output cosine, attention entropy, noise sensitivity) are weighted
// into one value per layer, and the mean over the batches is the layer's
// "sensitivity".
//
// Every tensor operation goes through torch's Python API, so results are
// those of the tensor library on any device and data type; this file only
// removes the interpreter overhead around them.
#include "zf/pyops.hpp"
#include "zf/scorer_frame.hpp"

namespace py = pybind11;
using namespace zf;

namespace {

// Interned attribute and keyword names.
struct Names {
    PyObject *accum_dtype, *layer_activations, *layer_attentions, *selected_layers, *model,
        *metric_accum, *metric_counts, *noise_std, *alpha, *beta, *gamma, *hooks;
    PyObject *detach, *to, *flatten, *size, *mean, *item, *abs, *float_, *clear, *get, *append,
        *cosine_similarity, *randn_like, *sum, *log, *Tensor, *no_grad, *enter, *exit,
        *register_forward_hook, *dtype, *ndim, *compute_cosine_metric, *compute_attention_entropy,
        *compute_noise_sensitivity, *process_batch;
    PyObject *input, *output, *selector, *layer_name;
    PyObject *kw_dim; // ("dim",)
};

const Names &names() {
    static const Names n = [] {
        auto s = [](const char *t) {
            PyObject *o = PyUnicode_InternFromString(t);
            if (!o) throw py::error_already_set();
            return o;
        };
        Names x{};
        x.accum_dtype = s("accum_dtype");
        x.layer_activations = s("layer_activations");
        x.layer_attentions = s("layer_attentions");
        x.selected_layers = s("selected_layers");
        x.model = s("model");
        x.metric_accum = s("metric_accum");
        x.metric_counts = s("metric_counts");
        x.noise_std = s("noise_std");
        x.alpha = s("alpha");
        x.beta = s("beta");
        x.gamma = s("gamma");
        x.hooks = s("hooks");
        x.detach = s("detach");
        x.to = s("to");
        x.flatten = s("flatten");
        x.size = s("size");
        x.mean = s("mean");
        x.item = s("item");
        x.abs = s("abs");
        x.float_ = s("float");
        x.clear = s("clear");
        x.get = s("get");
        x.append = s("append");
        x.cosine_similarity = s("cosine_similarity");
        x.randn_like = s("randn_like");
        x.sum = s("sum");
        x.log = s("log");
        x.Tensor = s("Tensor");
        x.no_grad = s("no_grad");
        x.enter = s("__enter__");
        x.exit = s("__exit__");
        x.register_forward_hook = s("register_forward_hook");
        x.dtype = s("dtype");
        x.ndim = s("ndim");
        x.compute_cosine_metric = s("compute_cosine_metric");
        x.compute_attention_entropy = s("compute_attention_entropy");
        x.compute_noise_sensitivity = s("compute_noise_sensitivity");
        x.process_batch = s("process_batch");
        x.input = s("input");
        x.output = s("output");
        x.selector = s("selector");
        x.layer_name = s("layer_name");
        x.kw_dim = PyTuple_Pack(1, s("dim"));
        if (!x.kw_dim) throw py::error_already_set();
        return x;
    }();
    return n;
}

py::object getattr(py::handle obj, PyObject *name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }

// obj.name(args...) through the vectorcall method protocol.
template <typename... A> py::object meth(py::handle obj, PyObject *name, A &&...args) {
    PyObject *argv[] = {obj.ptr(), py::handle(args).ptr()...};
    return steal(PyObject_VectorcallMethod(name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

// f(positional..., dim=dim)
template <typename... A> py::object call_dim(py::handle f, long dim, A &&...args) {
    py::object d = steal(PyLong_FromLong(dim));
    PyObject *argv[] = {nullptr, py::handle(args).ptr()..., d.ptr()};
    return steal(PyObject_Vectorcall(f.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     names().kw_dim));
}

py::object item(py::handle obj, PyObject *key) { return steal(PyObject_GetItem(obj.ptr(), key)); }

// tensor.mean().item()
py::object mean_value(py::handle tensor) {
    const Names &n = names();
    return meth(meth(tensor, n.mean), n.item);
}

// 1.0 - x, with the host's number rules
py::object one_minus(py::handle x) { return steal(PyNumber_Subtract(py::float_(1.0).ptr(), x.ptr())); }

py::object call1(py::handle f, py::handle x) { return steal(PyObject_CallOneArg(f.ptr(), x.ptr())); }

// x > 0, with the host's comparison rules
bool positive(py::handle x) {
    int r = PyObject_RichCompareBool(x.ptr(), py::int_(0).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// mapping.get(key), with the dictionary's own lookup for plain dicts.
py::object get_or_none(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        }
        return py::reinterpret_borrow<py::object>(v);
    }
    return meth(mapping, names().get, key);
}

// mapping[key] += delta
void add_to(py::handle mapping, py::handle key, py::handle delta) {
    py::object cur = item(mapping, key.ptr());
    py::object sum = steal(PyNumber_InPlaceAdd(cur.ptr(), delta.ptr()));
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), sum.ptr()) < 0) throw py::error_already_set();
}

// True for a tensor of exactly torch's own tensor type: its view and
// conversion methods are the library's, with no override in between.
bool plain_tensor(Call &c, py::handle obj) {
    return reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) == getattr(c.lookup("torch"), names().Tensor).ptr();
}

// tensor.detach().to(dtype). `to` hands back the tensor itself when it has
// that type already, so the call is skipped then.
py::object capture(Call &c, py::handle tensor, py::handle dtype) {
    const Names &n = names();
    py::object detached = meth(tensor, n.detach);
    if (plain_tensor(c, detached) && getattr(detached, n.dtype).ptr() == dtype.ptr()) return detached;
    return meth(detached, n.to, dtype);
}

// tensor.flatten(1), which is the tensor itself for a plain 2-D tensor.
py::object rows_of(Call &c, py::handle tensor) {
    if (plain_tensor(c, tensor)) {
        py::object ndim = getattr(tensor, names().ndim);
        if (PyLong_CheckExact(ndim.ptr()) && PyLong_AsLong(ndim.ptr()) == 2)
            return py::reinterpret_borrow<py::object>(tensor);
    }
    return meth(tensor, names().flatten, py::int_(1));
}

// The instance dict of the hook function: it holds the selector and the
// layer path, so the garbage collector sees the references, as it sees a
// closure's cells.
py::dict hook_state(Call &c) {
    PyObject **dp = _PyObject_GetDictPtr(c.func);
    if (!dp || !*dp) throw py::attribute_error("hook has no state");
    return py::reinterpret_borrow<py::dict>(*dp);
}

py::object forward_hook(Call &c) {
    const Names &n = names();
    py::dict state = hook_state(c);
    py::object selector = state[n.selector];
    py::object layer_name = state[n.layer_name];
    py::handle out = c[2];

    py::object first_input = steal(PySequence_GetItem(c[1].ptr(), 0));
    py::object in_capture = capture(c, first_input, getattr(selector, n.accum_dtype));
    py::object tensor_type = getattr(c.lookup("torch"), n.Tensor);
    int is_tensor = PyObject_IsInstance(out.ptr(), tensor_type.ptr());
    if (is_tensor < 0) throw py::error_already_set();
    py::object out_tensor = is_tensor ? py::reinterpret_borrow<py::object>(out)
                                      : steal(PyObject_GetItem(out.ptr(), py::int_(0).ptr()));
    py::object out_capture = capture(c, out_tensor, getattr(selector, n.accum_dtype));

    py::dict entry;
    entry[n.input] = in_capture;
    entry[n.output] = out_capture;
    if (PyObject_SetItem(getattr(selector, n.layer_activations).ptr(), layer_name.ptr(), entry.ptr()) < 0)
        throw py::error_already_set();

    py::object attention = py::none();
    if (PyTuple_Check(out.ptr()) || PyList_Check(out.ptr())) {
        Py_ssize_t len = PyObject_Length(out.ptr());
        if (len < 0) throw py::error_already_set();
        if (len > 1) attention = steal(PySequence_GetItem(out.ptr(), 1));
    }
    if (PyObject_SetItem(getattr(selector, n.layer_attentions).ptr(), layer_name.ptr(), attention.ptr()) < 0)
        throw py::error_already_set();
    return py::none();
}

py::object cosine_metric(Call &c) {
    const Names &n = names();
    py::handle self = c[0];
    py::object data = get_or_none(getattr(self, n.layer_activations), c[1]);
    if (data.is_none()) return py::float_(0.0);
    py::object inp = rows_of(c, item(data, n.input));
    py::object out = rows_of(c, item(data, n.output));
    py::object one = py::int_(1);
    py::object in_width = meth(inp, n.size, one);
    py::object out_width = meth(out, n.size, one);
    // min(): the first of two equal values
    int smaller = PyObject_RichCompareBool(out_width.ptr(), in_width.ptr(), Py_LT);
    if (smaller < 0) throw py::error_already_set();
    py::object min_features = smaller ? out_width : in_width;
    // keep the first min_features columns; a plain tensor of that width
    // already is its own cut
    py::object cut = py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                    py::slice(py::none(), min_features, py::none()));
    auto cut_columns = [&](py::object &t, bool full_width) {
        if (!full_width || !plain_tensor(c, t)) t = item(t, cut.ptr());
    };
    cut_columns(inp, !smaller);
    cut_columns(out, smaller || out_width.equal(in_width));
    py::object cos_sim = call_dim(getattr(c.lookup("F"), n.cosine_similarity), 1, inp, out);
    return one_minus(mean_value(cos_sim));
}

py::object attention_entropy(Call &c) {
    const Names &n = names();
    py::handle self = c[0];
    py::object attn = get_or_none(getattr(self, n.layer_attentions), c[1]);
    if (attn.is_none()) return py::float_(0.0);
    attn = meth(attn, n.float_);
    py::object torch = c.lookup("torch");
    py::object eps = py::float_(1e-9);
    py::object shifted = steal(PyNumber_Add(attn.ptr(), eps.ptr()));
    py::object logp = call1(getattr(torch, n.log), shifted);
    py::object weighted = steal(PyNumber_Multiply(attn.ptr(), logp.ptr()));
    py::object summed = call_dim(getattr(torch, n.sum), -1, weighted);
    py::object entropy = steal(PyNumber_Negative(summed.ptr()));
    py::object mean_entropy = mean_value(entropy);
    py::object seq_len = meth(attn, n.size, py::int_(-1));
    py::object max_entropy = call1(getattr(c.lookup("math"), n.log), seq_len);
    py::object normalized = positive(max_entropy)
                                ? steal(PyNumber_TrueDivide(mean_entropy.ptr(), max_entropy.ptr()))
                                : mean_entropy;
    return one_minus(normalized);
}

py::object noise_sensitivity(Call &c) {
    const Names &n = names();
    py::handle self = c[0];
    py::object data = get_or_none(getattr(self, n.layer_activations), c[1]);
    if (data.is_none()) return py::float_(0.0);
    py::object output = item(data, n.output);
    py::object draw = call1(getattr(c.lookup("torch"), n.randn_like), output);
    py::object noise = steal(PyNumber_Multiply(draw.ptr(), getattr(self, n.noise_std).ptr()));
    py::object noisy = steal(PyNumber_Add(output.ptr(), noise.ptr()));
    py::object delta = steal(PyNumber_Subtract(noisy.ptr(), output.ptr()));
    py::object diff = mean_value(meth(delta, n.abs));
    py::object scale = mean_value(meth(output, n.abs));
    py::object norm = steal(PyNumber_Add(scale.ptr(), py::float_(1e-6).ptr()));
    return steal(PyNumber_TrueDivide(diff.ptr(), norm.ptr()));
}

py::object process_batch(Call &c) {
    const Names &n = names();
    py::handle self = c[0];
    py::handle batch = c[1];
    meth(getattr(self, n.layer_activations), n.clear);
    meth(getattr(self, n.layer_attentions), n.clear);
    frame::move_batch(c, batch, c[2]);

    py::object scope = steal(PyObject_CallNoArgs(getattr(c.lookup("torch"), n.no_grad).ptr()));
    meth(scope, n.enter);
    try {
        frame::call_batch(getattr(self, n.model), batch);
    } catch (py::error_already_set &e) {
        // a no-grad scope never suppresses; restore the caller's mode and re-raise.
        // An error raised before any Python frame ran (a model that cannot be
        // called) carries no traceback yet: pass None for it.
        py::object trace = e.trace() ? py::object(e.trace()) : py::object(py::none());
        meth(scope, n.exit, e.type(), e.value(), trace);
        throw;
    }
    meth(scope, n.exit, py::none(), py::none(), py::none());

    py::object layers = getattr(self, n.selected_layers);
    for (py::handle layer : layers) {
        py::object cosine = meth(self, n.compute_cosine_metric, layer);
        py::object attn = meth(self, n.compute_attention_entropy, layer);
        py::object noise = meth(self, n.compute_noise_sensitivity, layer);
        py::object combined =
            steal(PyNumber_Multiply(getattr(self, n.alpha).ptr(), cosine.ptr()));
        py::object weighted_attn = steal(PyNumber_Multiply(getattr(self, n.beta).ptr(), attn.ptr()));
        combined = steal(PyNumber_Add(combined.ptr(), weighted_attn.ptr()));
        py::object weighted_noise = steal(PyNumber_Multiply(getattr(self, n.gamma).ptr(), noise.ptr()));
        combined = steal(PyNumber_Add(combined.ptr(), weighted_noise.ptr()));
        add_to(getattr(self, n.metric_accum), layer, combined);
        add_to(getattr(self, n.metric_counts), layer, py::int_(1));
    }
    return py::none();
}

py::object compute_scores(Call &c) {
    const Names &n = names();
    py::handle self = c[0];
    py::dict scores;
    py::object layers = getattr(self, n.selected_layers);
    for (py::handle layer : layers) {
        py::object count = item(getattr(self, n.metric_counts), layer.ptr());
        py::object avg = py::float_(0.0);
        if (positive(count)) {
            py::object total = item(getattr(self, n.metric_accum), layer.ptr());
            avg = steal(PyNumber_TrueDivide(total.ptr(), count.ptr()));
        }
        py::dict record;
        record["sensitivity"] = avg;
        scores[layer] = record;
    }
    return scores;
}

// A dictionary mapping each path to `value`, in list order.
py::dict zeros_by_path(py::handle layers, py::handle value) {
    py::dict d;
    for (py::handle layer : layers) d[layer] = value;
    return d;
}

void define_selector(Module &m) {
    ClassDef cls(m, "ForwardOnlyLayerSelector", py::tuple(),
                 "Rates selected layers by forward-only probes of their inputs, outputs and "
                 "attention weights.");
    py::object torch = m.get("torch");

    cls.method({"__init__",
                frame::scorer_init_args(torch),
                "",
                "Create a selector on the given layer paths of a model."},
               [](Call &c) -> py::object {
                   frame::store_scorer_init(c);
                   py::handle self = c[0];
                   py::object layers = self.attr("selected_layers");
                   self.attr("metric_accum") = zeros_by_path(layers, py::float_(0.0));
                   self.attr("metric_counts") = zeros_by_path(layers, py::int_(0));
                   self.attr("layer_activations") = py::dict();
                   self.attr("layer_attentions") = py::dict();
                   self.attr("hooks") = py::list();
                   self.attr("noise_std") = py::float_(0.01);
                   self.attr("alpha") = py::float_(0.5);
                   self.attr("beta") = py::float_(0.3);
                   self.attr("gamma") = py::float_(0.2);
                   return py::none();
               });

    // The frame's operations are put in place below; reserving their slots
    // here keeps the class's methods in definition order.
    cls.attr("_get_module", py::none());

    py::dict globals = m.ns();
    cls.method({"_register_hook",
                {arg("self"), arg("module").ann("nn.Module"), arg("layer_name").k(Kind::Str).ann("str")},
                "",
                "Register the capture hook on one layer and keep its handle."},
               [globals](Call &c) -> py::object {
                   const Names &n = names();
                   FnSpec spec{"hook",
                               {arg("module").ann("nn.Module"),
                                arg("inp").k(Kind::Tuple).ann("Tuple[torch.Tensor, ...]"),
                                arg("out").ann("Any")},
                               "",
                               "Keep the layer's first input, its output and its attention weights.",
                               "ForwardOnlyLayerSelector._register_hook.<locals>.hook"};
                   py::object hook = make_function(std::move(spec), forward_hook, globals);
                   py::dict state = hook.attr("__dict__");
                   state[n.selector] = c[0];
                   state[n.layer_name] = c[2];
                   py::object handle = meth(c[1], n.register_forward_hook, hook);
                   meth(getattr(c[0], n.hooks), n.append, handle);
                   return py::none();
               });

    cls.attr("register_hooks", py::none());
    cls.attr("remove_hooks", py::none());

    cls.method({"compute_cosine_metric",
                {arg("self"), arg("layer_name").k(Kind::Str).ann("str")},
                "float",
                "1 minus the mean cosine similarity of the layer's flattened input and output rows."},
               cosine_metric);
    cls.method({"compute_attention_entropy",
                {arg("self"), arg("layer_name").k(Kind::Str).ann("str")},
                "float",
                "1 minus the normalised mean entropy of the layer's attention weights."},
               attention_entropy);
    cls.method({"compute_noise_sensitivity",
                {arg("self"), arg("layer_name").k(Kind::Str).ann("str")},
                "float",
                "Relative change of the layer's output under small Gaussian noise."},
               noise_sensitivity);
    cls.method({"process_batch",
                {arg("self"), arg("batch"), arg("device").ann("torch.device")},
                "",
                "Run one batch forward without gradients and add each layer's combined metric."},
               process_batch);

    cls.attr("process_data", py::none());

    cls.method({"compute_scores", {arg("self")}, "Dict[str, Dict[str, float]]",
                "The mean combined metric of every selected layer, under \"sensitivity\"."},
               compute_scores);

    frame::Slots slots;
    slots.register_one = "_register_hook";
    slots.progress_description = "[cyan]Computing layer importance metrics...";
    slots.step = [](Call &, py::handle self, py::handle batch, py::handle device) {
        meth(self, names().process_batch, batch, device);
    };
    frame::add_methods(cls, std::move(slots));
    py::object selector = cls.finish();
    m.set("LayerOutputSensitivity", selector);
}

} // namespace

ZF_MODULE(m) {
    m.import("torch");
    m.import("torch.nn", "nn");
    m.import("torch.nn.functional", "F");
    m.from("typing", {"List", "Dict", "Any", "Tuple"});
    m.import("logging");
    frame::import_names(m);
    m.import("math");

    basic_config_info();
    m.set("logger", get_logger(py::str(m.ns()["__name__"]).cast<std::string>()));

    define_selector(m);

    if (m.is_main()) {
        py::dict kwargs;
        kwargs["batch_size"] = 4;
        kwargs["accum_dtype"] = m.get("torch").attr("float32");
        frame::run_self_test(m, "LayerOutputSensitivity", "scorer", kwargs);
    }
}
