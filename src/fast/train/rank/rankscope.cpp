// Effective-rank estimation: forward hooks on the selected layers merge every
// batch of output rows into running per-feature statistics (count, mean, sum
// of squared deviations), and the spread of the per-feature variances gives a
// recommended LoRA rank per layer and overall.
#include "zf/runtime/gil.hpp"
#include "zf/kernel/host_tensor.hpp"
#include "zf/kernel/parallel.hpp"
#include "zf/runtime/pycall.hpp"
#include "train/layer_scorer/scorer_frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

namespace py = pybind11;
using namespace zf;

namespace {

// Python arithmetic on any operands (ints, floats, tensors, 0-dim tensors).
py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object div(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object square(py::handle a) {
    return steal(PyNumber_Power(a.ptr(), py::int_(2).ptr(), Py_None));
}

// The keys of a layer statistics entry.
PyObject *count_key() { return ZF_NAME("count"); }
PyObject *mean_key() { return ZF_NAME("mean"); }
PyObject *m2_key() { return ZF_NAME("M2_diag"); }

// A new statistics entry: count 0 and two zero vectors of the rows' width, made
// with the rows' new_zeros (their device) and converted to `dtype`.
py::dict new_entry(py::handle rows, py::handle dtype) {
    py::object d = call_method(rows, ZF_NAME("size"), py::int_(1));
    py::dict entry;
    set_item(entry, count_key(), py::int_(0));
    set_item(entry, mean_key(), call_method(call_method(rows, ZF_NAME("new_zeros"), d), ZF_NAME("to"), dtype));
    set_item(entry, m2_key(), call_method(call_method(rows, ZF_NAME("new_zeros"), d), ZF_NAME("to"), dtype));
    return entry;
}

// ---------------------------------------------------------------- merge

// The pairwise combination of two sample summaries, per feature, written with
// tensor operations; serves every device and element type.
py::tuple merge_generic(py::handle count, py::handle mean, py::handle m2, py::handle x) {
    py::object n = call_method(x, ZF_NAME("size"), py::int_(0));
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

// The same merge on the host, for plain contiguous CPU tensors of float32 or
// float64: the block's column statistics in one pass of sums shifted by its
// first row, accumulated in double and rounded once to the element type; the
// merge itself is the element-wise formula above, in the element type.
enum class Elem { F32, F64 };

struct HostView {
    Elem elem;
    int ndim;
    int64_t dims[2];
    void *data;
};

// The view of `t` when it is a plain host tensor (see zf::host_tensor) of
// float32 or float64 with one or two dimensions; none otherwise.
std::optional<HostView> host_view(py::handle torch, py::handle t) {
    std::optional<HostTensor> h = host_tensor(torch, t);
    if (!h || (h->elem != HostElem::F32 && h->elem != HostElem::F64)) return std::nullopt;
    if (h->shape.size() < 1 || h->shape.size() > 2) return std::nullopt;
    HostView v{h->elem == HostElem::F32 ? Elem::F32 : Elem::F64,
               static_cast<int>(h->shape.size()), {0, 0}, h->data};
    for (int i = 0; i < v.ndim; ++i) v.dims[i] = h->shape[static_cast<size_t>(i)];
    return v;
}

std::optional<int64_t> small_int(py::handle v) {
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return std::nullopt;
    return static_cast<int64_t>(r);
}

// One host merge: the block, the running statistics (null when the count is
// 0), the counts and the weight in the element type, and where the new mean
// and sum of squared deviations go.
template <typename T> struct HostMerge {
    const T *x;
    int64_t rows, d;
    const T *mean, *m2;
    T count, n, new_count, weight;
    T *out_mean, *out_m2;
};

// Columns [j0, j1) of a host merge, at most `chunk` of them: the sums of each
// element's difference from the column's first element (0 when that one is
// infinite or NaN), and of its square, in double; from them the block's own
// means and sums of squared deviations, rounded to T; then the merge with the
// running statistics when there are any. Every loop is written for the
// vectoriser.
constexpr int64_t chunk = 256;

template <typename T>
[[gnu::always_inline]] inline void merge_chunk_body(const HostMerge<T> &h, int64_t j0, int64_t j1) {
    const int64_t w = j1 - j0;
    const T *__restrict first = h.x + j0;
    double shift[chunk], s1[chunk], s2[chunk];
    for (int64_t j = 0; j < w; ++j) {
        const double f = static_cast<double>(first[j]);
        shift[j] = std::isfinite(f) ? f : 0.0;
        s1[j] = s2[j] = 0.0;
    }
    // four rows at a time, so that the sums are loaded and stored once per four
    int64_t i = 0;
    for (; i + 4 <= h.rows; i += 4) {
        const T *__restrict r0 = h.x + i * h.d + j0;
        const T *__restrict r1 = r0 + h.d;
        const T *__restrict r2 = r1 + h.d;
        const T *__restrict r3 = r2 + h.d;
        for (int64_t j = 0; j < w; ++j) {
            const double v0 = static_cast<double>(r0[j]) - shift[j];
            const double v1 = static_cast<double>(r1[j]) - shift[j];
            const double v2 = static_cast<double>(r2[j]) - shift[j];
            const double v3 = static_cast<double>(r3[j]) - shift[j];
            s1[j] += (v0 + v1) + (v2 + v3);
            s2[j] += (v0 * v0 + v1 * v1) + (v2 * v2 + v3 * v3);
        }
    }
    for (; i < h.rows; ++i) {
        const T *__restrict row = h.x + i * h.d + j0;
        for (int64_t j = 0; j < w; ++j) {
            const double v = static_cast<double>(row[j]) - shift[j];
            s1[j] += v;
            s2[j] += v * v;
        }
    }
    const double rows = static_cast<double>(h.rows);
    T *__restrict bm = h.out_mean + j0;
    T *__restrict bm2 = h.out_m2 + j0;
    for (int64_t j = 0; j < w; ++j) {
        bm[j] = static_cast<T>(shift[j] + s1[j] / rows);
        const double spread = s2[j] - s1[j] * s1[j] / rows;
        bm2[j] = static_cast<T>(spread < 0.0 ? 0.0 : spread); // NaN passes
    }
    if (!h.mean) return;
    const T *__restrict mean = h.mean + j0;
    const T *__restrict m2 = h.m2 + j0;
    for (int64_t j = 0; j < w; ++j) {
        const T delta = bm[j] - mean[j];
        const T weighted = mean[j] * h.count + bm[j] * h.n;
        bm[j] = weighted / h.new_count;
        bm2[j] = (m2[j] + bm2[j]) + (delta * delta) * h.weight;
    }
}

// Built for the vector units the processor has, picked when the module loads.
#define ZF_VECTOR_CLONES gnu::target_clones("avx512f", "avx2", "default")

[[ZF_VECTOR_CLONES]] void merge_chunk(const HostMerge<float> &h, int64_t j0, int64_t j1) {
    merge_chunk_body(h, j0, j1);
}

[[ZF_VECTOR_CLONES]] void merge_chunk(const HostMerge<double> &h, int64_t j0, int64_t j1) {
    merge_chunk_body(h, j0, j1);
}

// Merges columns [j0, j1), a chunk at a time.
template <typename T> void merge_columns(const HostMerge<T> &h, int64_t j0, int64_t j1) {
    for (int64_t c0 = j0; c0 < j1; c0 += chunk) merge_chunk(h, c0, std::min(j1, c0 + chunk));
}

// Blocks at least this large are merged with the GIL released, on several
// threads when there are CPUs to spare (one per such share of the block).
constexpr int64_t gil_free_elements = int64_t{1} << 18;
constexpr int64_t elements_per_thread = int64_t{1} << 19;

// Runs fn(j0, j1) over column ranges, on several threads when the block is
// large enough to pay for them. `fn` must not throw. When no further thread
// can be started, the calling thread runs the remaining ranges itself.
template <typename Fn> void over_columns(int64_t n, int64_t d, Fn fn) {
    const int64_t work = n * d;
    int64_t parts = std::min(work / elements_per_thread, d / 64);
    if (parts > 1) parts = std::min<int64_t>(parts, usable_cpus());
    if (parts <= 1) {
        fn(int64_t{0}, d);
        return;
    }
    const int64_t step = ((d + parts - 1) / parts + 15) / 16 * 16;
    run_parts((d + step - 1) / step, [&](int64_t k) { fn(k * step, std::min(d, (k + 1) * step)); });
}

// A new tensor of d elements like `x`, and its data.
template <typename T> std::pair<py::object, T *> new_vector(py::handle x, int64_t d) {
    py::object t = call_method(x, ZF_NAME("new_empty"), py::int_(d));
    T *p = static_cast<T *>(PyLong_AsVoidPtr(call_method(t, ZF_NAME("data_ptr")).ptr()));
    if (!p && PyErr_Occurred()) throw py::error_already_set();
    return {std::move(t), p};
}

template <typename T>
py::tuple merge_host(py::handle x, const HostView &xv, py::handle count, int64_t count_v,
                     const HostView *mean_v, const HostView *m2_v) {
    const int64_t n = xv.dims[0], d = xv.dims[1];
    py::object n_obj = py::int_(n);
    py::object new_count = add(count, n_obj);
    HostMerge<T> h{static_cast<const T *>(xv.data), n, d, nullptr, nullptr, T(0), T(0), T(0), T(0),
                   nullptr, nullptr};
    if (count_v != 0) {
        h.mean = static_cast<const T *>(mean_v->data);
        h.m2 = static_cast<const T *>(m2_v->data);
        h.count = static_cast<T>(count_v);
        h.n = static_cast<T>(n);
        h.new_count = static_cast<T>(count_v + n);
        // count * n / new_count, one rounding: in double while all three are
        // exact there, otherwise as Python's integer true division
        constexpr int64_t exact = int64_t{1} << 53;
        if (count_v < exact / n && count_v + n < exact)
            h.weight = static_cast<T>(static_cast<double>(count_v * n) / static_cast<double>(count_v + n));
        else
            h.weight = static_cast<T>(PyFloat_AsDouble(div(mul(count, n_obj), new_count).ptr()));
    }
    auto [out_mean, om] = new_vector<T>(x, d);
    auto [out_m2, om2] = new_vector<T>(x, d);
    h.out_mean = om;
    h.out_m2 = om2;
    auto run = [&] { over_columns(n, d, [&](int64_t j0, int64_t j1) { merge_columns(h, j0, j1); }); };
    if (n * d >= gil_free_elements) {
        without_gil(run);
    } else {
        run();
    }
    return py::make_tuple(new_count, out_mean, out_m2);
}

// The host merge when every operand qualifies; a null object otherwise.
py::object merge_on_host(py::handle torch, py::handle count, py::handle mean, py::handle m2,
                         py::handle x) {
    auto xv = host_view(torch, x);
    if (!xv || xv->ndim != 2 || xv->dims[0] < 1 || xv->dims[1] < 1) return {};
    auto count_v = small_int(count);
    if (!count_v || *count_v < 0 || *count_v > INT64_MAX - xv->dims[0]) return {};
    std::optional<HostView> mv, m2v;
    if (*count_v != 0) {
        mv = host_view(torch, mean);
        m2v = host_view(torch, m2);
        for (auto *v : {&mv, &m2v}) {
            if (!*v || (*v)->elem != xv->elem || (*v)->ndim != 1 || (*v)->dims[0] != xv->dims[1])
                return {};
        }
    }
    const HostView *mp = mv ? &*mv : nullptr, *m2p = m2v ? &*m2v : nullptr;
    if (xv->elem == Elem::F32) return merge_host<float>(x, *xv, count, *count_v, mp, m2p);
    return merge_host<double>(x, *xv, count, *count_v, mp, m2p);
}

py::object merge(Call &c, py::handle count, py::handle mean, py::handle m2, py::handle x) {
    py::object fast = merge_on_host(c.lookup("torch"), count, mean, m2, x);
    if (fast) return fast;
    return merge_generic(count, mean, m2, x);
}

py::object update_stats_diag(Call &c) { return merge(c, c[0], c[1], c[2], c[3]); }

// ---------------------------------------------------------------- update

// The module's own merge function and update method, kept when the module
// loads: where a caller has replaced either (the module attribute, or the
// method on the class or an instance), the replacement is called instead of
// the direct C++ call.
struct Originals {
    py::object merge, update;
};
Originals &originals() {
    static Originals *o = new Originals(); // lives to the end of the process
    return *o;
}

// Merges a block of rows into the layer's entry, creating the entry first.
void update_online_stats(Call &c, py::handle self, py::handle layer, py::object x) {
    if (compare(item(get_attr(x, ZF_NAME("shape")), py::int_(0)), py::int_(0), Py_EQ)) return;
    py::object dtype = get_attr(self, ZF_NAME("accum_dtype"));
    x = call_method(x, ZF_NAME("to"), dtype);
    py::object stats = get_attr(self, ZF_NAME("online_stats"));
    if (!contains(stats, layer)) set_item(stats, layer, new_entry(x, dtype));
    py::object entry = item(stats, layer);
    py::object count = item(entry, count_key()), mean = item(entry, mean_key()),
               m2 = item(entry, m2_key());
    py::object merge_fn = c.lookup("update_stats_diag");
    auto [new_count, new_mean, new_m2] = unpack<3>(
        merge_fn.is(originals().merge) ? merge(c, count, mean, m2, x) : call(merge_fn, count, mean, m2, x));
    set_item(entry, count_key(), new_count);
    set_item(entry, mean_key(), new_mean);
    set_item(entry, m2_key(), new_m2);
}

// self._update_online_stats(layer, rows), called directly unless replaced.
void call_update(Call &c, py::handle self, py::handle layer, py::object rows) {
    py::object method = get_attr(self, ZF_NAME("_update_online_stats"));
    if (PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == originals().update.ptr() &&
        PyMethod_GET_SELF(method.ptr()) == self.ptr()) {
        update_online_stats(c, self, layer, std::move(rows));
    } else {
        call(method, layer, rows);
    }
}

// ---------------------------------------------------------------- capture

// The feature rows of one layer output: one row per position along the last
// axis. A one-dimensional convolution puts its channels on axis 1 (axis 0
// when unbatched), so its rows are taken with the channel axis moved last;
// otherwise batches of different lengths would not merge. A view where the
// layout allows one, a copy otherwise.
py::object rows_of(Call &c, py::handle module, py::handle out) {
    const bool is_conv = is_instance(module, get_attr(c.lookup("nn"), ZF_NAME("Conv1d")));
    py::object dims = call_method(out, ZF_NAME("dim"));
    if (is_conv && compare(dims, py::int_(3), Py_EQ)) {
        py::object channels = call_method(out, ZF_NAME("size"), py::int_(1));
        return call_method(call_method(out, ZF_NAME("transpose"), py::int_(1), py::int_(2)),
                           ZF_NAME("reshape"), py::int_(-1), channels);
    }
    if (is_conv && compare(dims, py::int_(2), Py_EQ)) return call_method(out, ZF_NAME("t"));
    if (compare(dims, py::int_(2), Py_GT))
        return call_method(out, ZF_NAME("reshape"), py::int_(-1),
                           call_method(out, ZF_NAME("size"), py::int_(-1)));
    return py::reinterpret_borrow<py::object>(out);
}

// Up to the layer's remaining allowance of rows into its statistics.
void capture(Call &c, py::handle self, py::handle layer, py::handle module, py::handle out) {
    py::object rows = call_method(call_method(rows_of(c, module, out), ZF_NAME("detach")), ZF_NAME("float"));
    py::object stats = get_attr(self, ZF_NAME("online_stats"));
    if (!contains(stats, layer)) set_item(stats, layer, new_entry(rows, get_attr(self, ZF_NAME("accum_dtype"))));
    py::object count = item(item(stats, layer), count_key());
    py::object limit = get_attr(self, ZF_NAME("max_activations"));
    if (compare(count, limit, Py_GE)) return;
    py::object available = sub(limit, count);
    py::object n = call_method(rows, ZF_NAME("size"), py::int_(0));
    if (compare(n, available, Py_GT)) {
        py::object perm = call_method(c.lookup("torch"), ZF_NAME("randperm"), n);
        rows = item(rows, item(perm, py::slice(py::none(), available, py::none())));
    }
    call_update(c, self, layer, std::move(rows));
}

py::object hook_fn(Call &c) {
    auto [self, layer] = frame::hook_binding(c);
    py::object out = py::reinterpret_borrow<py::object>(c[2]);
    if (PyTuple_Check(out.ptr())) out = item(out, py::int_(0));
    // Inside a data pass recording is off already, and a no_grad scope would
    // change nothing; otherwise the capture runs in one.
    py::object torch = c.lookup("torch");
    if (truthy(call_method(torch, ZF_NAME("is_grad_enabled"))))
        with_context(call_method(torch, ZF_NAME("no_grad")),
                     [&](py::handle) { capture(c, self, layer, c[0], out); });
    else
        capture(c, self, layer, c[0], out);
    return py::none();
}

// ---------------------------------------------------------------- analysis

py::object analyze(Call &c) {
    py::handle self = c[0], stats = c[1], eps = c[2];
    py::object count = item(stats, count_key());
    if (compare(count, py::int_(2), Py_LT)) {
        c.lookup("logger").attr("warning")("Not enough samples for analysis.");
        return py::none();
    }
    py::object variance = div(item(stats, m2_key()), sub(count, py::int_(1)));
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
    // a daemon thread may be here when the interpreter exits
    return gated([&]() -> py::object {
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
                auto [layer, entry] = unpack<2>(kv);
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
            dim_ratios.append(item(kv.second, py::str("effective_dim_ratio")));
            ranks.append(item(kv.second, py::str("recommended_rank")));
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
    });
}

// ---------------------------------------------------------------- the class

using InitParams = Params<"self", "model", "selected_layers", "min_rank", "max_rank",
                          "max_activations", "accum_dtype">;

py::object init(Call &c) {
    using P = InitParams;
    py::handle self = c[P::at<"self">];
    P::store_as_attributes<"model", "selected_layers", "min_rank", "max_rank", "max_activations",
                           "accum_dtype">(c, self);
    self.attr("online_stats") = py::dict();
    self.attr("hooks") = py::list();
    return py::none();
}

py::object register_one(Call &c) {
    frame::register_layer_hook(
        c,
        {.name = "hook_fn",
         .args = {arg("module").ann("nn.Module"), arg("_input").ann("Any"), arg("output").ann("Any")},
         .doc = "Merge this layer's output rows into its statistics, up to max_activations rows "
                "over the estimator's life.",
         .qualname = "EmpiricalRankEstimator4Bit._register_hooks.<locals>.hook_fn"},
        hook_fn, "register_forward_hook");
    return py::none();
}

// The per-batch step: the batch's tensors moved to the device in place, then
// the model called on it without gradient recording.
void forward_batch(Call &c, py::handle self, py::handle batch, py::handle device) {
    frame::move_batch(c, batch, device);
    with_context(c.lookup("torch").attr("no_grad")(),
                 [&](py::handle) { frame::call_batch(self.attr("model"), batch); });
}

py::object add_estimator(Module &m) {
    ClassDef cls(m, "EmpiricalRankEstimator4Bit", py::tuple(),
                 "Recommends a LoRA rank per layer and overall from the spread of the "
                 "selected layers' output features, gathered online by forward hooks as "
                 "per-feature running means and sums of squared deviations.");
    cls.method(InitParams::check({.name = "__init__",
                .args = {arg("self"), arg("model").ann("nn.Module"),
                         arg("selected_layers").k(Kind::List).ann("List[str]"),
                         arg("min_rank").k(Kind::Int).d(4), arg("max_rank").k(Kind::Int).d(128),
                         arg("max_activations").k(Kind::Int).d(10000),
                         arg("accum_dtype").ann("torch.dtype").d(py::object(m.get("torch").attr("float32")))},
                .doc = "Keep the model, the layer paths and the rank range; no hook is registered "
                       "and the statistics start empty."}),
               init);
    // Holds the place of _get_module in the class's method order; the frame
    // fills it in below.
    cls.attr("_get_module", py::none());
    cls.method({.name = "_update_online_stats",
                .args = {arg("self"), arg("layer_name").k(Kind::Str), arg("x").ann("torch.Tensor")},
                .doc = "Merge a block of feature rows into the layer's statistics, creating the "
                       "entry first when the layer has none. A block of zero rows changes nothing."},
               [](Call &c) -> py::object {
                   update_online_stats(c, c[0], c[1], py::reinterpret_borrow<py::object>(c[2]));
                   return py::none();
               });
    cls.method({.name = "_register_hooks",
                .args = {arg("self"), arg("module").ann("nn.Module"), arg("layer_name").k(Kind::Str)},
                .doc = "Register the capturing forward hook of one layer."},
               register_one);
    frame::add_methods(cls, {.register_one = "_register_hooks",
                             .progress_description = "[cyan]Collecting activation patterns...",
                             .error_prefix = "Error during data processing: ",
                             .step = forward_batch});
    cls.method({.name = "_analyze_online_stats",
                .args = {arg("self"), arg("stats").k(Kind::Dict), arg("eps").k(Kind::FloatConv).d(1e-8)},
                .returns = "Optional[Dict[str, Any]]",
                .doc = "The rank record of one layer's statistics, or None when they hold fewer "
                       "than two rows."},
               analyze);
    cls.method({.name = "estimate_rank",
                .args = {arg("self")},
                .returns = "Dict[str, Any]",
                .doc = "The rank report over every layer with statistics: the median of the "
                       "per-layer ranks, the dimensionality ratios and the per-layer records."},
               estimate_rank);
    return cls.finish();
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

    originals().merge = m.def(
        {.name = "update_stats_diag",
         .args = {arg("count").k(Kind::Int), arg("mean").ann("torch.Tensor"),
                  arg("M2_diag").ann("torch.Tensor"), arg("x").ann("torch.Tensor")},
         .returns = "Tuple[int, torch.Tensor, torch.Tensor]",
         .doc = "Merge a block of rows x (rows by features) into running per-feature "
                "statistics: returns the new count, mean and sum of squared deviations."},
        update_stats_diag);
    originals().update = item(add_estimator(m).attr("__dict__"), py::str("_update_online_stats"));
}
