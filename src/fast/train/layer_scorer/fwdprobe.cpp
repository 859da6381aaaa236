// Forward-only layer selector: rates selected layers from forward passes
// alone. A forward hook per layer keeps the layer's first input, its output
// and its attention weights; per batch three metrics on these captures
// (input/output cosine, attention entropy, noise sensitivity) are weighted
// into one value per layer, and the mean over the batches is the layer's
// "sensitivity".
//
// Two ways to the same numbers. Captures that are plain contiguous host
// tensors of float32 or float64 are read directly: the hook forms the cosine
// sums while the layer's output is still in cache, and the noise metric
// takes its two means in one pass over the output and the drawn noise. The
// noise itself always comes from torch.randn_like, so the draws and the
// generator's state are those of the tensor library. Every other capture
// (another device or element type, a tensor subclass, a strided view) goes
// through torch's operations. The two ways agree up to float rounding.
#include "zf/kernel/cpu.hpp"
#include "zf/kernel/host_tensor.hpp"
#include "zf/runtime/pycall.hpp"
#include "zf/runtime/gil.hpp"
#include "train/layer_scorer/scorer_frame.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <immintrin.h>
#include <optional>
#include <type_traits>
#include <unordered_map>

namespace py = pybind11;
using namespace zf;

namespace {

// f(positional..., dim=dim)
template <typename... A> py::object call_dim(py::handle f, long dim, A &&...args) {
    py::object d = steal(PyLong_FromLong(dim));
    PyObject *argv[] = {nullptr, py::handle(args).ptr()..., d.ptr()};
    return steal(PyObject_Vectorcall(f.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     name_tuple<"dim">()));
}

// tensor.mean().item()
py::object mean_value(py::handle tensor) {
    return call_method(call_method(tensor, ZF_NAME("mean")), ZF_NAME("item"));
}

// 1.0 - x, with the host's number rules
py::object one_minus(py::handle x) { return steal(PyNumber_Subtract(py::float_(1.0).ptr(), x.ptr())); }

// x > 0, with the host's comparison rules
bool positive(py::handle x) { return compare(x, py::int_(0), Py_GT); }

// mapping[key] += delta
void add_to(py::handle mapping, py::handle key, py::handle delta) {
    py::object sum = steal(PyNumber_InPlaceAdd(item(mapping, key).ptr(), delta.ptr()));
    set_item(mapping, key, sum);
}

// True for a tensor of exactly torch's own tensor type: its view and
// conversion methods are the library's, with no override in between.
bool plain_tensor(py::handle torch, py::handle obj) {
    return reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) == get_attr(torch, ZF_NAME("Tensor")).ptr();
}

// ---------------------------------------------------------------------------
// Host kernels: a portable form, and an AVX2 form picked when the processor
// has it. Sums run in double precision. The noise step `output + draw * std`
// is rounded after the product and after the sum, as the tensor library's two
// element-wise operations do; its AVX2 form is therefore built without fused
// multiply-add, which the compiler would otherwise be free to contract into.

constexpr double kCosineEps = 1e-8; // torch's default for cosine_similarity

// Cosine similarity of two rows from their three sums, each norm clamped
// below at the library's epsilon (std::max keeps a NaN norm, as the
// library's clamp does).
inline double row_cosine(double ab, double aa, double bb) {
    return ab / (std::max(std::sqrt(aa), kCosineEps) * std::max(std::sqrt(bb), kCosineEps));
}

// Adds the products of a[j] and b[j] for j in [from, k) to the three sums.
template <typename T>
inline void add_row_sums(const T *a, const T *b, int64_t from, int64_t k, double &ab, double &aa,
                         double &bb) {
    for (int64_t j = from; j < k; ++j) {
        const double u = a[j], v = b[j];
        ab += u * v;
        aa += u * u;
        bb += v * v;
    }
}

// Mean over `rows` of the cosine similarity of the first `k` values of each
// row of x (rows of `xw` values) and of y (rows of `yw` values).
template <typename T>
double mean_cosine_portable(const T *x, int64_t xw, const T *y, int64_t yw, int64_t rows,
                            int64_t k) {
    double total = 0.0;
    for (int64_t r = 0; r < rows; ++r) {
        double ab = 0.0, aa = 0.0, bb = 0.0;
        add_row_sums(x + r * xw, y + r * yw, 0, k, ab, aa, bb);
        total += row_cosine(ab, aa, bb);
    }
    return total / static_cast<double>(rows);
}

// The sums of |(o + d * s) - o| and of |o| over n elements.
template <typename T>
void noise_sums_portable(const T *o, const T *d, int64_t n, T s, double &diff_sum,
                         double &abs_sum) {
    double df = 0.0, ab = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const T noise = d[i] * s;
        const T noisy = o[i] + noise;
        df += std::fabs(static_cast<double>(noisy - o[i]));
        ab += std::fabs(static_cast<double>(o[i]));
    }
    diff_sum = df;
    abs_sum = ab;
}

[[gnu::target("avx2")]] inline double lane_sum(__m256d v) {
    __m128d h = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
}

// Four elements of either type, widened to double.
[[gnu::target("avx2")]] inline __m256d wide4(const float *p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
[[gnu::target("avx2")]] inline __m256d wide4(const double *p) { return _mm256_loadu_pd(p); }

template <typename T>
[[gnu::target("avx2,fma")]] double mean_cosine_avx2(const T *x, int64_t xw, const T *y, int64_t yw,
                                                    int64_t rows, int64_t k) {
    double total = 0.0;
    for (int64_t r = 0; r < rows; ++r) {
        const T *a = x + r * xw, *b = y + r * yw;
        __m256d ab0 = _mm256_setzero_pd(), ab1 = ab0, aa0 = ab0, aa1 = ab0, bb0 = ab0, bb1 = ab0;
        int64_t j = 0;
        for (; j + 8 <= k; j += 8) {
            const __m256d a0 = wide4(a + j), a1 = wide4(a + j + 4);
            const __m256d b0 = wide4(b + j), b1 = wide4(b + j + 4);
            ab0 = _mm256_fmadd_pd(a0, b0, ab0);
            ab1 = _mm256_fmadd_pd(a1, b1, ab1);
            aa0 = _mm256_fmadd_pd(a0, a0, aa0);
            aa1 = _mm256_fmadd_pd(a1, a1, aa1);
            bb0 = _mm256_fmadd_pd(b0, b0, bb0);
            bb1 = _mm256_fmadd_pd(b1, b1, bb1);
        }
        double ab = lane_sum(_mm256_add_pd(ab0, ab1)), aa = lane_sum(_mm256_add_pd(aa0, aa1)),
               bb = lane_sum(_mm256_add_pd(bb0, bb1));
        add_row_sums(a, b, j, k, ab, aa, bb);
        total += row_cosine(ab, aa, bb);
    }
    return total / static_cast<double>(rows);
}

// The vector part's sums plus those of the elements [i, n) that it left.
template <typename T>
[[gnu::target("avx2")]] void finish_noise_sums(const T *o, const T *d, int64_t i, int64_t n, T s,
                                               __m256d diff_lanes, __m256d abs_lanes,
                                               double &diff_sum, double &abs_sum) {
    double tail_df, tail_ab;
    noise_sums_portable(o + i, d + i, n - i, s, tail_df, tail_ab);
    diff_sum = lane_sum(diff_lanes) + tail_df;
    abs_sum = lane_sum(abs_lanes) + tail_ab;
}

[[gnu::target("avx2")]] void noise_sums_avx2(const float *o, const float *d, int64_t n, float s,
                                             double &diff_sum, double &abs_sum) {
    const __m256 scale = _mm256_set1_ps(s);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256d df0 = _mm256_setzero_pd(), df1 = df0, ab0 = df0, ab1 = df0;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 ov = _mm256_loadu_ps(o + i);
        const __m256 noisy = _mm256_add_ps(ov, _mm256_mul_ps(_mm256_loadu_ps(d + i), scale));
        const __m256 dd = _mm256_and_ps(_mm256_sub_ps(noisy, ov), magnitude);
        const __m256 ao = _mm256_and_ps(ov, magnitude);
        df0 = _mm256_add_pd(df0, _mm256_cvtps_pd(_mm256_castps256_ps128(dd)));
        df1 = _mm256_add_pd(df1, _mm256_cvtps_pd(_mm256_extractf128_ps(dd, 1)));
        ab0 = _mm256_add_pd(ab0, _mm256_cvtps_pd(_mm256_castps256_ps128(ao)));
        ab1 = _mm256_add_pd(ab1, _mm256_cvtps_pd(_mm256_extractf128_ps(ao, 1)));
    }
    finish_noise_sums(o, d, i, n, s, _mm256_add_pd(df0, df1), _mm256_add_pd(ab0, ab1), diff_sum,
                      abs_sum);
}

[[gnu::target("avx2")]] void noise_sums_avx2(const double *o, const double *d, int64_t n, double s,
                                             double &diff_sum, double &abs_sum) {
    const __m256d scale = _mm256_set1_pd(s);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    __m256d df0 = _mm256_setzero_pd(), df1 = df0, ab0 = df0, ab1 = df0;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256d o0 = _mm256_loadu_pd(o + i), o1 = _mm256_loadu_pd(o + i + 4);
        const __m256d y0 = _mm256_add_pd(o0, _mm256_mul_pd(_mm256_loadu_pd(d + i), scale));
        const __m256d y1 = _mm256_add_pd(o1, _mm256_mul_pd(_mm256_loadu_pd(d + i + 4), scale));
        df0 = _mm256_add_pd(df0, _mm256_and_pd(_mm256_sub_pd(y0, o0), magnitude));
        df1 = _mm256_add_pd(df1, _mm256_and_pd(_mm256_sub_pd(y1, o1), magnitude));
        ab0 = _mm256_add_pd(ab0, _mm256_and_pd(o0, magnitude));
        ab1 = _mm256_add_pd(ab1, _mm256_and_pd(o1, magnitude));
    }
    finish_noise_sums(o, d, i, n, s, _mm256_add_pd(df0, df1), _mm256_add_pd(ab0, ab1), diff_sum,
                      abs_sum);
}

template <typename T>
double mean_cosine(const T *x, int64_t xw, const T *y, int64_t yw, int64_t rows, int64_t k) {
    return cpu::avx2_fma() ? mean_cosine_avx2(x, xw, y, yw, rows, k)
                       : mean_cosine_portable(x, xw, y, yw, rows, k);
}

template <typename T>
void noise_sums(const T *o, const T *d, int64_t n, T s, double &diff_sum, double &abs_sum) {
    if (cpu::avx2_fma())
        noise_sums_avx2(o, d, n, s, diff_sum, abs_sum);
    else
        noise_sums_portable(o, d, n, s, diff_sum, abs_sum);
}

// A mean as the library hands it out through item(): rounded to the
// tensor's element type first.
double as_elem(HostElem e, double v) { return e == HostElem::F32 ? static_cast<float>(v) : v; }

bool float_host(const std::optional<HostTensor> &v) {
    return v && (v->elem == HostElem::F32 || v->elem == HostElem::F64);
}

// The cosine metric of two host captures: 1 - mean cosine similarity of
// their rows flattened from dimension 1 and cut to the narrower width. None
// where the tensor library must decide (other types, fewer than two
// dimensions, rows that would broadcast, an empty side).
std::optional<double> host_cosine(const std::optional<HostTensor> &in,
                                  const std::optional<HostTensor> &out) {
    if (!float_host(in) || !float_host(out) || in->elem != out->elem || in->shape.size() < 2 ||
        out->shape.size() < 2 || in->rows() != out->rows() || in->rows() < 1)
        return std::nullopt;
    const int64_t xw = in->row_width(), yw = out->row_width(), k = std::min(xw, yw);
    if (k < 1) return std::nullopt;
    const int64_t rows = in->rows();
    double mean = in->elem == HostElem::F32
                      ? mean_cosine(static_cast<const float *>(in->data), xw,
                                    static_cast<const float *>(out->data), yw, rows, k)
                      : mean_cosine(static_cast<const double *>(in->data), xw,
                                    static_cast<const double *>(out->data), yw, rows, k);
    return 1.0 - as_elem(in->elem, mean);
}

// ---------------------------------------------------------------------------
// Cosine values formed in the hook, while the layer's output is in cache.
// Keyed by the output capture; a value is used only while the capture entry
// still holds the very two tensors it was formed from, unchanged: same
// objects (weak references, so a record keeps nothing alive), same version
// counters (every in-place write bumps them, also one through the layer's
// own output, which a detached capture shares), same memory and shape.

struct CosineRecord {
    py::object in_ref, out_ref;
    long long in_version, out_version;
    void *in_data, *out_data;
    std::vector<int64_t> in_shape, out_shape;
    double value;
};

struct CosineRecords {
    std::unordered_map<PyObject *, CosineRecord> by_output;
    size_t sweep_at = 64;
};

CosineRecords &records() {
    // never destroyed: its references must not be released after the interpreter
    static CosineRecords *r = new CosineRecords();
    return *r;
}

// The version counter of a tensor; none when it has none (inference tensors).
std::optional<long long> version_of(py::handle t) {
    PyObject *v = PyObject_GetAttr(t.ptr(), ZF_NAME("_version"));
    long long r = v ? PyLong_AsLongLong(v) : -1;
    Py_XDECREF(v);
    if (r == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    return r;
}

py::object weak_ref(py::handle t) {
    PyObject *r = PyWeakref_NewRef(t.ptr(), nullptr);
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(r);
}

bool refers_to(const py::object &ref, py::handle t) { return PyWeakref_GetObject(ref.ptr()) == t.ptr(); }

void forget_dead_records(CosineRecords &rs) {
    for (auto it = rs.by_output.begin(); it != rs.by_output.end();) {
        if (PyWeakref_GetObject(it->second.out_ref.ptr()) == Py_None)
            it = rs.by_output.erase(it);
        else
            ++it;
    }
    rs.sweep_at = std::max<size_t>(64, 2 * rs.by_output.size());
}

void remember_cosine(py::handle torch, py::handle in_cap, py::handle out_cap) {
    std::optional<HostTensor> in = host_tensor(torch, in_cap);
    if (!float_host(in)) return;
    std::optional<HostTensor> out = host_tensor(torch, out_cap);
    std::optional<double> value = host_cosine(in, out);
    if (!value) return;
    std::optional<long long> in_version = version_of(in_cap), out_version = version_of(out_cap);
    if (!in_version || !out_version) return;
    py::object in_ref = weak_ref(in_cap), out_ref = weak_ref(out_cap);
    if (!in_ref || !out_ref) return;
    CosineRecords &rs = records();
    if (rs.by_output.size() >= rs.sweep_at) forget_dead_records(rs);
    rs.by_output[out_cap.ptr()] = {std::move(in_ref), std::move(out_ref), *in_version, *out_version,
                                   in->data,          out->data,          std::move(in->shape),
                                   std::move(out->shape), *value};
}

// True when `t` still is a plain tensor with this version, memory and shape.
bool unchanged(py::handle torch, py::handle t, long long version, void *data,
               const std::vector<int64_t> &shape) {
    if (version_of(t) != version || !plain_tensor(torch, t)) return false;
    void *now = PyLong_AsVoidPtr(call_method(t, ZF_NAME("data_ptr")).ptr());
    if (!now && PyErr_Occurred()) throw py::error_already_set();
    if (now != data) return false;
    py::object dims = get_attr(t, ZF_NAME("shape"));
    if (!PyTuple_Check(dims.ptr()) ||
        PyTuple_GET_SIZE(dims.ptr()) != static_cast<Py_ssize_t>(shape.size()))
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        long long d = PyLong_AsLongLong(PyTuple_GET_ITEM(dims.ptr(), static_cast<Py_ssize_t>(i)));
        if (d == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (d != shape[i]) return false;
    }
    return true;
}

std::optional<double> remembered_cosine(py::handle torch, py::handle in_cap, py::handle out_cap) {
    CosineRecords &rs = records();
    auto it = rs.by_output.find(out_cap.ptr());
    if (it == rs.by_output.end()) return std::nullopt;
    // a copy: the checks below may run Python code (a torch function mode),
    // which may record other captures meanwhile
    const CosineRecord r = it->second;
    if (!refers_to(r.out_ref, out_cap) || !refers_to(r.in_ref, in_cap) ||
        !unchanged(torch, in_cap, r.in_version, r.in_data, r.in_shape) ||
        !unchanged(torch, out_cap, r.out_version, r.out_data, r.out_shape))
        return std::nullopt;
    return r.value;
}

// ---------------------------------------------------------------------------
// The capture hook.

// tensor.detach().to(dtype). `to` hands back the tensor itself when it has
// that type already, so the call is skipped then.
py::object capture(py::handle torch, py::handle tensor, py::handle dtype) {
    py::object detached = call_method(tensor, ZF_NAME("detach"));
    if (plain_tensor(torch, detached) && get_attr(detached, ZF_NAME("dtype")).ptr() == dtype.ptr())
        return detached;
    return call_method(detached, ZF_NAME("to"), dtype);
}

py::object forward_hook(Call &c) {
    auto [selector, layer_name] = frame::hook_binding(c);
    py::handle out = c[2];
    py::object torch = c.lookup("torch");

    py::object first_input = steal(PySequence_GetItem(c[1].ptr(), 0));
    py::object in_capture = capture(torch, first_input, get_attr(selector, ZF_NAME("accum_dtype")));
    py::object tensor_type = get_attr(torch, ZF_NAME("Tensor"));
    py::object out_tensor = is_instance(out, tensor_type)
                                ? py::reinterpret_borrow<py::object>(out)
                                : steal(PyObject_GetItem(out.ptr(), py::int_(0).ptr()));
    py::object out_capture = capture(torch, out_tensor, get_attr(selector, ZF_NAME("accum_dtype")));

    py::dict entry;
    entry[ZF_NAME("input")] = in_capture;
    entry[ZF_NAME("output")] = out_capture;
    set_item(get_attr(selector, ZF_NAME("layer_activations")), layer_name, entry);

    py::object attention = py::none();
    if (PyTuple_Check(out.ptr()) || PyList_Check(out.ptr())) {
        Py_ssize_t len = PyObject_Length(out.ptr());
        if (len < 0) throw py::error_already_set();
        if (len > 1) attention = steal(PySequence_GetItem(out.ptr(), 1));
    }
    set_item(get_attr(selector, ZF_NAME("layer_attentions")), layer_name, attention);

    remember_cosine(torch, in_capture, out_capture);
    return py::none();
}

// ---------------------------------------------------------------------------
// The metrics.

// tensor.flatten(1), which is the tensor itself for a plain 2-D tensor.
py::object rows_of(py::handle torch, py::handle tensor) {
    if (plain_tensor(torch, tensor)) {
        py::object ndim = get_attr(tensor, ZF_NAME("ndim"));
        if (PyLong_CheckExact(ndim.ptr()) && PyLong_AsLong(ndim.ptr()) == 2)
            return py::reinterpret_borrow<py::object>(tensor);
    }
    return call_method(tensor, ZF_NAME("flatten"), py::int_(1));
}

// 1 - F.cosine_similarity(inp[:, :k], out[:, :k], dim=1).mean().item() on the
// captures flattened from dimension 1, k the narrower row width.
py::object torch_cosine(Call &c, py::handle torch, py::handle in_capture, py::handle out_capture) {
    py::object inp = rows_of(torch, in_capture);
    py::object out = rows_of(torch, out_capture);
    py::object one = py::int_(1);
    py::object in_width = call_method(inp, ZF_NAME("size"), one);
    py::object out_width = call_method(out, ZF_NAME("size"), one);
    // min(): the first of two equal values
    const bool smaller = compare(out_width, in_width, Py_LT);
    py::object min_features = smaller ? out_width : in_width;
    // keep the first min_features columns; a plain tensor of that width
    // already is its own cut
    py::object cut = py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                    py::slice(py::none(), min_features, py::none()));
    auto cut_columns = [&](py::object &t, bool full_width) {
        if (!full_width || !plain_tensor(torch, t)) t = item(t, cut.ptr());
    };
    cut_columns(inp, !smaller);
    cut_columns(out, smaller || out_width.equal(in_width));
    py::object cos_sim = call_dim(get_attr(c.lookup("F"), ZF_NAME("cosine_similarity")), 1, inp, out);
    return one_minus(mean_value(cos_sim));
}

py::object cosine_metric(Call &c) {
    py::object data = get_or(get_attr(c[0], ZF_NAME("layer_activations")), c[1]);
    if (data.is_none()) return py::float_(0.0);
    py::object in_capture = item(data, ZF_NAME("input"));
    py::object out_capture = item(data, ZF_NAME("output"));
    py::object torch = c.lookup("torch");
    if (std::optional<double> v = remembered_cosine(torch, in_capture, out_capture))
        return py::float_(*v);
    std::optional<HostTensor> in = host_tensor(torch, in_capture);
    if (std::optional<double> v = host_cosine(in, in ? host_tensor(torch, out_capture) : std::nullopt))
        return py::float_(*v);
    return torch_cosine(c, torch, in_capture, out_capture);
}

py::object attention_entropy(Call &c) {
    py::handle self = c[0];
    py::object attn = get_or(get_attr(self, ZF_NAME("layer_attentions")), c[1]);
    if (attn.is_none()) return py::float_(0.0);
    attn = call_method(attn, ZF_NAME("float"));
    py::object torch = c.lookup("torch");
    py::object eps = py::float_(1e-9);
    py::object shifted = steal(PyNumber_Add(attn.ptr(), eps.ptr()));
    py::object logp = call(get_attr(torch, ZF_NAME("log")), shifted);
    py::object weighted = steal(PyNumber_Multiply(attn.ptr(), logp.ptr()));
    py::object summed = call_dim(get_attr(torch, ZF_NAME("sum")), -1, weighted);
    py::object entropy = steal(PyNumber_Negative(summed.ptr()));
    py::object mean_entropy = mean_value(entropy);
    py::object seq_len = call_method(attn, ZF_NAME("size"), py::int_(-1));
    py::object max_entropy = call(get_attr(c.lookup("math"), ZF_NAME("log")), seq_len);
    py::object normalized = positive(max_entropy)
                                ? steal(PyNumber_TrueDivide(mean_entropy.ptr(), max_entropy.ptr()))
                                : mean_entropy;
    return one_minus(normalized);
}

// The noise scale as the element type's scalar, when it is a plain float or
// int that the type holds; the library's scalar rules decide anything else.
template <typename T> std::optional<T> noise_scale(py::handle std_value) {
    if (PyFloat_CheckExact(std_value.ptr())) {
        const double s = PyFloat_AS_DOUBLE(std_value.ptr());
        if (std::is_same_v<T, float> && std::isfinite(s) && std::fabs(s) > FLT_MAX)
            return std::nullopt;
        return static_cast<T>(s);
    }
    if (PyLong_CheckExact(std_value.ptr())) {
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(std_value.ptr(), &overflow);
        if (overflow || (i == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return std::nullopt;
        }
        return static_cast<T>(i); // one rounding, straight from the integer
    }
    return std::nullopt;
}

// mean|(output + draw * std) - output| / (mean|output| + 1e-6) in one pass,
// for an output and a draw that are host tensors of one shape and type.
std::optional<double> host_noise(py::handle torch, py::handle output, py::handle draw,
                                 py::handle std_value) {
    std::optional<HostTensor> o = host_tensor(torch, output);
    if (!float_host(o) || o->numel < 1) return std::nullopt;
    std::optional<HostTensor> d = host_tensor(torch, draw);
    if (!d || d->elem != o->elem || d->shape != o->shape) return std::nullopt;
    double diff_sum = 0.0, abs_sum = 0.0;
    if (o->elem == HostElem::F32) {
        std::optional<float> s = noise_scale<float>(std_value);
        if (!s) return std::nullopt;
        noise_sums(static_cast<const float *>(o->data), static_cast<const float *>(d->data), o->numel,
                   *s, diff_sum, abs_sum);
    } else {
        std::optional<double> s = noise_scale<double>(std_value);
        if (!s) return std::nullopt;
        noise_sums(static_cast<const double *>(o->data), static_cast<const double *>(d->data),
                   o->numel, *s, diff_sum, abs_sum);
    }
    const double count = static_cast<double>(o->numel);
    const double diff = as_elem(o->elem, diff_sum / count);
    const double norm = as_elem(o->elem, abs_sum / count) + 1e-6;
    return diff / norm;
}

py::object noise_sensitivity(Call &c) {
    py::handle self = c[0];
    py::object data = get_or(get_attr(self, ZF_NAME("layer_activations")), c[1]);
    if (data.is_none()) return py::float_(0.0);
    py::object output = item(data, ZF_NAME("output"));
    py::object torch = c.lookup("torch");
    py::object draw = call(get_attr(torch, ZF_NAME("randn_like")), output);
    py::object std_value = get_attr(self, ZF_NAME("noise_std"));
    if (std::optional<double> v = host_noise(torch, output, draw, std_value)) return py::float_(*v);

    py::object noise = steal(PyNumber_Multiply(draw.ptr(), std_value.ptr()));
    py::object noisy = steal(PyNumber_Add(output.ptr(), noise.ptr()));
    py::object delta = steal(PyNumber_Subtract(noisy.ptr(), output.ptr()));
    py::object diff = mean_value(call_method(delta, ZF_NAME("abs")));
    py::object scale = mean_value(call_method(output, ZF_NAME("abs")));
    py::object norm = steal(PyNumber_Add(scale.ptr(), py::float_(1e-6).ptr()));
    return steal(PyNumber_TrueDivide(diff.ptr(), norm.ptr()));
}

// ---------------------------------------------------------------------------
// Per-batch step and scores.

// self.<weight> * value
py::object weighted(py::handle self, PyObject *weight, py::handle value) {
    return steal(PyNumber_Multiply(get_attr(self, weight).ptr(), value.ptr()));
}

py::object process_batch(Call &c) {
    py::handle self = c[0];
    py::handle batch = c[1];
    call_method(get_attr(self, ZF_NAME("layer_activations")), ZF_NAME("clear"));
    call_method(get_attr(self, ZF_NAME("layer_attentions")), ZF_NAME("clear"));
    frame::move_batch(c, batch, c[2]);

    py::object scope = steal(PyObject_CallNoArgs(get_attr(c.lookup("torch"), ZF_NAME("no_grad")).ptr()));
    with_context(scope, [&](py::handle) { frame::call_batch(get_attr(self, ZF_NAME("model")), batch); });

    py::object layers = get_attr(self, ZF_NAME("selected_layers"));
    for (py::handle layer : layers) {
        py::object cosine = call_method(self, ZF_NAME("compute_cosine_metric"), layer);
        py::object attn = call_method(self, ZF_NAME("compute_attention_entropy"), layer);
        py::object noise = call_method(self, ZF_NAME("compute_noise_sensitivity"), layer);
        py::object combined = weighted(self, ZF_NAME("alpha"), cosine);
        combined = steal(PyNumber_Add(combined.ptr(), weighted(self, ZF_NAME("beta"), attn).ptr()));
        combined = steal(PyNumber_Add(combined.ptr(), weighted(self, ZF_NAME("gamma"), noise).ptr()));
        add_to(get_attr(self, ZF_NAME("metric_accum")), layer, combined);
        add_to(get_attr(self, ZF_NAME("metric_counts")), layer, py::int_(1));
    }
    return py::none();
}

py::object compute_scores(Call &c) {
    // a daemon thread may be here when the interpreter exits
    return gated([&]() -> py::object {
        py::handle self = c[0];
        py::dict scores;
        py::object layers = get_attr(self, ZF_NAME("selected_layers"));
        for (py::handle layer : layers) {
            py::object count = item(get_attr(self, ZF_NAME("metric_counts")), layer);
            py::object avg = py::float_(0.0);
            if (positive(count)) {
                py::object total = item(get_attr(self, ZF_NAME("metric_accum")), layer);
                avg = steal(PyNumber_TrueDivide(total.ptr(), count.ptr()));
            }
            py::dict record;
            record["sensitivity"] = avg;
            scores[layer] = record;
        }
        return scores;
    });
}

// A dictionary mapping each path to `value`, in list order.
py::dict zeros_by_path(py::handle layers, py::handle value) {
    py::dict d;
    for (py::handle layer : layers) d[layer] = value;
    return d;
}

py::object init(Call &c) {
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
}

py::object register_hook(Call &c) {
    frame::register_layer_hook(
        c,
        {.name = "hook",
         .args = {arg("module").ann("nn.Module"),
                  arg("inp").k(Kind::Tuple).ann("Tuple[torch.Tensor, ...]"), arg("out").ann("Any")},
         .doc = "Keep the layer's first input, its output and its attention weights.",
         .qualname = "ForwardOnlyLayerSelector._register_hook.<locals>.hook"},
        forward_hook, "register_forward_hook");
    return py::none();
}

FnSpec layer_metric(const char *name, const char *doc) {
    return {.name = name,
            .args = {arg("self"), arg("layer_name").k(Kind::Str)},
            .returns = "float",
            .doc = doc};
}

void define_selector(Module &m) {
    ClassDef cls(m, "ForwardOnlyLayerSelector", py::tuple(),
                 "Rates selected layers by forward-only probes of their inputs, outputs and "
                 "attention weights.");

    cls.method({.name = "__init__",
                .args = frame::scorer_init_args(m.get("torch")),
                .doc = "Create a selector on the given layer paths of a model."},
               init);
    // The frame's operations are put in place below; reserving their slots
    // here keeps the class's methods in definition order.
    cls.attr("_get_module", py::none());
    cls.method({.name = "_register_hook",
                .args = {arg("self"), arg("module").ann("nn.Module"),
                         arg("layer_name").k(Kind::Str)},
                .doc = "Register the capture hook on one layer and keep its handle."},
               register_hook);
    cls.attr("register_hooks", py::none());
    cls.attr("remove_hooks", py::none());
    cls.method(layer_metric("compute_cosine_metric",
                            "1 minus the mean cosine similarity of the layer's flattened input and "
                            "output rows."),
               cosine_metric);
    cls.method(layer_metric("compute_attention_entropy",
                            "1 minus the normalised mean entropy of the layer's attention weights."),
               attention_entropy);
    cls.method(layer_metric("compute_noise_sensitivity",
                            "Relative change of the layer's output under small Gaussian noise."),
               noise_sensitivity);
    cls.method({.name = "process_batch",
                .args = {arg("self"), arg("batch"), arg("device").ann("torch.device")},
                .doc = "Run one batch forward without gradients and add each layer's combined "
                       "metric."},
               process_batch);
    cls.attr("process_data", py::none());
    cls.method({.name = "compute_scores",
                .args = {arg("self")},
                .returns = "Dict[str, Dict[str, float]]",
                .doc = "The mean combined metric of every selected layer, under \"sensitivity\"."},
               compute_scores);

    frame::Slots slots;
    slots.register_one = "_register_hook";
    slots.progress_description = "[cyan]Computing layer importance metrics...";
    slots.step = [](Call &, py::handle self, py::handle batch, py::handle device) {
        call_method(self, ZF_NAME("process_batch"), batch, device);
    };
    frame::add_methods(cls, std::move(slots));
    m.set("LayerOutputSensitivity", cls.finish());
}

// Run as a program: the self-test on a two-layer toy model.
void self_test(Module &m) {
    py::dict kwargs;
    kwargs["batch_size"] = 4;
    kwargs["accum_dtype"] = m.get("torch").attr("float32");
    frame::run_self_test(m, "LayerOutputSensitivity", "scorer", kwargs);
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

    if (m.is_main()) self_test(m);
}
