#include "algorithms/isotrees/grow.hpp"

#include "algorithms/isotrees/nodes.hpp"
#include "algorithms/isotrees/rows.hpp"

#include "zf/kernel/mt19937.hpp"
#include "zf/runtime/gc_pause.hpp"
#include "zf/runtime/gil.hpp"
#include "zf/runtime/pycall.hpp"
#include "zf/runtime/pyops.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zf::isotrees {

namespace {

// Errors of the tree grower: kept as type and text, since they may arise
// while the GIL is released. They are pybind11 built-in exceptions, so that
// every entry point turns one that reaches it into the Python error it names.

struct KernelError : py::builtin_exception {
    PyObject *type;
    KernelError(PyObject *t, const std::string &message)
        : py::builtin_exception(message), type(t) {}
    void set_error() const override { PyErr_SetString(type, what()); }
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
// Tree growing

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

// Grows one tree on all rows of X in their order (the body of _build_tree).
template <class Rng>
std::vector<Grown> grow_one(const Rows &r, int64_t height, int64_t max_height, Rng &rng) {
    std::vector<Grown> out;
    with_type(r.dtype, [&](auto tag) {
        using S = ElementOf<decltype(tag)>;
        std::vector<int64_t> rows(static_cast<size_t>(r.n));
        std::iota(rows.begin(), rows.end(), int64_t(0));
        Grower<S, Rng> grower(static_cast<const S *>(r.data), r.d, max_height, rng, out);
        grower.grow(rows.data(), r.n, height);
    });
    return out;
}

// Grows the trees of one fit. Stops at the first failure, keeping the trees
// completed before it, and before a tree once the thread is to end at exit.
template <class I>
std::optional<KernelError> grow_forest(const Rows &r, int64_t n_trees, int64_t k,
                                       int64_t max_height, MT19937 &g,
                                       std::vector<std::vector<Grown>> &trees) {
    std::vector<I> rows;
    PermutationHead sampler;
    NativeRng rng{g};
    return with_type(r.dtype, [&](auto tag) -> std::optional<KernelError> {
        using S = ElementOf<decltype(tag)>;
        for (int64_t t = 0; t < n_trees; ++t) {
            if (exit_due()) break; // the fit ends (exit_point) once the GIL is back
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

// Runs body with draws from `rng`: from the C++ copy of its stream when it is
// a legacy MT19937 generator (the state is written back afterwards, also
// after a failure; a thread stopped at interpreter exit parks instead, as the
// generator cannot be written back without the GIL), else through its own
// methods. A class derived from the legacy generator may draw differently,
// so only the class itself is copied.
template <class Body> py::object with_rng(py::handle rng, Body &&body) {
    MT19937 g;
    const py::object legacy = py::module_::import("numpy.random").attr("RandomState");
    if (Py_TYPE(rng.ptr()) == reinterpret_cast<PyTypeObject *>(legacy.ptr()) && g.load(rng)) {
        NativeRng native{g};
        py::object result;
        try_finally([&] { result = body(native); }, [&] { g.store(rng); });
        return result;
    }
    PyRng generic{rng};
    return body(generic);
}

} // namespace

py::object fit(Call &c) {
    using P = FitParams;
    return gated([&]() -> py::object {
        py::handle self = c[P::at<"self">];
        py::object np = c.lookup("np");
        // Everything that can fail before growing leaves the former trees.
        py::object rs = np.attr("random").attr("RandomState")(self.attr("random_state"));
        Rows r = rows_of(c, c[P::at<"X">]);
        const py::int_ k = rows_per_tree(c, self.attr("max_samples"), r.n);
        const int64_t max_height = height_limit(np, k);

        // A refit starts afresh: no trees, and no threshold fixed on the old ones.
        self.attr("trees") = py::list();
        self.attr("threshold_") = py::none();
        const int64_t n_trees = std::max<int64_t>(0, to_int64(index_of(self.attr("n_estimators"))));
        if (n_trees == 0) return py::reinterpret_borrow<py::object>(self);
        if (k > py::int_(r.n)) larger_sample_than_population();

        auto [grown, failure] = grow_trees(rs, r, n_trees, to_int64(k), max_height);
        exit_point(); // the trees grown so far are freed as the thread ends
        NodeMaker maker(c.lookup("IsolationTreeNode"));
        py::list trees;
        {
            // A forest is thousands of new objects, none of them garbage: left
            // to itself, the collector would scan them (and all older objects,
            // every few fits) while they are made.
            GcPaused paused;
            for (const auto &t : grown) {
                exit_point();
                trees.append(maker.make(t));
            }
        }
        self.attr("trees") = trees;
        if (failure) throw *failure;
        return py::reinterpret_borrow<py::object>(self);
    });
}

py::object build_tree(Call &c) {
    using P = BuildTreeParams;
    return gated([&]() -> py::object {
        Rows r = rows_of(c, c[P::at<"X">]);
        const int64_t height = to_int64(c[P::at<"height">]);
        const int64_t max_height = to_int64(c[P::at<"max_height">]);
        NodeMaker maker(c.lookup("IsolationTreeNode"));
        return with_rng(c[P::at<"rng">], [&](auto &rng) {
            if constexpr (std::is_same_v<std::remove_reference_t<decltype(rng)>, PyRng>) {
                // The caller's generator runs Python code between the reads of
                // the rows: they are read from a copy that only this call holds.
                r = rows_of(c, c.lookup("np").attr("array")(r.array));
            }
            return maker.make(grow_one(r, height, max_height, rng));
        });
    });
}

py::object sample_feature_range(Call &c) {
    using P = SampleFeatureRangeParams;
    py::object X = c.lookup("np").attr("asarray")(c[P::at<"X">]);
    py::tuple shape = X.attr("shape");
    if (shape.size() < 2) throw py::index_error("tuple index out of range");
    const int64_t d = to_int64(shape[1]);
    py::object feature = with_rng(c[P::at<"rng">], [&](auto &rng) -> py::object {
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

} // namespace zf::isotrees
