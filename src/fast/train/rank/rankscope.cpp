// Effective-rank estimation: forward hooks on the selected layers merge every
// batch of output rows into running per-feature statistics (count, mean, sum
// of squared deviations), and the spread of the per-feature variances gives a
// recommended LoRA rank per layer and overall.
#include "zf/parallel.hpp"
#include "zf/pyops.hpp"
#include "zf/scorer_frame.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace py = pybind11;
using namespace zf;

namespace {

py::object get_item(py::handle mapping, py::handle key) {
    return steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Python arithmetic on any operands (ints, floats, tensors, 0-dim tensors).
py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object div(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object square(py::handle a) {
    static PyObject *two = PyLong_FromLong(2);
    return steal(PyNumber_Power(a.ptr(), two, Py_None));
}

bool contains(py::handle mapping, py::handle key) {
    int has = PySequence_Contains(mapping.ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    return has;
}

bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r;
}

// The keys of a layer statistics entry, made once.
struct Keys {
    py::str count{"count"}, mean{"mean"}, m2{"M2_diag"};
};
const Keys &keys() {
    static const Keys *k = new Keys(); // lives to the end of the process
    return *k;
}

// A new statistics entry: count 0 and two zero vectors of the rows' width, made
// with the rows' new_zeros (their device) and converted to `dtype`.
py::dict new_entry(py::handle rows, py::handle dtype) {
    py::object d = rows.attr("size")(1);
    py::dict entry;
    entry[keys().count] = py::int_(0);
    entry[keys().mean] = rows.attr("new_zeros")(d).attr("to")(dtype);
    entry[keys().m2] = rows.attr("new_zeros")(d).attr("to")(dtype);
    return entry;
}

// ---------------------------------------------------------------- merge

// The pairwise combination of two sample summaries, per feature, written with
// tensor operations; serves every device and element type.
py::tuple merge_generic(py::handle count, py::handle mean, py::handle m2, py::handle x,
                        py::handle n) {
    py::object batch_mean = x.attr("mean")(py::arg("dim") = 0);
    py::object batch_m2 = square(sub(x, batch_mean)).attr("sum")(py::arg("dim") = 0);
    py::object new_count = add(count, n);
    if (compare(count, py::int_(0), Py_EQ)) return py::make_tuple(new_count, batch_mean, batch_m2);
    py::object delta = sub(batch_mean, mean);
    // the count-weighted average of the two means, in this form
    py::object new_mean = div(add(mul(mean, count), mul(batch_mean, n)), new_count);
    // exact integer product, one true division on the host
    py::object weight = div(mul(count, n), new_count);
    py::object new_m2 = add(add(m2, batch_m2), mul(square(delta), weight));
    return py::make_tuple(new_count, new_mean, new_m2);
}

// The same merge on the host, for plain CPU tensors of float32 or float64: one
// C++ pass per statistic, without the interpreter and the temporaries of the
// tensor expressions. The block's column means and sums of squared deviations
// are accumulated in double and rounded once to the element type; the merge
// itself is the element-wise formula above, in the element type.
enum class Elem { F32, F64 };

struct HostView {
    Elem elem;
    std::vector<int64_t> shape;
    void *data;
};

// The view of `t` when it is a strided, contiguous CPU tensor of exactly the
// torch.Tensor type, float32 or float64, outside autograd; none otherwise.
std::optional<HostView> host_view(Call &c, py::handle t) {
    py::object torch = c.lookup("torch");
    if (Py_TYPE(t.ptr()) != reinterpret_cast<PyTypeObject *>(torch.attr("Tensor").ptr()))
        return std::nullopt;
    py::object dtype = t.attr("dtype");
    Elem elem;
    if (dtype.is(torch.attr("float32"))) elem = Elem::F32;
    else if (dtype.is(torch.attr("float64"))) elem = Elem::F64;
    else return std::nullopt;
    if (py::object(t.attr("is_cpu")).ptr() != Py_True ||
        !py::object(t.attr("layout")).is(torch.attr("strided")) ||
        py::object(t.attr("requires_grad")).ptr() != Py_False ||
        t.attr("is_contiguous")().ptr() != Py_True)
        return std::nullopt;
    HostView v{elem, {}, nullptr};
    for (py::handle dim : t.attr("shape")) v.shape.push_back(dim.cast<int64_t>());
    v.data = reinterpret_cast<void *>(t.attr("data_ptr")().cast<uintptr_t>());
    return v;
}

std::optional<int64_t> small_int(py::handle v) {
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return std::nullopt;
    return static_cast<int64_t>(r);
}

// Column statistics of rows [0, n) for columns [j0, j1) of a row-major block;
// `acc` is scratch of d doubles, of which the range's own part is used.
template <typename T>
[[gnu::always_inline]] inline void block_columns_body(const T *x, int64_t n, int64_t d, int64_t j0,
                                                      int64_t j1, T *mean_out, T *m2_out,
                                                      double *acc) {
    const int64_t w = j1 - j0;
    double *a = acc + j0;
    for (int64_t j = 0; j < w; ++j) a[j] = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const T *row = x + i * d + j0;
        for (int64_t j = 0; j < w; ++j) a[j] += static_cast<double>(row[j]);
    }
    for (int64_t j = 0; j < w; ++j) {
        mean_out[j0 + j] = static_cast<T>(a[j] / static_cast<double>(n));
        a[j] = 0.0;
    }
    const T *m = mean_out + j0;
    for (int64_t i = 0; i < n; ++i) {
        const T *row = x + i * d + j0;
        for (int64_t j = 0; j < w; ++j) {
            const double dev = static_cast<double>(row[j]) - static_cast<double>(m[j]);
            a[j] += dev * dev;
        }
    }
    for (int64_t j = 0; j < w; ++j) m2_out[j0 + j] = static_cast<T>(a[j]);
}

// Built for the vector units the processor has, picked when the module loads.
#define ZF_VECTOR_CLONES gnu::target_clones("avx512f", "avx2", "default")

[[ZF_VECTOR_CLONES]] void block_columns(const float *x, int64_t n, int64_t d, int64_t j0,
                                        int64_t j1, float *mean_out, float *m2_out, double *acc) {
    block_columns_body(x, n, d, j0, j1, mean_out, m2_out, acc);
}

[[ZF_VECTOR_CLONES]] void block_columns(const double *x, int64_t n, int64_t d, int64_t j0,
                                        int64_t j1, double *mean_out, double *m2_out,
                                        double *acc) {
    block_columns_body(x, n, d, j0, j1, mean_out, m2_out, acc);
}

// Runs fn(j0, j1) over column ranges, on several threads when the block is
// large enough to pay for them. `fn` must not throw. When no further thread
// can be started, the calling thread runs the remaining ranges itself.
template <typename Fn> void over_columns(int64_t n, int64_t d, Fn fn) {
    const int64_t work = n * d;
    int64_t parts = std::min<int64_t>(usable_cpus(), work / (int64_t{1} << 19));
    parts = std::max<int64_t>(1, std::min(parts, d / 64));
    if (parts == 1) {
        fn(int64_t{0}, d);
        return;
    }
    const int64_t step = ((d + parts - 1) / parts + 15) / 16 * 16;
    run_parts((d + step - 1) / step,
              [&](int64_t k) { fn(k * step, std::min(d, (k + 1) * step)); });
}

template <typename T>
void merge_columns(const T *mean, const T *m2, const T *bm, const T *bm2, T count, T n,
                   T new_count, T weight, T *new_mean, T *new_m2, int64_t j0, int64_t j1) {
    for (int64_t j = j0; j < j1; ++j) {
        const T delta = bm[j] - mean[j];
        const T weighted = mean[j] * count + bm[j] * n;
        new_mean[j] = weighted / new_count;
        const T spread = m2[j] + bm2[j];
        new_m2[j] = spread + (delta * delta) * weight;
    }
}

template <typename T>
py::tuple merge_host(py::handle x, const HostView &xv, py::handle count, int64_t count_v,
                     const HostView *mean_v, const HostView *m2_v, py::handle n) {
    const int64_t rows = xv.shape[0], d = xv.shape[1];
    const T *xs = static_cast<const T *>(xv.data);
    py::object new_count = add(count, n);
    if (count_v == 0) {
        py::object bm = x.attr("new_empty")(d), bm2 = x.attr("new_empty")(d);
        T *bmp = reinterpret_cast<T *>(bm.attr("data_ptr")().cast<uintptr_t>());
        T *bm2p = reinterpret_cast<T *>(bm2.attr("data_ptr")().cast<uintptr_t>());
        {
            py::gil_scoped_release unlocked;
            std::vector<double> acc(static_cast<size_t>(d));
            over_columns(rows, d, [&](int64_t j0, int64_t j1) {
                block_columns(xs, rows, d, j0, j1, bmp, bm2p, acc.data());
            });
        }
        return py::make_tuple(new_count, bm, bm2);
    }
    const double weight = div(mul(count, n), new_count).cast<double>();
    const int64_t total = new_count.cast<int64_t>();
    py::object out_mean = x.attr("new_empty")(d), out_m2 = x.attr("new_empty")(d);
    T *om = reinterpret_cast<T *>(out_mean.attr("data_ptr")().cast<uintptr_t>());
    T *om2 = reinterpret_cast<T *>(out_m2.attr("data_ptr")().cast<uintptr_t>());
    const T *mean = static_cast<const T *>(mean_v->data);
    const T *m2 = static_cast<const T *>(m2_v->data);
    {
        py::gil_scoped_release unlocked;
        std::vector<T> bm(static_cast<size_t>(d)), bm2(static_cast<size_t>(d));
        std::vector<double> acc(static_cast<size_t>(d));
        over_columns(rows, d, [&](int64_t j0, int64_t j1) {
            block_columns(xs, rows, d, j0, j1, bm.data(), bm2.data(), acc.data());
            merge_columns(mean, m2, bm.data(), bm2.data(), static_cast<T>(count_v),
                          static_cast<T>(rows), static_cast<T>(total), static_cast<T>(weight),
                          om, om2, j0, j1);
        });
    }
    return py::make_tuple(new_count, out_mean, out_m2);
}

// The host merge when every operand qualifies; a null object otherwise.
py::object merge_on_host(Call &c, py::handle count, py::handle mean, py::handle m2, py::handle x,
                         py::handle n) {
    auto xv = host_view(c, x);
    if (!xv || xv->shape.size() != 2 || xv->shape[0] < 1 || xv->shape[1] < 1) return {};
    auto count_v = small_int(count);
    auto n_v = small_int(n);
    if (!count_v || *count_v < 0 || !n_v || *count_v > INT64_MAX - *n_v) return {};
    std::optional<HostView> mv, m2v;
    if (*count_v != 0) {
        mv = host_view(c, mean);
        m2v = host_view(c, m2);
        for (auto *v : {&mv, &m2v}) {
            if (!*v || (*v)->elem != xv->elem || (*v)->shape.size() != 1 ||
                (*v)->shape[0] != xv->shape[1])
                return {};
        }
    }
    const HostView *mp = mv ? &*mv : nullptr, *m2p = m2v ? &*m2v : nullptr;
    if (xv->elem == Elem::F32) return merge_host<float>(x, *xv, count, *count_v, mp, m2p, n);
    return merge_host<double>(x, *xv, count, *count_v, mp, m2p, n);
}

py::object update_stats_diag(Call &c) {
    py::handle count = c[0], mean = c[1], m2 = c[2], x = c[3];
    py::object n = x.attr("size")(0);
    py::object fast = merge_on_host(c, count, mean, m2, x, n);
    if (fast) return fast;
    return merge_generic(count, mean, m2, x, n);
}

// ---------------------------------------------------------------- capture

// The estimator and the layer path a hook is bound to live in the hook
// function's own __dict__, which the garbage collector sees: a model that
// keeps a hook keeps its estimator, as a closure would.
py::object bound(Call &c, const char *name) {
    PyObject **dp = _PyObject_GetDictPtr(c.func);
    PyObject *v = dp && *dp ? PyDict_GetItemString(*dp, name) : nullptr;
    if (!v) throw py::attribute_error("hook_fn is not bound to an estimator");
    return py::reinterpret_borrow<py::object>(v);
}

// The feature rows of one layer output: one row per position along the last
// axis. A one-dimensional convolution puts its channels on axis 1 (axis 0
// when unbatched), so its rows are taken with the channel axis moved last;
// otherwise batches of different lengths would not merge.
py::object rows_of(Call &c, py::handle module, py::handle out) {
    int is_conv = PyObject_IsInstance(module.ptr(), c.lookup("nn").attr("Conv1d").ptr());
    if (is_conv < 0) throw py::error_already_set();
    const long long dims = out.attr("dim")().cast<long long>();
    if (is_conv && dims == 3) {
        py::object channels = out.attr("size")(1);
        return out.attr("transpose")(1, 2).attr("reshape")(-1, channels);
    }
    if (is_conv && dims == 2) return out.attr("t")();
    if (dims > 2) return out.attr("reshape")(-1, out.attr("size")(-1));
    return py::reinterpret_borrow<py::object>(out);
}

py::object hook_fn(Call &c) {
    py::object self = bound(c, "_estimator");
    py::object layer = bound(c, "_layer_name");
    py::object out = py::reinterpret_borrow<py::object>(c[2]);
    if (PyTuple_Check(out.ptr())) out = get_item(out, py::int_(0));

    auto capture = [&](py::handle) {
        py::object rows = rows_of(c, c[0], out).attr("detach")().attr("float")();
        py::object stats = self.attr("online_stats");
        if (!contains(stats, layer)) set_item(stats, layer, new_entry(rows, self.attr("accum_dtype")));
        py::object entry = get_item(stats, layer);
        py::object count = get_item(entry, keys().count);
        py::object limit = self.attr("max_activations");
        if (compare(count, limit, Py_GE)) return;
        py::object available = sub(limit, count);
        py::object n = rows.attr("size")(0);
        if (compare(n, available, Py_GT)) {
            py::object perm = c.lookup("torch").attr("randperm")(n);
            py::object indices = get_item(perm, py::slice(py::none(), available, py::none()));
            rows = get_item(rows, indices);
        }
        self.attr("_update_online_stats")(layer, rows);
    };
    // Inside a data pass recording is off already, and a no_grad scope would
    // change nothing; otherwise the capture runs in one.
    py::object torch = c.lookup("torch");
    if (PyObject_IsTrue(torch.attr("is_grad_enabled")().ptr()))
        with_context(torch.attr("no_grad")(), capture);
    else
        capture(py::none());
    return py::none();
}

// ---------------------------------------------------------------- analysis

py::object analyze(Call &c) {
    py::handle self = c[0], stats = c[1], eps = c[2];
    py::object count = get_item(stats, keys().count);
    if (compare(count, py::int_(2), Py_LT)) {
        c.lookup("logger").attr("warning")("Not enough samples for analysis.");
        return py::none();
    }
    py::object variance = div(get_item(stats, keys().m2), sub(count, py::int_(1)));
    py::object d = variance.attr("size")(0);
    py::object trace_var = variance.attr("sum")();
    py::object trace_var2 = square(variance).attr("sum")();
    py::object effective_dim = div(square(trace_var), add(trace_var2, eps)).attr("item")();
    py::object ratio = div(effective_dim, d);
    // clipped to [0, 1] by NumPy; NaN passes through
    py::object scale = c.lookup("np").attr("clip")(ratio, 0, 1);
    py::object min_rank = self.attr("min_rank");
    py::object span = sub(self.attr("max_rank"), min_rank);
    py::object value = add(min_rank, mul(scale, span));
    // round half to even, then an integer (NaN fails with a ValueError)
    py::object rank = c.lookup("round")(value);

    py::dict record;
    record["recommended_rank"] = rank;
    record["rankscope"] = effective_dim;
    record["effective_dim_ratio"] = ratio;
    record["rank_90"] = rank;
    record["rank_95"] = rank;
    record["rank_99"] = rank;
    record["eigenvalue_decay"] = py::float_(1.0);
    return record;
}

py::object estimate_rank(Call &c) {
    py::handle self = c[0];
    py::object stats = self.attr("online_stats");
    py::dict layer_results;
    with_context(frame::make_progress(c), [&](py::handle progress) {
        py::object total = py::int_(py::len(stats));
        py::object task = progress.attr("add_task")("[cyan]Compute effective adapter size...",
                                                    py::arg("total") = total);
        py::object update = progress.attr("update");
        py::object analyse = self.attr("_analyze_online_stats");
        for (py::handle kv : stats.attr("items")()) {
            py::object layer = get_item(kv, py::int_(0));
            py::object entry = get_item(kv, py::int_(1));
            py::object result = analyse(entry);
            if (!result.is_none()) layer_results[layer] = result;
            update(task, py::arg("advance") = 1);
        }
        update(task, py::arg("completed") = py::int_(py::len(stats)));
    });
    if (py::len(layer_results) == 0) {
        c.lookup("logger").attr("error")("No valid layer results found for rank estimation.");
        return py::dict();
    }
    py::list dim_ratios, ranks;
    for (auto kv : layer_results) {
        dim_ratios.append(get_item(kv.second, py::str("effective_dim_ratio")));
        ranks.append(get_item(kv.second, py::str("recommended_rank")));
    }
    py::object np = c.lookup("np");
    py::object as_float = c.lookup("float");
    py::dict report;
    report["recommended_rank"] = c.lookup("int")(np.attr("median")(ranks));
    report["avg_dim_ratio"] = as_float(np.attr("mean")(dim_ratios));
    report["max_dim_ratio"] = as_float(np.attr("max")(dim_ratios));
    report["min_dim_ratio"] = as_float(np.attr("min")(dim_ratios));
    report["num_layers"] = py::int_(py::len(layer_results));
    report["layers"] = layer_results;
    return report;
}

// ---------------------------------------------------------------- the class

void add_estimator(Module &m) {
    ClassDef cls(m, "EmpiricalRankEstimator4Bit", py::tuple(),
                 "Recommends a LoRA rank per layer and overall from the spread of the "
                 "selected layers' output features, gathered online by forward hooks as "
                 "per-feature running means and sums of squared deviations.");

    cls.method({"__init__",
                {arg("self"), arg("model").ann("nn.Module"),
                 arg("selected_layers").k(Kind::List).ann("List[str]"),
                 arg("min_rank").k(Kind::Int).ann("int").d(4),
                 arg("max_rank").k(Kind::Int).ann("int").d(128),
                 arg("max_activations").k(Kind::Int).ann("int").d(10000),
                 arg("accum_dtype").ann("torch.dtype").d(py::object(m.get("torch").attr("float32")))},
                "",
                "Keep the model, the layer paths and the rank range; no hook is registered "
                "and the statistics start empty."},
               [](Call &c) -> py::object {
                   py::handle self = c[0];
                   self.attr("model") = c[1];
                   self.attr("selected_layers") = c[2];
                   self.attr("min_rank") = c[3];
                   self.attr("max_rank") = c[4];
                   self.attr("max_activations") = c[5];
                   self.attr("accum_dtype") = c[6];
                   self.attr("online_stats") = py::dict();
                   self.attr("hooks") = py::list();
                   return py::none();
               });

    // Holds the place of _get_module in the class's method order; the frame
    // fills it in below.
    cls.attr("_get_module", py::none());

    cls.method({"_update_online_stats",
                {arg("self"), arg("layer_name").k(Kind::Str).ann("str"),
                 arg("x").ann("torch.Tensor")},
                "",
                "Merge a block of feature rows into the layer's statistics, creating the "
                "entry first when the layer has none. A block of zero rows changes nothing."},
               [](Call &c) -> py::object {
                   py::handle self = c[0], layer = c[1];
                   py::object x = py::reinterpret_borrow<py::object>(c[2]);
                   py::object shape = x.attr("shape");
                   if (compare(get_item(shape, py::int_(0)), py::int_(0), Py_EQ)) return py::none();
                   py::object dtype = self.attr("accum_dtype");
                   x = x.attr("to")(dtype);
                   py::object stats = self.attr("online_stats");
                   if (!contains(stats, layer)) set_item(stats, layer, new_entry(x, dtype));
                   py::object entry = get_item(stats, layer);
                   auto [count, mean, m2] = unpack<3>(c.lookup("update_stats_diag")(
                       get_item(entry, keys().count), get_item(entry, keys().mean),
                       get_item(entry, keys().m2), x));
                   set_item(entry, keys().count, count);
                   set_item(entry, keys().mean, mean);
                   set_item(entry, keys().m2, m2);
                   return py::none();
               });

    cls.method({"_register_hooks",
                {arg("self"), arg("module").ann("nn.Module"),
                 arg("layer_name").k(Kind::Str).ann("str")},
                "",
                "Register the capturing forward hook of one layer."},
               [](Call &c) -> py::object {
                   py::object hook = make_function(
                       {"hook_fn",
                        {arg("module").ann("nn.Module"), arg("_input").ann("Any"),
                         arg("output").ann("Any")},
                        "",
                        "Merge this layer's output rows into its statistics, up to "
                        "max_activations rows over the estimator's life.",
                        "EmpiricalRankEstimator4Bit._register_hooks.<locals>.hook_fn"},
                       hook_fn, c.globals);
                   hook.attr("_estimator") = c[0];
                   hook.attr("_layer_name") = c[2];
                   py::object handle = c[1].attr("register_forward_hook")(hook);
                   c[0].attr("hooks").attr("append")(handle);
                   return py::none();
               });

    frame::Slots slots;
    slots.register_one = "_register_hooks";
    slots.progress_description = "[cyan]Collecting activation patterns...";
    slots.error_prefix = "Error during data processing: ";
    slots.step = [](Call &c, py::handle self, py::handle batch, py::handle device) {
        frame::move_batch(c, batch, device);
        with_context(c.lookup("torch").attr("no_grad")(), [&](py::handle) {
            frame::call_batch(self.attr("model"), batch);
        });
    };
    frame::add_methods(cls, std::move(slots));

    cls.method({"_analyze_online_stats",
                {arg("self"), arg("stats").k(Kind::Dict).ann("dict"),
                 arg("eps").k(Kind::FloatConv).ann("float").d(1e-8)},
                "Optional[Dict[str, Any]]",
                "The rank record of one layer's statistics, or None when they hold fewer "
                "than two rows."},
               analyze);

    cls.method({"estimate_rank", {arg("self")}, "Dict[str, Any]",
                "The rank report over every layer with statistics: the median of the "
                "per-layer ranks, the dimensionality ratios and the per-layer records."},
               estimate_rank);

    cls.finish();
}

} // namespace

ZF_MODULE(m) {
    m.import("torch");
    m.import("torch.nn", "nn");
    m.import("numpy", "np");
    m.import("logging");
    frame::import_names(m);
    basic_config_info();
    m.set("logger", get_logger(m.ns()["__name__"].cast<std::string>()));

    m.def({"update_stats_diag",
           {arg("count").k(Kind::Int).ann("int"), arg("mean").ann("torch.Tensor"),
            arg("M2_diag").ann("torch.Tensor"), arg("x").ann("torch.Tensor")},
           "Tuple[int, torch.Tensor, torch.Tensor]",
           "Merge a block of rows x (rows by features) into running per-feature "
           "statistics: returns the new count, mean and sum of squared deviations."},
          update_stats_diag);

    add_estimator(m);
}
