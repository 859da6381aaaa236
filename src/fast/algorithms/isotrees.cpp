// Isolation forest: random isolation trees grown on row subsamples, anomaly
// scores from the mean path length over the trees, labels against a threshold
// that the first labelled batch fixes, and a JSON-ready model document.
//
// Trees are grown in C++ on flat node arrays. The random draws are those of
// numpy.random.RandomState, reproduced exactly (zf/mt19937.hpp): the
// subsample of each tree is the head of a legacy permutation, the split
// column a legacy randint and the split point a legacy uniform, in the order
// a recursive pre-order build makes them. The finished trees are handed out
// as IsolationTreeNode objects, which stay the model's only tree storage:
// scoring flattens them again at every call and walks the rows in parallel
// without the GIL, adding each row's path lengths in tree order.
//
// Comparisons follow NumPy's rules for an array of the input's type against
// a Python float: float32 and float16 rows are compared with the split point
// rounded to their own type, integer rows as float64.
#include "zf/runtime/gc_pause.hpp"
#include "zf/runtime/gil.hpp"
#include "zf/runtime/module.hpp"
#include "zf/kernel/mt19937.hpp"
#include "zf/runtime/names.hpp"
#include "zf/kernel/parallel.hpp"
#include "zf/runtime/pycall.hpp"
#include "zf/runtime/pyops.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace py = pybind11;
using namespace zf;

namespace {

constexpr double EULER_GAMMA = 0.5772156649015329;

// ---------------------------------------------------------------------------
// Errors of the tree grower: kept as type and text, since they may arise
// while the GIL is released. They are pybind11 built-in exceptions, so that
// every entry point turns one that reaches it into the Python error it names.

struct KernelError : py::builtin_exception {
    PyObject *type;
    KernelError(PyObject *t, const std::string &message)
        : py::builtin_exception(message), type(t) {}
    void set_error() const override { PyErr_SetString(type, what()); }
};

// The node fields, in constructor order.
const std::array<PyObject *, 6> &field_names() {
    static const std::array<PyObject *, 6> all = {
        ZF_NAME("split_feature"), ZF_NAME("split_value"), ZF_NAME("size"),
        ZF_NAME("left"),          ZF_NAME("right"),       ZF_NAME("height")};
    return all;
}

// The attribute `name` of instances of `type` as their class defines it:
// the first entry of that name in the dicts along the method resolution
// order, or null (borrowed).
PyObject *class_attribute(PyTypeObject *type, PyObject *name) {
    PyObject *mro = type->tp_mro;
    if (!mro) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (!dict) continue;
        PyObject *found = PyDict_GetItemWithError(dict, name);
        if (found) return found;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return nullptr;
}

// Whether the fields of instances of `type` live in their __dict__ and plain
// attribute access reads and writes them there: generic attribute access and
// no class attribute of a field's name.
bool plain_fields(PyTypeObject *type) {
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    if (type->tp_setattro != PyObject_GenericSetAttr) return false;
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) && type->tp_dictoffset == 0) return false;
    for (int i = 0; i < 6; ++i)
        if (class_attribute(type, field_names()[i])) return false;
    return true;
}

// This module's IsolationTreeNode.__init__, set when the class is made.
PyObject *node_init = nullptr;

// float(v) for a number, with the conversion's own errors.
double as_double(py::handle v) {
    const double r = PyFloat_AsDouble(v.ptr());
    if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// ---------------------------------------------------------------------------
// Input rows: a C-contiguous array of one of the element types below, native
// byte order. Other numeric types are converted to float64 first, which
// changes no comparison result (NumPy compares them as float64 as well).

enum class DType { F64, F32, F16, F80, I64, U64 };

struct Rows {
    py::object array; // keeps the data alive
    const void *data = nullptr;
    int64_t n = 0;
    int64_t d = -1; // -1: one-dimensional input, rows without a column axis
    DType dtype = DType::F64;
};

Rows rows_of(Call &c, py::handle X) {
    py::object np = c.lookup("np");
    py::object arr = np.attr("asarray")(X);
    const int64_t ndim = to_int64(arr.attr("ndim"));
    if (ndim == 0) throw py::index_error("tuple index out of range");
    if (ndim > 2) {
        throw py::value_error("X must be a two-dimensional array of samples, got " +
                              std::to_string(ndim) + " dimensions");
    }
    py::object dt = arr.attr("dtype");
    const std::string kind = py::str(dt.attr("kind"));
    const int64_t itemsize = to_int64(dt.attr("itemsize"));
    Rows r;
    bool known = true;
    if (kind == "f" && itemsize == 8) r.dtype = DType::F64;
    else if (kind == "f" && itemsize == 4) r.dtype = DType::F32;
    else if (kind == "f" && itemsize == 2) r.dtype = DType::F16;
    else if (kind == "f" && itemsize == static_cast<int64_t>(sizeof(long double)) &&
             std::numeric_limits<long double>::digits == 64)
        r.dtype = DType::F80;
    else if (kind == "i" && itemsize == 8) r.dtype = DType::I64;
    else if (kind == "u" && itemsize == 8) r.dtype = DType::U64;
    else known = false;
    if (!known) {
        arr = arr.attr("astype")(np.attr("float64"));
        r.dtype = DType::F64;
    } else if (!truthy(dt.attr("isnative"))) {
        arr = arr.attr("astype")(dt.attr("newbyteorder")("="));
    }
    arr = np.attr("ascontiguousarray")(arr);
    py::tuple shape = arr.attr("shape");
    r.n = to_int64(shape[0]);
    r.d = ndim == 2 ? to_int64(shape[1]) : -1;
    if (r.d > std::numeric_limits<int32_t>::max()) throw py::value_error("X has too many columns");
    py::buffer_info info = py::buffer(arr).request();
    r.data = info.ptr;
    r.array = arr;
    return r;
}

// Element access and NumPy's comparison of an element with a Python float.
template <class S> struct Elem;

template <> struct Elem<double> {
    using V = double;
    static V load(const double *p) { return *p; }
    static bool less(V x, double s) { return x < s; }
    static double as_double(V x) { return x; }
};
template <> struct Elem<float> {
    using V = float;
    static V load(const float *p) { return *p; }
    static bool less(V x, double s) { return x < static_cast<float>(s); }
    static double as_double(V x) { return x; }
};
struct Half {
    uint16_t bits;
};
template <> struct Elem<Half> {
    using V = float; // every half value is exact in float
    static V load(const Half *p) { return static_cast<float>(std::bit_cast<_Float16>(p->bits)); }
    static bool less(V x, double s) { return x < static_cast<float>(static_cast<_Float16>(s)); }
    static double as_double(V x) { return x; }
};
template <> struct Elem<long double> {
    using V = long double;
    static V load(const long double *p) { return *p; }
    static bool less(V x, double s) { return x < static_cast<long double>(s); }
    static double as_double(V x) { return static_cast<double>(x); }
};
template <> struct Elem<int64_t> {
    using V = int64_t;
    static V load(const int64_t *p) { return *p; }
    static bool less(V x, double s) { return static_cast<double>(x) < s; }
    static double as_double(V x) { return static_cast<double>(x); }
};
template <> struct Elem<uint64_t> {
    using V = uint64_t;
    static V load(const uint64_t *p) { return *p; }
    static bool less(V x, double s) { return static_cast<double>(x) < s; }
    static double as_double(V x) { return static_cast<double>(x); }
};

template <class F> decltype(auto) with_type(DType t, F &&f) {
    switch (t) {
    case DType::F32: return f(static_cast<const float *>(nullptr));
    case DType::F16: return f(static_cast<const Half *>(nullptr));
    case DType::F80: return f(static_cast<const long double *>(nullptr));
    case DType::I64: return f(static_cast<const int64_t *>(nullptr));
    case DType::U64: return f(static_cast<const uint64_t *>(nullptr));
    default: return f(static_cast<const double *>(nullptr));
    }
}

// ---------------------------------------------------------------------------
// c(n): the expected path length of an unsuccessful search in a random binary
// tree over n rows, the normaliser of path lengths. The logarithm is NumPy's,
// so that values agree with NumPy to the last bit.

double c_from_log(int64_t n, double log_n_minus_1) {
    return 2.0 * (log_n_minus_1 + EULER_GAMMA) -
           (2.0 * static_cast<double>(n - 1)) / static_cast<double>(n);
}

constexpr int64_t EXACT_LIMIT = int64_t(1) << 52; // 2(n - 1) and n exact in a double

// c for Python integers of any size, by the formula on Python numbers.
double c_of_pyint(Call &c, py::handle n) {
    py::int_ one(1);
    if (py::reinterpret_borrow<py::object>(n) <= one) return 0.0;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (!overflow && v < EXACT_LIMIT) {
        py::object lg = c.lookup("np").attr("log")(static_cast<double>(v - 1));
        return c_from_log(v, as_double(lg));
    }
    py::object nm1 = py::reinterpret_borrow<py::object>(n) - one;
    py::object lg = c.lookup("np").attr("log")(nm1);
    py::int_ two(2);
    py::object first = two * (lg + py::float_(EULER_GAMMA));
    py::object second = py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide((two * nm1).ptr(), n.ptr()));
    if (!second) throw py::error_already_set();
    return as_double(first - second);
}

[[noreturn]] void raise_n_samples_type(py::handle given) {
    throw py::type_error(type_error_text("n_samples", "int", given));
}

double c_checked(Call &c, py::handle n) {
    if (!PyLong_CheckExact(n.ptr())) raise_n_samples_type(n);
    return c_of_pyint(c, n);
}

// c for many sizes at once (one NumPy logarithm call).
class CTable {
  public:
    void want(int64_t n) {
        if (n > 1 && n < EXACT_LIMIT) sizes_.push_back(n);
    }
    void compute(Call &c) {
        std::sort(sizes_.begin(), sizes_.end());
        sizes_.erase(std::unique(sizes_.begin(), sizes_.end()), sizes_.end());
        values_.assign(sizes_.size(), 0.0);
        if (sizes_.empty()) return;
        py::array_t<double> arg(static_cast<py::ssize_t>(sizes_.size()));
        auto a = arg.mutable_unchecked<1>();
        for (size_t i = 0; i < sizes_.size(); ++i) a(i) = static_cast<double>(sizes_[i] - 1);
        py::array_t<double> logs = py::array_t<double>::ensure(c.lookup("np").attr("log")(arg));
        if (!logs) throw py::error_already_set();
        auto l = logs.unchecked<1>();
        for (size_t i = 0; i < sizes_.size(); ++i) values_[i] = c_from_log(sizes_[i], l(i));
    }
    double operator()(int64_t n) const {
        if (n <= 1) return 0.0;
        auto it = std::lower_bound(sizes_.begin(), sizes_.end(), n);
        return values_[it - sizes_.begin()];
    }

  private:
    std::vector<int64_t> sizes_;
    std::vector<double> values_;
};

// ---------------------------------------------------------------------------
// Random draws: from the C++ copy of a legacy MT19937 stream, or through the
// methods of any other generator object (GIL held).

struct NativeRng {
    MT19937 &g;
    int64_t randint(int64_t d) {
        if (d <= 0) throw KernelError{PyExc_ValueError, "high <= 0"};
        return static_cast<int64_t>(g.bounded(static_cast<uint64_t>(d - 1)));
    }
    double uniform(double lo, double hi) {
        const double range = hi - lo;
        if (!std::isfinite(range))
            throw KernelError{PyExc_OverflowError, "Range exceeds valid bounds"};
        return lo + range * g.next_double();
    }
};

struct PyRng {
    py::handle rng;
    int64_t randint(int64_t d) { return to_int64(index_of(rng.attr("randint")(0, d))); }
    double uniform(double lo, double hi) { return as_double(rng.attr("uniform")(lo, hi)); }
};

// The first k entries of the legacy permutation(n): a Fisher-Yates shuffle of
// 0..n-1 from the last position down, position i swapped with interval(i).
//
// Only the head matters, so the steps at positions k and above are not
// carried out on an array: their draws are taken in bulk, then read back from
// the last step to the first, following each head position to the place its
// final value came from (a step i that moved the value at i to j hands j's
// follower on to i). Positions never written keep their own index. The steps
// below k then run on the head itself.
class PermutationHead {
  public:
    // n < 2^32, 1 <= k <= n
    void draw(MT19937 &g, uint32_t n, uint32_t k, std::vector<uint32_t> &head) {
        head.resize(k);
        std::iota(head.begin(), head.end(), 0U);
        if (n > k) {
            const uint32_t steps = n - k;
            draws_.resize(steps);
            g.intervals(n - 1, steps, draws_.data());
            followed_.assign(static_cast<size_t>(n) / 32 + 1, 0);
            owner_.resize(n);
            for (uint32_t p = 0; p < k; ++p) {
                mark(p);
                owner_[p] = p;
            }
            uint32_t q = steps;
            if (mt_detail::has_avx2()) q = follow_wide(n, q, head);
            while (q-- > 0) follow(n, q, head);
        }
        if (k >= 2) {
            draws_.resize(k - 1);
            g.intervals(k - 1, k - 1, draws_.data());
            for (uint32_t q = 0; q + 1 < k; ++q) std::swap(head[k - 1 - q], head[draws_[q]]);
        }
    }

  private:
    void mark(uint32_t p) { followed_[p >> 5] |= 1U << (p & 31); }
    bool marked(uint32_t p) const { return (followed_[p >> 5] >> (p & 31)) & 1U; }

    // Step q (position i = n - 1 - q, draw j), undone.
    void follow(uint32_t n, uint32_t q, std::vector<uint32_t> &head) {
        const uint32_t i = n - 1 - q, j = draws_[q];
        if (!marked(j)) return;
        const uint32_t slot = owner_[j];
        followed_[j >> 5] &= ~(1U << (j & 31));
        mark(i);
        owner_[i] = slot;
        head[slot] = i;
    }

    // Steps q - 1 down to a multiple of eight, eight at a time: most groups
    // draw no followed position and are passed over with one test.
    [[gnu::target("avx2")]] uint32_t follow_wide(uint32_t n, uint32_t q,
                                                 std::vector<uint32_t> &head) {
        const __m256i one = _mm256_set1_epi32(1), low = _mm256_set1_epi32(31);
        const int *words = reinterpret_cast<const int *>(followed_.data());
        while (q >= 8) {
            const __m256i j = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(&draws_[q - 8]));
            const __m256i w = _mm256_i32gather_epi32(words, _mm256_srli_epi32(j, 5), 4);
            const __m256i bit =
                _mm256_and_si256(_mm256_srlv_epi32(w, _mm256_and_si256(j, low)), one);
            if (_mm256_testz_si256(bit, bit)) {
                q -= 8;
                continue;
            }
            for (int u = 0; u < 8; ++u) follow(n, --q, head);
        }
        return q;
    }

    std::vector<uint32_t> draws_;
    std::vector<uint32_t> followed_; // bitmap: positions whose value a head position waits for
    std::vector<uint32_t> owner_;    // which head position that is
};

// The same for populations of 2^32 rows or more, on the whole array.
void permutation_head_wide(MT19937 &g, uint64_t n, uint64_t k, std::vector<uint64_t> &head) {
    std::vector<uint64_t> arr(n);
    std::iota(arr.begin(), arr.end(), uint64_t(0));
    for (uint64_t i = n - 1; i >= 1; --i) std::swap(arr[i], arr[g.interval(i)]);
    head.assign(arr.begin(), arr.begin() + static_cast<std::ptrdiff_t>(k));
}

// ---------------------------------------------------------------------------
// Tree growing on flat node arrays, in pre-order: a node's left child follows
// it directly, `right` gives the right child's index.

struct Grown {
    int64_t feature = -1; // -1 in a leaf
    double split = 0.0;
    int64_t size = 0;
    int64_t height = 0;
    int64_t right = -1;
};

// Grows the subtree of the rows reaching a node at depth `height`, node by
// node in pre-order (a node, then its whole left subtree, then its right
// one), the order in which the draws are made. Rows are reordered in place.
template <class S, class Rng> class Grower {
  public:
    Grower(const S *x, int64_t d, int64_t max_height, Rng &rng, std::vector<Grown> &out)
        : x_(x), d_(d), max_height_(max_height), rng_(rng), out_(out) {}

    template <class I> void grow(I *rows, int64_t n, int64_t height) {
        struct Pending {
            I *rows;
            int64_t n, height;
            int64_t parent; // node whose right child this is, or -1
        };
        std::vector<Pending> stack{{rows, n, height, -1}};
        while (!stack.empty()) {
            const Pending p = stack.back();
            stack.pop_back();
            const int64_t me = static_cast<int64_t>(out_.size());
            if (p.parent >= 0) out_[static_cast<size_t>(p.parent)].right = me;
            out_.push_back(Grown{-1, 0.0, p.n, p.height, -1});
            const auto split = split_rows(p.rows, p.n, p.height);
            if (!split) continue;
            out_[static_cast<size_t>(me)].feature = split->feature;
            out_[static_cast<size_t>(me)].split = split->value;
            stack.push_back({p.rows + split->n_left, p.n - split->n_left, p.height + 1, me});
            stack.push_back({p.rows, split->n_left, p.height + 1, -1});
        }
    }

  private:
    struct Split {
        int64_t feature;
        double value;
        int64_t n_left;
    };

    // The split of one node, rows below the split point moved to the front;
    // nothing for a leaf.
    template <class I> std::optional<Split> split_rows(I *rows, int64_t n, int64_t height) {
        if (height >= max_height_ || n <= 1) return std::nullopt;
        if (d_ < 0) throw KernelError{PyExc_IndexError, "tuple index out of range"};
        const int64_t feature = rng_.randint(d_);
        const int64_t col = feature < 0 ? feature + d_ : feature;
        if (col < 0 || col >= d_) {
            throw KernelError{PyExc_IndexError, "index " + std::to_string(feature) +
                                                    " is out of bounds for axis 1 with size " +
                                                    std::to_string(d_)};
        }
        using E = Elem<S>;
        using V = typename E::V;
        auto at = [&](I r) { return E::load(x_ + static_cast<int64_t>(r) * d_ + col); };
        V hi = at(rows[0]), lo = hi;
        bool nan = hi != hi;
        for (int64_t i = 1; i < n; ++i) {
            const V v = at(rows[i]);
            if (v != v) nan = true;
            if (v > hi) hi = v;
            if (v < lo) lo = v;
        }
        if (nan) {
            // NumPy's max and min propagate NaN; NaN never equals itself.
            hi = lo = std::numeric_limits<V>::quiet_NaN();
        } else if (hi == lo) {
            return std::nullopt;
        }
        const double value = rng_.uniform(E::as_double(lo), E::as_double(hi));
        I *mid = std::partition(rows, rows + n, [&](I r) { return E::less(at(r), value); });
        const int64_t n_left = mid - rows;
        if (n_left == 0 || n_left == n) return std::nullopt;
        return Split{feature, value, n_left};
    }

    const S *x_;
    int64_t d_;
    int64_t max_height_;
    Rng &rng_;
    std::vector<Grown> &out_;
};

// Turns grown trees into node objects of `cls`, children first. When cls is
// this module's node class, or a class that keeps its constructor and plain
// fields, the objects are made directly with the six fields the constructor
// would store; any other class is called.
class NodeMaker {
  public:
    explicit NodeMaker(py::object cls) : cls_(std::move(cls)), direct_(constructor_is_ours(cls_)) {}

    py::object make(const std::vector<Grown> &nodes) {
        std::vector<py::object> objs(nodes.size());
        for (size_t k = nodes.size(); k-- > 0;) {
            const Grown &g = nodes[k];
            const bool inner = g.right >= 0;
            py::object none = py::none();
            py::object fields[6] = {
                inner ? py::object(py::int_(g.feature)) : none,
                inner ? py::object(py::float_(g.split)) : none,
                py::int_(g.size),
                inner ? objs[k + 1] : none,
                inner ? objs[static_cast<size_t>(g.right)] : none,
                py::int_(g.height)};
            objs[k] = direct_ ? direct(fields) : called(fields);
            if (inner) {
                objs[k + 1] = py::object();
                objs[static_cast<size_t>(g.right)] = py::object();
            }
        }
        return objs.empty() ? py::object(py::none()) : objs[0];
    }

  private:
    static bool constructor_is_ours(py::handle cls) {
        if (!PyType_Check(cls.ptr())) return false;
        auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
        if (type->tp_new != PyBaseObject_Type.tp_new || !plain_fields(type)) return false;
        py::str init_name("__init__");
        PyObject *init = class_attribute(type, init_name.ptr());
        return init && init == node_init;
    }

    py::object direct(py::object (&fields)[6]) {
        auto *type = reinterpret_cast<PyTypeObject *>(cls_.ptr());
        PyObject *obj = PyBaseObject_Type.tp_new(type, empty_.ptr(), nullptr);
        if (!obj) throw py::error_already_set();
        py::object node = py::reinterpret_steal<py::object>(obj);
        for (int i = 0; i < 6; ++i) {
            if (PyObject_GenericSetAttr(obj, field_names()[i], fields[i].ptr()) < 0)
                throw py::error_already_set();
        }
        return node;
    }

    py::object called(py::object (&fields)[6]) {
        PyObject *args[6];
        for (int i = 0; i < 6; ++i) args[i] = fields[i].ptr();
        PyObject *obj = PyObject_Vectorcall(cls_.ptr(), args, 6, nullptr);
        if (!obj) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(obj);
    }

    py::object cls_;
    bool direct_;
    py::tuple empty_;
};

// Grows one tree on all rows of X in their order (the body of _build_tree).
template <class Rng>
std::vector<Grown> grow_one(const Rows &r, int64_t height, int64_t max_height, Rng &rng) {
    std::vector<Grown> out;
    with_type(r.dtype, [&](auto tag) {
        using S = std::remove_cv_t<std::remove_pointer_t<decltype(tag)>>;
        std::vector<int64_t> rows(static_cast<size_t>(r.n));
        std::iota(rows.begin(), rows.end(), int64_t(0));
        Grower<S, Rng> grower(static_cast<const S *>(r.data), r.d, max_height, rng, out);
        grower.grow(rows.data(), r.n, height);
    });
    return out;
}

// Grows the trees of one fit. Stops at the first failure, keeping the trees
// completed before it.
template <class I>
std::optional<KernelError> grow_forest(const Rows &r, int64_t n_trees, int64_t k,
                                       int64_t max_height, MT19937 &g,
                                       std::vector<std::vector<Grown>> &trees) {
    std::vector<I> rows;
    PermutationHead sampler;
    NativeRng rng{g};
    return with_type(r.dtype, [&](auto tag) -> std::optional<KernelError> {
        using S = std::remove_cv_t<std::remove_pointer_t<decltype(tag)>>;
        for (int64_t t = 0; t < n_trees; ++t) {
            if constexpr (std::is_same_v<I, uint32_t>)
                sampler.draw(g, static_cast<uint32_t>(r.n), static_cast<uint32_t>(k), rows);
            else
                permutation_head_wide(g, static_cast<uint64_t>(r.n), static_cast<uint64_t>(k),
                                      rows);
            std::vector<Grown> nodes;
            Grower<S, NativeRng> grower(static_cast<const S *>(r.data), r.d, max_height, rng,
                                        nodes);
            try {
                grower.grow(rows.data(), k, 0);
            } catch (KernelError &e) {
                return e;
            }
            trees.push_back(std::move(nodes));
        }
        return std::nullopt;
    });
}

// ---------------------------------------------------------------------------
// Scoring: the trees flattened per call.

// A node of a flattened tree. Leaves, and nodes whose use raises an error,
// are their own children (with column 0 as a stand-in), so that walks can take
// exactly as many steps as the tree is deep, all rows in lockstep.
struct Flat {
    double value;    // split point; path length h + c(size) in a leaf
    int32_t feature;  // column tested
    int32_t child[2]; // left and right child, as indexes relative to the tree's root
    int32_t error;    // -1, or the index of the error that reaching the node raises
};

// The fields of one node object, read when first asked for. Instances of a
// plain class (generic attribute access, no class attribute of a field's
// name) are read in one pass over their __dict__; a field found there is what
// attribute access would give. Others, and fields not found that way, go
// through attribute access, with its errors.
class NodeView {
  public:
    enum Field { SPLIT_FEATURE, SPLIT_VALUE, SIZE, LEFT, RIGHT, HEIGHT, COUNT };

    NodeView(PyObject *node, bool plain) : node_(node) {
        if (!plain) return;
        PyObject *dict = PyObject_GenericGetDict(node, nullptr);
        if (!dict) {
            PyErr_Clear();
            return;
        }
        const auto &keys = ::field_names();
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            for (int i = 0; i < COUNT; ++i) {
                if (key == keys[i]) {
                    f_[i] = py::reinterpret_borrow<py::object>(value);
                    break;
                }
            }
        }
        Py_DECREF(dict);
    }

    const py::object &get(Field i) {
        if (!f_[i]) f_[i] = get_attr(node_, ::field_names()[i]);
        return f_[i];
    }

  private:
    PyObject *node_;
    py::object f_[COUNT];
};

class Flattener {
  public:
    Flattener(Call &c, int64_t d) : c_(c), d_(d) {}

    std::vector<Flat> nodes;
    std::vector<int64_t> roots;
    std::vector<int64_t> depths; // per tree, the longest root-to-leaf path
    std::vector<py::object> errors;

    // Adds the tree under `root`. A node object reached a second time (shared
    // by two branches) is scored through its first copy instead of being
    // expanded again; one reached again from inside its own subtree closes a
    // cycle, which is refused.
    void add_tree(py::handle root) {
        const int64_t base = static_cast<int64_t>(nodes.size());
        base_ = base;
        roots.push_back(base);
        struct Item {
            py::object node;
            int64_t parent; // -1 for the root
            int side;       // which child of the parent: 0 left, 1 right
            size_t depth;
        };
        std::unordered_map<PyObject *, int32_t> copies; // node object -> its index in the tree
        std::vector<py::object> held; // keeps those objects, and so their addresses, alive
        bool shared = false;
        int64_t deepest = 0;
        std::vector<Item> stack;
        stack.push_back({py::reinterpret_borrow<py::object>(root), -1, 0, 0});
        while (!stack.empty()) {
            Item it = std::move(stack.back());
            stack.pop_back();
            path_.resize(it.depth);
            auto link = [&](int32_t child) {
                if (it.parent >= 0) nodes[static_cast<size_t>(it.parent)].child[it.side] = child;
            };
            if (auto seen = copies.find(it.node.ptr()); seen != copies.end()) {
                if (std::find(path_.begin(), path_.end(), it.node.ptr()) != path_.end())
                    throw py::value_error("tree nodes form a cycle");
                link(seen->second);
                shared = true;
                continue;
            }
            const int64_t idx = static_cast<int64_t>(nodes.size());
            if (idx - base >= std::numeric_limits<int32_t>::max())
                throw py::value_error("tree too large to score");
            const int32_t self = static_cast<int32_t>(idx - base);
            nodes.push_back(Flat{0.0, 0, {self, self}, -1});
            link(self);
            copies.emplace(it.node.ptr(), self);
            held.push_back(it.node);
            deepest = std::max<int64_t>(deepest, static_cast<int64_t>(it.depth));
            path_.push_back(it.node.ptr());
            PyTypeObject *type = Py_TYPE(it.node.ptr());
            if (type != last_type_) {
                last_type_ = type;
                last_plain_ = plain_fields(type);
            }
            NodeView node(it.node.ptr(), last_plain_);
            py::object left, right;
            try {
                node.get(NodeView::HEIGHT);
                left = node.get(NodeView::LEFT);
                right = node.get(NodeView::RIGHT);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                bad(idx, e);
                continue;
            }
            if (!left.is_none() && !right.is_none()) {
                if (!inner(node, idx)) continue;
                stack.push_back({right, idx, 1, it.depth + 1});
                stack.push_back({left, idx, 0, it.depth + 1});
            } else {
                leaf(node, idx);
            }
        }
        depths.push_back(shared ? longest_path(base) : deepest);
    }

    // Fills in the leaves' path lengths once every tree is added.
    void finish() {
        table_.compute(c_);
        for (const auto &l : leaves_) {
            const double cn = l.big ? l.c : table_(l.size);
            nodes[l.index].value = l.height + cn;
        }
    }

  private:
    // The most steps a walk from the root of the tree at `base` can take,
    // for a tree whose nodes may be shared (leaves are their own children).
    int64_t longest_path(int64_t base) const {
        const Flat *tree = nodes.data() + base;
        std::vector<int64_t> below(nodes.size() - static_cast<size_t>(base), -1);
        std::vector<int32_t> stack{0};
        while (!stack.empty()) {
            const int32_t v = stack.back();
            const Flat &nd = tree[v];
            if (below[v] >= 0 || nd.child[0] == v) {
                if (below[v] < 0) below[v] = 0;
                stack.pop_back();
                continue;
            }
            const int64_t l = below[nd.child[0]], r = below[nd.child[1]];
            if (l >= 0 && r >= 0) {
                below[v] = 1 + std::max(l, r);
                stack.pop_back();
                continue;
            }
            if (l < 0) stack.push_back(nd.child[0]);
            if (r < 0) stack.push_back(nd.child[1]);
        }
        return below[0];
    }

    void bad(int64_t idx, py::error_already_set &e) {
        nodes[static_cast<size_t>(idx)].error = static_cast<int32_t>(errors.size());
        errors.push_back(e.value());
    }

    // The value of the number `v`, or false once the node has its error: the
    // conversion's own for an int too large for a float, `type_error` (the
    // text of what the arithmetic would raise) for anything else.
    bool number(int64_t idx, py::handle v, double &out, const std::string &type_error) {
        out = PyFloat_AsDouble(v.ptr());
        if (!(out == -1.0 && PyErr_Occurred())) return true;
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            py::error_already_set e;
            bad(idx, e);
        } else {
            PyErr_Clear();
            bad_new(idx, PyExc_TypeError, type_error);
        }
        return false;
    }

    void bad_new(int64_t idx, PyObject *type, const std::string &msg) {
        PyErr_SetString(type, msg.c_str());
        py::error_already_set e;
        bad(idx, e);
    }

    bool inner(NodeView &node, int64_t idx) {
        try {
            const py::object &f = node.get(NodeView::SPLIT_FEATURE);
            const py::object &v = node.get(NodeView::SPLIT_VALUE);
            if (PyBool_Check(f.ptr()) || !PyIndex_Check(f.ptr())) {
                bad_new(idx, PyExc_IndexError,
                        "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) "
                        "and integer or boolean arrays are valid indices");
                return false;
            }
            if (d_ < 0) {
                bad_new(idx, PyExc_IndexError, "invalid index to scalar variable.");
                return false;
            }
            int overflow = 0;
            py::object fi = PyLong_CheckExact(f.ptr()) ? f : index_of(f);
            long long col = PyLong_AsLongLongAndOverflow(fi.ptr(), &overflow);
            if (col == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (!overflow && col < 0) col += d_;
            if (overflow || col < 0 || col >= d_) {
                bad_new(idx, PyExc_IndexError,
                        "index " + py::str(fi).cast<std::string>() +
                            " is out of bounds for axis 0 with size " + std::to_string(d_));
                return false;
            }
            double value;
            if (!number(idx, v, value,
                        std::string("'<' not supported between instances of 'float' and '") +
                            Py_TYPE(v.ptr())->tp_name + "'"))
                return false;
            Flat &nd = nodes[static_cast<size_t>(idx)];
            nd.value = value;
            nd.feature = static_cast<int32_t>(col);
            nd.child[0] = nd.child[1] = -1; // set when the children are added
            return true;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            bad(idx, e);
            return false;
        }
    }

    void leaf(NodeView &node, int64_t idx) {
        try {
            const py::object &size = node.get(NodeView::SIZE);
            const py::object &height = node.get(NodeView::HEIGHT);
            if (!PyLong_CheckExact(size.ptr())) raise_n_samples_type(size);
            double h;
            if (!number(idx, height, h,
                        std::string("unsupported operand type(s) for +: '") +
                            Py_TYPE(height.ptr())->tp_name + "' and 'float'"))
                return;
            LeafRef l{static_cast<size_t>(idx), h, 0, false, 0.0};
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
            if (overflow || n >= EXACT_LIMIT) {
                l.big = true;
                l.c = c_of_pyint(c_, size);
            } else {
                l.size = n;
                table_.want(n);
            }
            leaves_.push_back(l);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            bad(idx, e);
        } catch (py::builtin_exception &e) {
            e.set_error();
            py::error_already_set err;
            bad(idx, err);
        }
    }

    struct LeafRef {
        size_t index;
        double height;
        int64_t size;
        bool big;
        double c;
    };

    Call &c_;
    int64_t d_;
    int64_t base_ = 0; // index of the current tree's root
    CTable table_;
    std::vector<LeafRef> leaves_;
    std::vector<PyObject *> path_;
    PyTypeObject *last_type_ = nullptr;
    bool last_plain_ = false;
};

// Sum of the path lengths of each row over the trees, added in tree order.
// A block of rows goes through one tree after the other; within a tree, eight
// rows at a time advance one level per step, so that their walks overlap.
// Returns the index of the
// error to raise first (that of the first tree, then the first row, to reach
// a failing node), or -1.
template <class S>
int64_t walk_rows(const Flattener &f, const S *x, int64_t d, int64_t n, double *out) {
    using E = Elem<S>;
    const int64_t n_trees = static_cast<int64_t>(f.roots.size());
    // Without columns only leaves can be reached; they read a stand-in.
    const S zero{};
    const S *base = d > 0 ? x : &zero;
    const int64_t stride = d > 0 ? d : 0;
    struct Failure {
        int64_t key = std::numeric_limits<int64_t>::max();
        int32_t error = -1;
    };
    auto run = [&](int64_t r0, int64_t r1, Failure &fail) {
        constexpr int64_t BLOCK = 128;
        int32_t at[BLOCK];
        for (int64_t b0 = r0; b0 < r1; b0 += BLOCK) {
            const int64_t m = std::min(BLOCK, r1 - b0);
            const S *rows = base + b0 * stride;
            double *acc = out + b0;
            for (int64_t r = 0; r < m; ++r) acc[r] = 0.0;
            for (int64_t t = 0; t < n_trees; ++t) {
                const Flat *tree = f.nodes.data() + f.roots[static_cast<size_t>(t)];
                const int64_t levels = f.depths[static_cast<size_t>(t)];
                // eight rows at a time, their positions kept in registers
                constexpr int64_t G = 8;
                int64_t r = 0;
                for (; r + G <= m; r += G) {
                    int32_t a[G] = {};
                    const S *g0 = rows + r * stride;
                    for (int64_t level = levels; level > 0; --level) {
#pragma GCC unroll 8
                        for (int64_t u = 0; u < G; ++u) {
                            // an indexed load rather than a branch: the way taken is random
                            const Flat &nd = tree[a[u]];
                            const bool below =
                                E::less(E::load(g0 + u * stride + nd.feature), nd.value);
                            a[u] = nd.child[below ? 0 : 1];
                        }
                    }
                    for (int64_t u = 0; u < G; ++u) at[r + u] = a[u];
                }
                for (; r < m; ++r) {
                    int32_t a = 0;
                    for (int64_t level = levels; level > 0; --level) {
                        const Flat &nd = tree[a];
                        const bool below =
                            E::less(E::load(rows + r * stride + nd.feature), nd.value);
                        a = nd.child[below ? 0 : 1];
                    }
                    at[r] = a;
                }
                for (int64_t r = 0; r < m; ++r) {
                    const Flat &nd = tree[at[r]];
                    if (nd.error < 0) {
                        acc[r] += nd.value;
                    } else if (t * n + b0 + r < fail.key) {
                        fail = Failure{t * n + b0 + r, nd.error};
                    }
                }
            }
        }
    };
    const int64_t work = n * std::max<int64_t>(n_trees, 1);
    const int64_t threads =
        std::min<int64_t>(usable_cpus(), std::max<int64_t>(1, work / (int64_t(1) << 15)));
    std::vector<Failure> fails(static_cast<size_t>(threads));
    if (threads <= 1) {
        run(0, n, fails[0]);
    } else {
        const int64_t chunk = (n + threads - 1) / threads;
        run_parts(threads, [&](int64_t k) {
            const int64_t r0 = std::min(n, k * chunk), r1 = std::min(n, r0 + chunk);
            run(r0, r1, fails[static_cast<size_t>(k)]);
        });
    }
    Failure first;
    for (const auto &fl : fails)
        if (fl.key < first.key) first = fl;
    return first.error;
}

// Path length sums of all rows of X over `trees`.
py::array_t<double> path_sums(Call &c, py::handle X, const std::vector<py::object> &trees) {
    Rows r = rows_of(c, X);
    Flattener f(c, r.d);
    for (const auto &t : trees) f.add_tree(t);
    f.finish();
    py::array_t<double> out(static_cast<py::ssize_t>(r.n));
    double *o = out.mutable_data();
    int64_t error = -1;
    with_type(r.dtype, [&](auto tag) {
        using S = std::remove_cv_t<std::remove_pointer_t<decltype(tag)>>;
        GilReleased released;
        error = walk_rows(f, static_cast<const S *>(r.data), r.d, r.n, o);
    });
    if (error >= 0) {
        py::object e = f.errors[static_cast<size_t>(error)];
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e.ptr())), e.ptr());
        throw py::error_already_set();
    }
    return out;
}

std::vector<py::object> list_of(py::handle seq) {
    std::vector<py::object> items;
    for (py::handle h : py::iter(seq)) items.push_back(py::reinterpret_borrow<py::object>(h));
    return items;
}

// ---------------------------------------------------------------------------
// Model documents. Trees nest one mapping per node; both directions walk them
// with an explicit stack, and refuse nesting deeper than the interpreter's
// recursion limit, as the JSON reader and writer do.

[[noreturn]] void too_deep(const char *what) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded while %s", what);
    throw py::error_already_set();
}

// True when `obj.to_dict` is this module's node to_dict (so the walk can go on
// here instead of calling it).
bool native_to_dict(py::handle obj, PyObject *fn) {
    return class_attribute(Py_TYPE(obj.ptr()), ZF_NAME("to_dict")) == fn;
}

py::dict node_document_head(py::handle node) {
    py::dict d;
    for (PyObject *key : {ZF_NAME("split_feature"), ZF_NAME("split_value"), ZF_NAME("size"), ZF_NAME("height")}) {
        py::object v = get_attr(node, key);
        if (PyDict_SetItem(d.ptr(), key, v.ptr()) < 0) throw py::error_already_set();
    }
    return d;
}

// One node being converted: its source (node object or node document), the
// result being built and which child comes next (0 left, 1 right, 2 done).
struct Frame {
    py::object src;
    py::object out;
    int side;
};

// Depth-first walk, left subtree before right, that builds one result per
// node. `step(frame, key, enter)` deals with the child under `key`: it returns
// the frame to descend into (after calling enter(), which refuses nesting
// beyond the limit), or nothing when it has put the child in place itself;
// `attach(parent, key, result)` puts a finished child in place.
template <class Step, class Attach>
py::object build_nested(Frame root, Step step, Attach attach, const char *what) {
    const size_t limit = static_cast<size_t>(std::max(1, Py_GetRecursionLimit()));
    std::vector<Frame> stack;
    stack.push_back(std::move(root));
    auto enter = [&] {
        if (stack.size() >= limit) too_deep(what);
    };
    while (true) {
        Frame &top = stack.back();
        if (top.side == 2) {
            py::object done = std::move(top.out);
            stack.pop_back();
            if (stack.empty()) return done;
            Frame &parent = stack.back();
            attach(parent, parent.side == 0 ? ZF_NAME("left") : ZF_NAME("right"), done);
            parent.side += 1;
            continue;
        }
        std::optional<Frame> child = step(top, top.side == 0 ? ZF_NAME("left") : ZF_NAME("right"), enter);
        if (child) stack.push_back(std::move(*child));
        else top.side += 1;
    }
}

void put(py::handle dict, PyObject *key, py::handle value) {
    if (PyDict_SetItem(dict.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

py::object node_to_dict(py::handle root, PyObject *fn) {
    auto step = [&](Frame &f, PyObject *key, auto &enter) -> std::optional<Frame> {
        py::object child = get_attr(f.src, key);
        if (child.is_none()) {
            put(f.out, key, Py_None);
        } else if (native_to_dict(child, fn)) {
            enter();
            return Frame{child, node_document_head(child), 0};
        } else {
            put(f.out, key, child.attr("to_dict")());
        }
        return std::nullopt;
    };
    auto attach = [](Frame &parent, PyObject *key, py::handle done) { put(parent.out, key, done); };
    Frame top{py::reinterpret_borrow<py::object>(root), node_document_head(root), 0};
    return build_nested(std::move(top), step, attach, "converting a tree to its document");
}

py::object read_key(py::handle doc, PyObject *key) {
    PyObject *v = PyDict_GetItemWithError(doc.ptr(), key);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

void check_document(py::handle doc, const char *param) {
    if (!PyDict_CheckExact(doc.ptr())) throw py::type_error(type_error_text(param, "dict", doc));
}

// cls(split_feature=..., split_value=..., size=..., height=...) from a node
// document (checked to be a plain dict).
py::object node_from_head(py::handle cls, py::handle doc) {
    py::dict kwargs;
    for (PyObject *key : {ZF_NAME("split_feature"), ZF_NAME("split_value"), ZF_NAME("size"), ZF_NAME("height")}) {
        py::object v = read_key(doc, key);
        PyDict_SetItem(kwargs.ptr(), key, v.ptr());
    }
    PyObject *obj = PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

// Rebuilds a node and its subtree through `cls`. Children are rebuilt here
// while cls.from_dict is this function, else through cls.from_dict.
py::object node_from_dict(py::handle cls, py::handle doc, PyObject *fn) {
    check_document(doc, "node_dict");
    py::object from_dict = get_attr(cls, ZF_NAME("from_dict"));
    const bool native = PyMethod_Check(from_dict.ptr()) &&
                        PyMethod_GET_FUNCTION(from_dict.ptr()) == fn &&
                        PyMethod_GET_SELF(from_dict.ptr()) == cls.ptr();
    auto set_child = [](py::handle node, PyObject *key, py::handle child) {
        if (PyObject_SetAttr(node.ptr(), key, child.ptr()) < 0) throw py::error_already_set();
    };
    auto step = [&](Frame &f, PyObject *key, auto &enter) -> std::optional<Frame> {
        py::object child = read_key(f.src, key);
        if (!truthy(child)) return std::nullopt;
        if (native) {
            enter();
            check_document(child, "node_dict");
            return Frame{child, node_from_head(cls, child), 0};
        }
        set_child(f.out, key, from_dict(child));
        return std::nullopt;
    };
    auto attach = [&](Frame &parent, PyObject *key, py::handle done) {
        set_child(parent.out, key, done);
    };
    Frame top{py::reinterpret_borrow<py::object>(doc), node_from_head(cls, doc), 0};
    return build_nested(std::move(top), step, attach, "rebuilding a tree from its document");
}

// ---------------------------------------------------------------------------
// Module

// The rows each tree of a fit draws: a fraction of the n rows of X when
// max_samples is a float (truncated), else max_samples itself when smaller
// than n. Converted to an int once; that one value is used throughout.
py::int_ rows_per_tree(Call &c, py::handle max_samples, int64_t n) {
    py::int_ n_rows(n);
    if (PyFloat_Check(max_samples.ptr()))
        return steal(PyNumber_Long((max_samples * n_rows).ptr()));
    return index_of(c.lookup("min")(max_samples, n_rows));
}

// ceil(log2(rows per tree)): fails for 0 rows (infinity) and fewer (NaN).
int64_t height_limit(py::handle np, const py::int_ &rows) {
    py::object limit = np.attr("ceil")(np.attr("log2")(rows));
    return to_int64(steal(PyNumber_Long(limit.ptr())));
}

[[noreturn]] void larger_sample_than_population() {
    throw py::value_error("Cannot take a larger sample than population when 'replace=False'");
}

// Grows n_trees trees of k rows each from the stream of `rs`, without the
// GIL. Returns the trees completed and the error that stopped the growing,
// if one did.
std::pair<std::vector<std::vector<Grown>>, std::optional<KernelError>>
grow_trees(py::handle rs, const Rows &r, int64_t n_trees, int64_t k, int64_t max_height) {
    if (k < 0 || k > r.n) larger_sample_than_population();
    MT19937 g;
    if (!g.load(rs)) throw py::type_error("numpy.random.RandomState without an MT19937 generator");
    std::vector<std::vector<Grown>> grown;
    grown.reserve(static_cast<size_t>(std::min<int64_t>(n_trees, 1 << 20)));
    std::optional<KernelError> failure;
    GilReleased released;
    if (static_cast<uint64_t>(r.n) <= 0xffffffffULL)
        failure = grow_forest<uint32_t>(r, n_trees, k, max_height, g, grown);
    else
        failure = grow_forest<uint64_t>(r, n_trees, k, max_height, g, grown);
    return {std::move(grown), std::move(failure)};
}

py::object fit(Call &c) {
    ExitGate gate;
    py::handle self = c[0];
    py::object np = c.lookup("np");
    // Everything that can fail before growing leaves the former trees.
    py::object rs = np.attr("random").attr("RandomState")(self.attr("random_state"));
    Rows r = rows_of(c, c[1]);
    const py::int_ k = rows_per_tree(c, self.attr("max_samples"), r.n);
    const int64_t max_height = height_limit(np, k);

    // A refit starts afresh: no trees, and no threshold fixed on the old ones.
    self.attr("trees") = py::list();
    self.attr("threshold_") = py::none();
    const int64_t n_trees = std::max<int64_t>(0, to_int64(index_of(self.attr("n_estimators"))));
    if (n_trees == 0) return py::reinterpret_borrow<py::object>(self);
    if (k > py::int_(r.n)) larger_sample_than_population();

    auto [grown, failure] = grow_trees(rs, r, n_trees, to_int64(k), max_height);
    NodeMaker maker(c.lookup("IsolationTreeNode"));
    py::list trees;
    {
        // A forest is thousands of new objects, none of them garbage: left
        // to itself, the collector would scan them (and all older objects,
        // every few fits) while they are made.
        GcPaused paused;
        for (const auto &t : grown) trees.append(maker.make(t));
    }
    self.attr("trees") = trees;
    if (failure) throw *failure;
    return py::reinterpret_borrow<py::object>(self);
}

// Runs body with draws from `rng`: from the C++ copy of its stream when it is
// a legacy MT19937 generator (the state is written back afterwards, also
// after a failure), else through its own methods. A class derived from the
// legacy generator may draw differently, so only the class itself is copied.
template <class Body> py::object with_rng(py::handle rng, Body &&body) {
    MT19937 g;
    const py::object legacy = py::module_::import("numpy.random").attr("RandomState");
    if (Py_TYPE(rng.ptr()) == reinterpret_cast<PyTypeObject *>(legacy.ptr()) && g.load(rng)) {
        NativeRng native{g};
        py::object result;
        try {
            result = body(native);
        } catch (abi::__forced_unwind &) {
            park_thread(); // the generator cannot be written back without the GIL
        } catch (...) {
            g.store(rng);
            throw;
        }
        g.store(rng);
        return result;
    }
    PyRng generic{rng};
    return body(generic);
}

py::object build_tree(Call &c) {
    ExitGate gate;
    Rows r = rows_of(c, c[1]);
    const int64_t height = to_int64(c[2]);
    const int64_t max_height = to_int64(c[3]);
    NodeMaker maker(c.lookup("IsolationTreeNode"));
    return with_rng(c[4], [&](auto &rng) {
        if constexpr (std::is_same_v<std::remove_reference_t<decltype(rng)>, PyRng>) {
            // The caller's generator runs Python code between the reads of
            // the rows: they are read from a copy that only this call holds.
            r = rows_of(c, c.lookup("np").attr("array")(r.array));
        }
        return maker.make(grow_one(r, height, max_height, rng));
    });
}

py::object sample_feature_range(Call &c) {
    py::object X = c.lookup("np").attr("asarray")(c[1]);
    py::tuple shape = X.attr("shape");
    if (shape.size() < 2) throw py::index_error("tuple index out of range");
    const int64_t d = to_int64(shape[1]);
    py::object feature = with_rng(c[2], [&](auto &rng) -> py::object {
        using R = std::remove_reference_t<decltype(rng)>;
        if constexpr (std::is_same_v<R, PyRng>) {
            return rng.rng.attr("randint")(0, d);
        } else {
            return py::int_(rng.randint(d));
        }
    });
    py::object column = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), feature)];
    return py::make_tuple(feature, column.attr("max")(), column.attr("min")());
}

std::vector<py::object> trees_or_raise(py::handle self) {
    py::object trees = self.attr("trees");
    if (!truthy(trees)) throw py::value_error("Call fit() before decision_function()");
    return list_of(trees);
}

// c(max_samples). For a fractional max_samples the trees were grown on the
// sample size that fit drew, which every root records as its size.
double normaliser(Call &c, py::handle self, const std::vector<py::object> &trees) {
    py::object ms = self.attr("max_samples");
    if (PyFloat_Check(ms.ptr())) return c_checked(c, trees.front().attr("size"));
    return c_checked(c, ms);
}

py::object decision_function(Call &c) {
    ExitGate gate;
    py::handle self = c[0];
    std::vector<py::object> trees = trees_or_raise(self);
    py::array_t<double> sums = path_sums(c, c[1], trees);
    const double cn = normaliser(c, self, trees);
    // With fewer than two rows per tree every path length is 0 and so is the
    // normaliser: the scores are then the plain negated mean path lengths.
    const double norm = cn == 0.0 ? 1.0 : cn;
    const double count = static_cast<double>(trees.size());
    double *s = sums.mutable_data();
    const py::ssize_t n = sums.size();
    for (py::ssize_t i = 0; i < n; ++i) s[i] = -((s[i] / count) / norm);
    return sums;
}

py::object predict(Call &c) {
    py::handle self = c[0];
    py::object np = c.lookup("np");
    py::object scores = self.attr("decision_function")(c[1]);
    if (self.attr("threshold_").is_none()) {
        py::object q = py::int_(100) * (py::int_(1) - self.attr("contamination"));
        self.attr("threshold_") = np.attr("percentile")(scores, q);
    }
    py::object threshold = self.attr("threshold_");
    py::object below =
        py::reinterpret_steal<py::object>(
            PyObject_RichCompare(scores.ptr(), threshold.ptr(), Py_LE));
    if (!below) throw py::error_already_set();
    return np.attr("where")(below, -1, 1);
}

py::object node_init_fn(Call &c) {
    const auto &fields = field_names();
    for (size_t i = 0; i < 6; ++i) {
        if (PyObject_SetAttr(c[0].ptr(), fields[i], c[i + 1].ptr()) < 0)
            throw py::error_already_set();
    }
    return py::none();
}

constexpr const char *FOREST_PARAMETERS[] = {"n_estimators", "max_samples", "contamination",
                                             "random_state"};

py::object forest_init(Call &c) {
    size_t i = 1;
    for (const char *name : FOREST_PARAMETERS) c[0].attr(name) = c[i++];
    c[0].attr("trees") = py::list();
    c[0].attr("threshold_") = py::none();
    return py::none();
}

py::object forest_to_dict(Call &c) {
    py::handle self = c[0];
    py::dict d;
    for (const char *key : FOREST_PARAMETERS) d[key] = self.attr(key);
    d["threshold_"] = self.attr("threshold_");
    py::list trees;
    for (py::handle t : py::iter(self.attr("trees"))) trees.append(t.attr("to_dict")());
    d["trees"] = trees;
    return d;
}

py::object forest_from_dict(Call &c) {
    py::handle doc = c[1];
    py::dict kwargs;
    for (const char *key : FOREST_PARAMETERS) {
        py::str k(key);
        kwargs[k] = read_key(doc, k.ptr());
    }
    py::object forest = steal(PyObject_Call(c[0].ptr(), py::tuple().ptr(), kwargs.ptr()));
    forest.attr("threshold_") = read_key(doc, py::str("threshold_").ptr());
    py::object node_from = c.lookup("IsolationTreeNode").attr("from_dict");
    py::list trees;
    for (py::handle t : py::iter(read_key(doc, py::str("trees").ptr()))) trees.append(node_from(t));
    forest.attr("trees") = trees;
    return forest;
}

} // namespace

ZF_MODULE(m) {
    m.import("numpy", "np");

    ClassDef node(m, "IsolationTreeNode", py::tuple(),
                  "A node of an isolation tree: an inner node splits on one column, a leaf\n"
                  "records how many training rows reached it.");
    node.method({.name = "__init__",
                 .args = {arg("self"),
                          arg("split_feature").k(Kind::Int).opt().dnone(),
                          arg("split_value").k(Kind::Float).opt().dnone(),
                          arg("size").k(Kind::Int).opt().dnone(),
                          arg("left").ann("Optional[IsolationTreeNode]").dnone(),
                          arg("right").ann("Optional[IsolationTreeNode]").dnone(),
                          arg("height").k(Kind::Int).d(0)},
                 .returns = "None",
                 .doc = "Create a node. Rows whose value in split_feature is below split_value\n"
                        "go left, all others right."},
                node_init_fn);
    node.method({.name = "to_dict",
                 .args = {arg("self")},
                 .returns = "Dict[str, Any]",
                 .doc = "The node document of this node and its whole subtree."},
                [](Call &c) -> py::object { return node_to_dict(c[0], c.func); });
    node.class_method({.name = "from_dict",
                       .args = {arg("cls"), arg("node_dict").k(Kind::Dict).ann("Dict[str, Any]")},
                       .returns = "IsolationTreeNode",
                       .doc = "A new node, with its subtree, built from a node document."},
                      [](Call &c) -> py::object { return node_from_dict(c[0], c[1], c.func); });
    py::object node_cls = node.finish();
    // kept for good: scoring and growing recognise the node class by it
    node_init = py::object(node_cls.attr("__dict__")["__init__"]).release().ptr();

    ClassDef cls(m, "IsolationForest", py::tuple(),
                 "Isolation forest for outlier detection on numeric feature vectors.");
    cls.method({.name = "__init__",
                .args = {arg("self"), arg("n_estimators").k(Kind::Int).d(100),
                         arg("max_samples").ann("Union[int, float]").d(256),
                         arg("contamination").k(Kind::FloatConv).d(0.1),
                         arg("random_state").k(Kind::Int).opt().dnone()},
                .returns = "None",
                .doc = "n_estimators trees, each grown on max_samples rows (a count, or a\n"
                       "fraction of the training rows when a float); contamination is the share\n"
                       "of the first batch given to predict that is labelled as outliers;\n"
                       "random_state seeds the generator of every fit."},
               forest_init);
    cls.method({.name = "fit",
                .args = {arg("self"), arg("X").ann("np.ndarray")},
                .returns = "IsolationForest",
                .doc = "Grow n_estimators trees on random row subsamples of X, replacing the\n"
                       "former trees and threshold. Returns the model."},
               fit);
    cls.method({.name = "_build_tree",
                .args = {arg("self"), arg("X").ann("np.ndarray"),
                         arg("height").k(Kind::Int),
                         arg("max_height").k(Kind::Int),
                         arg("rng").ann("np.random.RandomState")},
                .returns = "IsolationTreeNode",
                .doc = "Grow the subtree for the rows X reaching a node at depth height."},
               build_tree);
    cls.method({.name = "_sample_feature_range",
                .args = {arg("self"), arg("X").ann("np.ndarray"),
                         arg("rng").ann("np.random.RandomState")},
                .returns = "Tuple[int, float, float]",
                .doc = "A random column of X with its maximum and its minimum."},
               sample_feature_range);
    cls.method({.name = "decision_function",
                .args = {arg("self"), arg("X").ann("np.ndarray")},
                .returns = "np.ndarray",
                .doc = "Anomaly scores, one per row: the mean path length over the trees\n"
                       "divided by c(max_samples), negated. Higher scores are easier to isolate."},
               decision_function);
    cls.method({.name = "predict",
                .args = {arg("self"), arg("X").ann("np.ndarray")},
                .returns = "np.ndarray",
                .doc = "Labels, one per row: 1 above the threshold, -1 at or below it. The first\n"
                       "call fixes the threshold at the (1 - contamination) percentile of its\n"
                       "scores."},
               predict);
    cls.method({.name = "_compute_path_length",
                .args = {arg("self"), arg("X").ann("np.ndarray"),
                         arg("tree").ann("IsolationTreeNode")},
                .returns = "np.ndarray",
                .doc = "Path length of every row of X through one tree: the depth of the node\n"
                       "where it ends plus c of that node's size."},
               [](Call &c) -> py::object {
                   std::vector<py::object> one{py::reinterpret_borrow<py::object>(c[2])};
                   return path_sums(c, c[1], one);
               });
    cls.static_method({.name = "_average_path_length",
                       .args = {arg("n_samples").k(Kind::Int)},
                       .returns = "float",
                       .doc = "c(n): the average path length of an unsuccessful search in a\n"
                              "random binary tree over n rows; 0.0 for n <= 1."},
                      [](Call &c) -> py::object { return py::float_(c_of_pyint(c, c[0])); });
    cls.method({.name = "to_dict",
                .args = {arg("self")},
                .returns = "Dict[str, Any]",
                .doc = "The model document: construction parameters, threshold and trees."},
               forest_to_dict);
    cls.class_method({.name = "from_dict",
                      .args = {arg("cls"), arg("model_dict").k(Kind::Dict).ann("Dict[str, Any]")},
                      .returns = "IsolationForest",
                      .doc = "A new forest built from a model document."},
                     forest_from_dict);
    cls.finish();

    if (m.is_main()) {
        py::object np = m.get("np");
        py::object print = m.get("print");
        py::object rng = np.attr("random").attr("RandomState")(0);
        py::object inliers = rng.attr("normal")(py::arg("size") = py::make_tuple(500, 2));
        py::object outliers = rng.attr("uniform")(-6, 6, py::arg("size") = py::make_tuple(10, 2));
        py::object X = np.attr("vstack")(py::make_tuple(inliers, outliers));
        py::object forest = m.get("IsolationForest")(py::arg("n_estimators") = 50,
                                                     py::arg("contamination") = 0.02,
                                                     py::arg("random_state") = 42);
        forest.attr("fit")(X);
        py::object scores = forest.attr("decision_function")(X);
        py::object labels = forest.attr("predict")(X);
        print("trees:", py::len(forest.attr("trees")), "rows:", py::len(X));
        print("threshold:", forest.attr("threshold_"));
        print("mean score, inliers: ", scores[py::slice(0, 500, 1)].attr("mean")());
        print("mean score, outliers:", scores[py::slice(500, 510, 1)].attr("mean")());
        print("labelled 1:", (labels.attr("__eq__")(1)).attr("sum")(), "of", py::len(X),
              "(planted outliers: rows 500-509)");
        py::object planted = labels[py::slice(500, 510, 1)];
        print("planted outliers found:", planted.attr("__eq__")(1).attr("sum")());
        py::object doc = py::module_::import("json").attr("loads")(
            py::module_::import("json").attr("dumps")(forest.attr("to_dict")()));
        py::object restored = m.get("IsolationForest").attr("from_dict")(doc);
        py::object same = np.attr("array_equal")(restored.attr("predict")(X), labels);
        print("restored from JSON labels the same:", same);
    }
}
