// Output-sensitivity layer scorer: a full backward hook on every selected
// layer adds up the squares of the gradient elements that reach the layer's
// output; a layer's score is the mean squared output-gradient element.
#include "zf/parallel.hpp"
#include "zf/pyops.hpp"
#include "zf/scorer_frame.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <system_error>
#include <thread>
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
    py::object torch = c.lookup("torch");
    int is_dtype = PyObject_IsInstance(requested.ptr(), torch.attr("dtype").ptr());
    if (is_dtype < 0) throw py::error_already_set();
    if (is_dtype && PyObject_IsTrue(requested.attr("is_floating_point").ptr()) == 1 &&
        requested.attr("itemsize").cast<long long>() < 4) {
        return torch.attr("float32");
    }
    return py::reinterpret_borrow<py::object>(requested);
}

// ---- square sums of contiguous host gradients, straight from the buffer ----
//
// Written for the compiler's vectoriser: 32 independent lanes, each element
// converted by branch-free code. Each element is converted to the statistics
// type and squared in it, as `to(dtype).pow(2)` does; the squares are summed
// in double and rounded once to the statistics type.

enum class Elem { F32, F64, F16, BF16 };

// The magnitude of an IEEE half-precision value (the sign is dropped: only
// squares are formed). Normal values are rebiased, infinities and NaNs keep
// an all-ones exponent, subnormals are converted exactly from their integer
// mantissa; the cases are chosen by masks, so that the loop stays branch-free.
[[gnu::always_inline]] inline float half_magnitude(uint16_t h) {
    const uint32_t em = h & 0x7fffu;
    const uint32_t special = 0u - uint32_t(em >= 0x7c00u);
    const uint32_t subnormal = 0u - uint32_t(em < 0x400u);
    const uint32_t rebiased = (em << 13) + 0x38000000u + (special & 0x38000000u);
    const uint32_t exact = std::bit_cast<uint32_t>(static_cast<float>(static_cast<int32_t>(em)) * 0x1p-24f);
    return std::bit_cast<float>((subnormal & exact) | (~subnormal & rebiased));
}

// Half-precision values widened to float, eight at a time by the F16C
// conversion instruction; the caller checks that the processor has it.
[[gnu::target("avx,f16c")]] void widen_halves_f16c(const uint16_t *x, size_t n, float *out) {
    size_t k = 0;
    for (; k + 8 <= n; k += 8)
        _mm256_storeu_ps(out + k, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x + k))));
    for (; k < n; ++k) out[k] = half_magnitude(x[k]);
}

const bool has_f16c = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("f16c") != 0;
}();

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
                for (size_t k = 0; k < m; ++k) wide[k] = std::bit_cast<float>(uint32_t(x[i + k]) << 16);
            } else if (has_f16c) {
                widen_halves_f16c(x + i, m, wide);
            } else {
                for (size_t k = 0; k < m; ++k) wide[k] = half_magnitude(x[i + k]);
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
    const size_t threads = std::min<size_t>({size_t(usable_cpus()), size_t(8), n / elements_per_thread});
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

// A plain strided host tensor (exactly torch.Tensor, on the CPU).
bool plain_host_tensor(py::handle torch, py::handle t) {
    return Py_TYPE(t.ptr()) == reinterpret_cast<PyTypeObject *>(torch.attr("Tensor").ptr()) &&
           truthy(t.attr("is_cpu")) && t.attr("layout").is(torch.attr("strided"));
}

// Statistics types formed on the host: float32 (narrow) and float64 (wide).
bool host_stats_type(py::handle torch, py::handle dtype, bool &wide) {
    if (dtype.is(torch.attr("float32"))) wide = false;
    else if (dtype.is(torch.attr("float64"))) wide = true;
    else return false;
    return true;
}

const void *data_of(py::handle t) {
    const void *data = PyLong_AsVoidPtr(t.attr("data_ptr")().ptr());
    if (!data && PyErr_Occurred()) throw py::error_already_set();
    return data;
}

// Gradients at least this large are summed with the GIL released.
constexpr size_t gil_free_elements = size_t(1) << 18;

// The sum of squares of a plain, contiguous host tensor of a float type,
// formed in the statistics type `dtype` (float32 or float64); false when the
// tensor is anything else (another device, layout, element type or subclass,
// or not contiguous) and the tensor library has to do it.
bool host_square_sum(py::handle torch, py::handle grad, py::handle dtype, double &sum) {
    bool wide;
    if (!host_stats_type(torch, dtype, wide) || !plain_host_tensor(torch, grad)) return false;
    py::object gt = grad.attr("dtype");
    Elem e;
    if (gt.is(torch.attr("float32"))) e = Elem::F32;
    else if (gt.is(torch.attr("float64"))) e = Elem::F64;
    else if (gt.is(torch.attr("float16"))) e = Elem::F16;
    else if (gt.is(torch.attr("bfloat16"))) e = Elem::BF16;
    else return false;
    if (!truthy(grad.attr("is_contiguous")())) return false;
    const size_t n = grad.attr("numel")().cast<size_t>();
    const void *data = data_of(grad);
    if (n >= gil_free_elements) {
        py::gil_scoped_release unlocked;
        sum = square_sum(e, wide, data, n);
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
    if (!host_stats_type(torch, dtype, wide) || !plain_host_tensor(torch, running) ||
        running.attr("dtype").ptr() != dtype.ptr() || running.attr("dim")().cast<long>() != 0)
        return false;
    void *p = const_cast<void *>(data_of(running));
    if (wide) {
        *static_cast<double *>(p) += value;
    } else {
        float *f = static_cast<float *>(p);
        *f = *f + static_cast<float>(value);
    }
    return true;
}

py::object item(py::handle mapping, const char *key) {
    PyObject *v = PyObject_GetItem(mapping.ptr(), py::str(key).ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// One gradient's square-sum, already of the statistics type: a host number
// or a tensor.
struct SquareSum {
    double host = 0.0;
    py::object tensor; // null for a host number
};

// Adds one gradient's square-sum and element count to the layer's entry,
// creating the entry first when the layer has none.
void record(Call &c, py::handle self, py::handle layer, py::handle dtype, const SquareSum &sq,
            py::handle numel) {
    py::object torch = c.lookup("torch");
    StatsLock lock;
    py::object stats = self.attr("gradient_stats");
    int has = PySequence_Contains(stats.ptr(), layer.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) {
        py::dict entry;
        entry["sum_sq_grad"] = torch.attr("tensor")(0.0, py::arg("dtype") = dtype);
        entry["count"] = py::int_(0);
        set_item(stats, layer, entry);
    }
    py::object entry = py::reinterpret_steal<py::object>(PyObject_GetItem(stats.ptr(), layer.ptr()));
    if (!entry) throw py::error_already_set();
    py::object sum = item(entry, "sum_sq_grad");
    if (sq.tensor || !host_add(torch, sum, dtype, sq.host)) {
        py::object addend = sq.tensor ? sq.tensor
                                      : py::object(torch.attr("tensor")(sq.host, py::arg("dtype") = dtype));
        sum = sum.attr("add_")(addend);
    }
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

    py::object torch = c.lookup("torch");
    auto body = [&](py::handle) {
        py::object dtype = stats_dtype(c, scorer.attr("accum_dtype"));
        const Py_ssize_t n = PyTuple_GET_SIZE(grad_output.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::handle grad = PyTuple_GET_ITEM(grad_output.ptr(), i);
            if (grad.is_none()) continue;
            SquareSum sq;
            py::object numel;
            if (host_square_sum(torch, grad, dtype, sq.host)) {
                numel = grad.attr("numel")();
            } else {
                py::object flat = grad.attr("detach")().attr("to")(dtype).attr("reshape")(-1);
                sq.tensor = flat.attr("pow")(2).attr("sum")().attr("cpu")().attr("to")(dtype);
                numel = flat.attr("numel")();
            }
            record(c, scorer, path, dtype, sq, numel);
        }
    };
    // Inside a backward pass gradient recording is normally off already, and
    // entering the no-grad scope would change nothing.
    if (truthy(torch.attr("is_grad_enabled")())) {
        with_context(torch.attr("no_grad")(), body);
    } else {
        body(py::none());
    }
    return py::none();
}

// The loss of a model output: its `loss` attribute when it can be read,
// otherwise its element 0.
py::object loss_of(py::handle outputs) {
    PyObject *loss = PyObject_GetAttrString(outputs.ptr(), "loss");
    if (loss) return py::reinterpret_steal<py::object>(loss);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    PyObject *first = PyObject_GetItem(outputs.ptr(), py::int_(0).ptr());
    if (!first) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(first);
}

void add_scorer(Module &m) {
    ClassDef cls(m, "LayerOutputSensitivity", py::tuple(),
                 "Rates each selected layer by the mean squared gradient at its output.");

    cls.method({"__init__",
                frame::scorer_init_args(m.get("torch")),
                "",
                "Keep the model and the layer paths to score; no hook is registered yet."},
               [](Call &c) -> py::object {
                   frame::store_scorer_init(c);
                   py::handle self = c[0];
                   self.attr("gradient_stats") = py::dict();
                   self.attr("hooks") = py::list();
                   return py::none();
               });

    // defined here to keep the method order; add_methods below defines it again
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
                       py::object mean = py::float_(0.0);
                       if (!empty) {
                           py::object quotient = py::reinterpret_steal<py::object>(
                               PyNumber_TrueDivide(item(entry, "sum_sq_grad").ptr(), count.ptr()));
                           if (!quotient) throw py::error_already_set();
                           mean = quotient.attr("item")();
                       }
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
