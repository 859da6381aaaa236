// Output-sensitivity layer scorer: a full backward hook on every selected
// layer adds up the squares of the gradient elements that reach the layer's
// output; a layer's score is the mean squared output-gradient element.
#include "zf/kernel/cpu.hpp"
#include "zf/kernel/float16.hpp"
#include "zf/runtime/gil.hpp"
#include "zf/kernel/host_tensor.hpp"
#include "zf/kernel/parallel.hpp"
#include "zf/runtime/pycall.hpp"
#include "train/layer_scorer/scorer_frame.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace py = pybind11;
using namespace zf;

namespace {

// Serialises the creation and update of gradient statistics entries. Backward
// hooks may run on autograd worker threads, and the tensor calls inside the
// update release the GIL, so the GIL alone does not make it atomic. Recursive:
// Python code run while it is held (a finalizer, a mapping's own methods) may
// record on the same thread without deadlocking.
std::recursive_mutex stats_mutex;

// Holds stats_mutex; waits for it without holding the GIL, so that the thread
// that owns the mutex can take the GIL back and finish.
class StatsLock {
  public:
    StatsLock() {
        if (!stats_mutex.try_lock()) without_gil([] { stats_mutex.lock(); });
    }
    ~StatsLock() { stats_mutex.unlock(); }
    StatsLock(const StatsLock &) = delete;
    StatsLock &operator=(const StatsLock &) = delete;
};

// The element type the statistics are formed and kept in. Floating-point
// types narrower than 32 bits are widened to float32: in half precision most
// squared output gradients underflow to 0 or overflow to inf, and the scores
// stop ranking the layers. float32, float64 and other types are used as given.
py::object stats_dtype(py::handle torch, py::handle requested) {
    if (is_instance(requested, get_attr(torch, ZF_NAME("dtype"))) &&
        truthy(get_attr(requested, ZF_NAME("is_floating_point"))) &&
        compare(get_attr(requested, ZF_NAME("itemsize")), py::int_(4), Py_LT)) {
        return get_attr(torch, ZF_NAME("float32"));
    }
    return py::reinterpret_borrow<py::object>(requested);
}

// ---- square sums of contiguous host gradients, straight from the buffer ----
//
// Written for the compiler's vectoriser: 32 independent lanes. Each element
// is converted to the statistics type and squared in it, as `to(dtype).pow(2)`
// does; the squares are summed in double and rounded once to the statistics
// type.

using Elem = HostElem;

// Half-precision values widened to float, eight at a time by the F16C
// conversion instruction (which nearly every x86-64 processor since 2012
// has); the caller checks that this one has it.
[[gnu::target("avx,f16c")]] void widen_halves_f16c(const uint16_t *x, size_t n, float *out) {
    size_t k = 0;
    for (; k + 8 <= n; k += 8)
        _mm256_storeu_ps(out + k, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x + k))));
    for (; k < n; ++k) out[k] = half_to_float(x[k]);
}


template <Elem E> struct Element;
template <> struct Element<Elem::F32> { using type = float; };
template <> struct Element<Elem::F64> { using type = double; };
template <> struct Element<Elem::F16> { using type = uint16_t; };
template <> struct Element<Elem::BF16> { using type = uint16_t; };

// Adds the squares of x[0, n) to the 32 lanes of `acc`, each element
// converted to `Stat` and squared in it.
template <typename Stat, typename T>
[[gnu::always_inline]] inline void add_squares(const T *x, size_t n, double *acc) {
    constexpr size_t lanes = 32;
    size_t i = 0;
    for (; i + lanes <= n; i += lanes)
        for (size_t k = 0; k < lanes; ++k) {
            const Stat v = static_cast<Stat>(x[i + k]);
            acc[k] += static_cast<double>(v * v);
        }
    for (size_t k = 0; i < n; ++i, ++k) {
        const Stat v = static_cast<Stat>(x[i]);
        acc[k] += static_cast<double>(v * v);
    }
}

template <Elem E, bool Wide>
[[gnu::always_inline]] inline double square_sum_range_body(const void *data, size_t begin,
                                                           size_t end) {
    using Stat = std::conditional_t<Wide, double, float>;
    const auto *x = static_cast<const typename Element<E>::type *>(data) + begin;
    const size_t n = end - begin;
    double acc[32] = {};
    if constexpr (E == Elem::F32 || E == Elem::F64) {
        add_squares<Stat>(x, n, acc);
    } else {
        // 16-bit elements are widened to float a block at a time (exactly),
        // then summed as float elements are
        constexpr size_t block = 512;
        float wide[block];
        for (size_t i = 0; i < n; i += block) {
            const size_t m = std::min(block, n - i);
            if constexpr (E == Elem::BF16) {
                for (size_t k = 0; k < m; ++k) wide[k] = bfloat16_to_float(x[i + k]);
            } else if (cpu::f16c()) {
                widen_halves_f16c(x + i, m, wide);
            } else {
                for (size_t k = 0; k < m; ++k) wide[k] = half_to_float(x[i + k]);
            }
            add_squares<Stat>(wide, m, acc);
        }
    }
    for (size_t width = 16; width; width /= 2)
        for (size_t k = 0; k < width; ++k) acc[k] += acc[k + width];
    return acc[0];
}

#define ZF_VECTOR_CLONES gnu::target_clones("avx512f", "avx2", "default")
#define ZF_SQUARE_SUM_CLONE(E, W)                                                                  \
    [[ZF_VECTOR_CLONES]] double square_sum_range_##E##_##W(const void *p, size_t b, size_t e) {    \
        return square_sum_range_body<Elem::E, W>(p, b, e);                                          \
    }
ZF_SQUARE_SUM_CLONE(F32, false)
ZF_SQUARE_SUM_CLONE(F32, true)
ZF_SQUARE_SUM_CLONE(F64, false)
ZF_SQUARE_SUM_CLONE(F64, true)
ZF_SQUARE_SUM_CLONE(F16, false)
ZF_SQUARE_SUM_CLONE(F16, true)
ZF_SQUARE_SUM_CLONE(BF16, false)
ZF_SQUARE_SUM_CLONE(BF16, true)
#undef ZF_SQUARE_SUM_CLONE

using RangeSum = double (*)(const void *, size_t, size_t);

RangeSum range_sum(Elem e, bool wide) {
    switch (e) {
    case Elem::F32: return wide ? square_sum_range_F32_true : square_sum_range_F32_false;
    case Elem::F64: return wide ? square_sum_range_F64_true : square_sum_range_F64_false;
    case Elem::F16: return wide ? square_sum_range_F16_true : square_sum_range_F16_false;
    default: return wide ? square_sum_range_BF16_true : square_sum_range_BF16_false;
    }
}

// Elements per thread: below this a gradient is summed on the calling thread.
constexpr size_t elements_per_thread = size_t(1) << 21;

double square_sum(Elem e, bool wide, const void *p, size_t n) {
    const RangeSum sum = range_sum(e, wide);
    size_t threads = std::min<size_t>(8, n / elements_per_thread);
    if (threads >= 2) threads = std::min<size_t>(threads, usable_cpus());
    if (threads < 2) return sum(p, 0, n);
    std::vector<double> part(threads, 0.0);
    const size_t chunk = (n + threads - 1) / threads;
    run_parts(static_cast<int64_t>(threads), [&](int64_t t) {
        const size_t k = static_cast<size_t>(t);
        part[k] = sum(p, std::min(n, k * chunk), std::min(n, (k + 1) * chunk));
    });
    double total = 0.0;
    for (double v : part) total += v;
    return total;
}

// Statistics types formed on the host: float32 (narrow) and float64 (wide).
bool host_stats_type(py::handle torch, py::handle dtype, bool &wide) {
    if (dtype.is(get_attr(torch, ZF_NAME("float32")))) wide = false;
    else if (dtype.is(get_attr(torch, ZF_NAME("float64")))) wide = true;
    else return false;
    return true;
}

// Gradients at least this large are summed with the GIL released.
constexpr size_t gil_free_elements = size_t(1) << 18;

// The sum of squares of a plain, contiguous host tensor of a float type,
// formed in the statistics type `dtype` (float32 or float64); false when the
// tensor is anything else (another device, layout, element type or subclass,
// or not contiguous) and the tensor library has to do it.
bool host_square_sum(py::handle torch, py::handle grad, py::handle dtype, double &sum) {
    bool wide;
    if (!host_stats_type(torch, dtype, wide)) return false;
    std::optional<HostTensor> h = host_tensor(torch, grad);
    if (!h) return false;
    const Elem e = h->elem;
    const size_t n = static_cast<size_t>(h->numel);
    const void *data = h->data;
    if (n >= gil_free_elements) {
        sum = without_gil([&] { return square_sum(e, wide, data, n); });
    } else if (n) {
        sum = square_sum(e, wide, data, n);
    }
    if (!wide) sum = static_cast<float>(sum);
    return true;
}

// running += value in place, for a running sum that is a plain 0-dimensional
// host tensor of the statistics type: the one addition in that type that
// add_ makes. False for any other running sum.
bool host_add(py::handle torch, py::handle running, py::handle dtype, double value) {
    bool wide;
    if (!host_stats_type(torch, dtype, wide)) return false;
    std::optional<HostTensor> h = host_tensor(torch, running);
    if (!h || !h->shape.empty() || h->elem != (wide ? Elem::F64 : Elem::F32)) return false;
    void *p = h->data;
    if (wide) {
        *static_cast<double *>(p) += value;
    } else {
        float *f = static_cast<float *>(p);
        *f = *f + static_cast<float>(value);
    }
    return true;
}

// One gradient's square-sum, already of the statistics type: a host number
// or a tensor.
struct SquareSum {
    double host = 0.0;
    py::object tensor; // null for a host number
};

// torch.tensor(value, dtype=dtype)
py::object new_tensor(py::handle torch, py::handle value, py::handle dtype) {
    return call_kw(get_attr(torch, ZF_NAME("tensor")), {value}, {{ZF_NAME("dtype"), dtype}});
}

PyObject *sum_key() { return ZF_NAME("sum_sq_grad"); }
PyObject *count_key() { return ZF_NAME("count"); }

// Adds one gradient's square-sum and element count to the layer's entry,
// creating the entry first when the layer has none.
void record(py::handle torch, py::handle self, py::handle layer, py::handle dtype,
            const SquareSum &sq, py::handle numel) {
    StatsLock lock;
    py::object stats = get_attr(self, ZF_NAME("gradient_stats"));
    if (!contains(stats, layer)) {
        py::dict entry;
        set_item(entry, sum_key(), new_tensor(torch, py::float_(0.0), dtype));
        set_item(entry, count_key(), py::int_(0));
        set_item(stats, layer, entry);
    }
    py::object entry = item(stats, layer);
    py::object sum = item(entry, sum_key());
    if (sq.tensor || !host_add(torch, sum, dtype, sq.host)) {
        py::object addend = sq.tensor ? sq.tensor : new_tensor(torch, py::float_(sq.host), dtype);
        sum = call_method(sum, ZF_NAME("add_"), addend);
    }
    set_item(entry, sum_key(), sum);
    set_item(entry, count_key(), steal(PyNumber_Add(item(entry, count_key()).ptr(), numel.ptr())));
}

// Records one output gradient of the layer.
void record_gradient(py::handle torch, py::handle scorer, py::handle path, py::handle dtype,
                     py::handle grad) {
    SquareSum sq;
    py::object numel;
    if (host_square_sum(torch, grad, dtype, sq.host)) {
        numel = call_method(grad, ZF_NAME("numel"));
    } else {
        // a view where the gradient's layout allows one, a copy otherwise
        py::object flat = call_method(call_method(call_method(grad, ZF_NAME("detach")), ZF_NAME("to"), dtype),
                                      ZF_NAME("reshape"), py::int_(-1));
        py::object total = call_method(call_method(flat, ZF_NAME("pow"), py::int_(2)), ZF_NAME("sum"));
        sq.tensor = call_method(call_method(total, ZF_NAME("cpu")), ZF_NAME("to"), dtype);
        numel = call_method(flat, ZF_NAME("numel"));
    }
    record(torch, scorer, path, dtype, sq, numel);
}

// The backward hook of one layer.
py::object output_hook(Call &c) {
    auto [scorer, path] = frame::hook_binding(c);
    py::handle grad_output = c[2];
    py::object torch = c.lookup("torch");
    auto body = [&](py::handle) {
        py::object dtype = stats_dtype(torch, get_attr(scorer, ZF_NAME("accum_dtype")));
        const Py_ssize_t n = PyTuple_GET_SIZE(grad_output.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::handle grad = PyTuple_GET_ITEM(grad_output.ptr(), i);
            if (!grad.is_none()) record_gradient(torch, scorer, path, dtype, grad);
        }
    };
    // Inside a backward pass gradient recording is normally off already, and
    // entering the no-grad scope would change nothing.
    if (truthy(call_method(torch, ZF_NAME("is_grad_enabled"))))
        with_context(call_method(torch, ZF_NAME("no_grad")), body);
    else
        body(py::none());
    return py::none();
}

// The loss of a model output: its `loss` attribute when it can be read,
// otherwise its element 0.
py::object loss_of(py::handle outputs) {
    PyObject *loss = PyObject_GetAttr(outputs.ptr(), ZF_NAME("loss"));
    if (loss) return py::reinterpret_steal<py::object>(loss);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return item(outputs, py::int_(0));
}

py::object init(Call &c) {
    frame::store_scorer_init(c);
    py::handle self = c[0];
    self.attr("gradient_stats") = py::dict();
    self.attr("hooks") = py::list();
    return py::none();
}

py::object register_one(Call &c) {
    frame::register_layer_hook(
        c,
        {.name = "output_hook",
         .args = {arg("module").ann("nn.Module"),
                  arg("grad_input").k(Kind::Tuple).ann("Tuple[torch.Tensor, ...]"),
                  arg("grad_output").k(Kind::Tuple).ann("Tuple[torch.Tensor, ...]")},
         .doc = "Add the squared output gradients of this layer to its statistics.",
         .qualname = "LayerOutputSensitivity._register_hooks.<locals>.output_hook"},
        output_hook, "register_full_backward_hook");
    return py::none();
}

// The per-batch step: forward with the batch's tensors moved to the device,
// then the loss backward (the hooks record inside it).
void forward_backward(Call &c, py::handle self, py::handle batch, py::handle device) {
    py::object outputs = frame::run_batch(c, get_attr(self, ZF_NAME("model")), batch, device);
    call_method(loss_of(outputs), ZF_NAME("backward"));
}

py::object compute_scores(Call &c) {
    // a daemon thread may be here when the interpreter exits
    return gated([&]() -> py::object {
        py::dict result;
        py::object stats = c[0].attr("gradient_stats");
        for (py::handle kv : stats.attr("items")()) {
            auto [layer, entry] = unpack<2>(kv);
            py::object count = item(entry, count_key());
            py::object mean = py::float_(0.0);
            if (!compare(count, py::int_(0), Py_EQ))
                mean = call_method(steal(PyNumber_TrueDivide(item(entry, sum_key()).ptr(), count.ptr())),
                                   ZF_NAME("item"));
            py::dict record;
            record["sensitivity"] = mean;
            set_item(result, layer, record);
        }
        return result;
    });
}

void add_scorer(Module &m) {
    ClassDef cls(m, "LayerOutputSensitivity", py::tuple(),
                 "Rates each selected layer by the mean squared gradient at its output.");
    cls.method({.name = "__init__",
                .args = frame::scorer_init_args(m.get("torch")),
                .doc = "Keep the model and the layer paths to score; no hook is registered yet."},
               init);
    // Holds the place of _get_module in the class's method order; the frame
    // fills it in below.
    cls.attr("_get_module", py::none());
    cls.method({.name = "_register_hooks",
                .args = {arg("self"), arg("module").ann("nn.Module"), arg("layer_name").k(Kind::Str)},
                .doc = "Register the output-gradient hook of one layer."},
               register_one);
    frame::add_methods(cls, {.register_one = "_register_hooks",
                             .progress_description = "[cyan]Computing output sensitivities...",
                             .step = forward_backward});
    cls.method({.name = "compute_scores",
                .args = {arg("self")},
                .returns = "Dict[str, Dict[str, float]]",
                .doc = "Mean squared output gradient per layer that recorded one, in the order "
                       "of first recording."},
               compute_scores);
    cls.finish();
}

// Run as a program: the self-test on a two-layer toy model.
void self_test(Module &m) {
    py::dict kwargs;
    kwargs["accum_dtype"] = m.get("torch").attr("float16");
    frame::run_self_test(m, "LayerOutputSensitivity", "estimator", kwargs);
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

    if (m.is_main()) self_test(m);
}
