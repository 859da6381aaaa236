#include "algorithms/isotrees/score.hpp"

#include "algorithms/isotrees/nodes.hpp"
#include "algorithms/isotrees/rows.hpp"

#include "zf/kernel/parallel.hpp"
#include "zf/runtime/gil.hpp"
#include "zf/runtime/pycall.hpp"
#include "zf/runtime/pyops.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zf::isotrees {

namespace {

// ---------------------------------------------------------------------------
// The average path length, avg_path_length(n) = 2 (ln(n - 1) + gamma) - 2 (n - 1) / n.

constexpr double EULER_GAMMA = 0.5772156649015329;

double avg_path_length_from_log(int64_t n, double log_n_minus_1) {
    return 2.0 * (log_n_minus_1 + EULER_GAMMA) -
           (2.0 * static_cast<double>(n - 1)) / static_cast<double>(n);
}

constexpr int64_t EXACT_LIMIT = int64_t(1) << 52; // 2(n - 1) and n exact in a double

[[noreturn]] void raise_n_samples_type(py::handle given) {
    throw py::type_error(type_error_text("n_samples", "int", given));
}

// avg_path_length for what must be an exact int.
double avg_path_length_checked(Call &c, py::handle n) {
    if (!PyLong_CheckExact(n.ptr())) raise_n_samples_type(n);
    return avg_path_length(c, n);
}

// avg_path_length for many sizes at once (one NumPy logarithm call).
class AvgPathLengthTable {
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
        for (size_t i = 0; i < sizes_.size(); ++i)
            values_[i] = avg_path_length_from_log(sizes_[i], l(i));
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
// The trees flattened per call.

// A node of a flattened tree. Leaves, and nodes whose use raises an error,
// are their own children (with column 0 as a stand-in), so that walks can take
// exactly as many steps as the tree is deep, all rows in lockstep.
struct Flat {
    double value;     // split point; in a leaf the path length h + avg_path_length(size)
    int32_t feature;  // column tested
    int32_t child[2]; // left and right child, as indexes relative to the tree's root
    int32_t error;    // -1, or the index of the error that reaching the node raises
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
        base_ = static_cast<int64_t>(nodes.size());
        roots.push_back(base_);
        TreeState t;
        t.stack.push_back({py::reinterpret_borrow<py::object>(root), -1, 0, 0});
        while (!t.stack.empty()) {
            Item it = std::move(t.stack.back());
            t.stack.pop_back();
            path_.resize(it.depth);
            if (seen_before(t, it)) continue;
            expand(t, it, add_node(t, it));
        }
        depths.push_back(t.shared ? longest_path(base_) : t.deepest);
    }

    // Fills in the leaves' path lengths once every tree is added.
    void finish() {
        table_.compute(c_);
        for (const auto &l : leaves_) {
            const double avg_len = l.big ? l.avg_len : table_(l.size);
            nodes[l.index].value = l.height + avg_len;
        }
    }

  private:
    // A node object still to be added, and where it goes.
    struct Item {
        py::object node;
        int64_t parent; // -1 for the root
        int side;       // which child of the parent: 0 left, 1 right
        size_t depth;
    };

    // What the flattening of one tree keeps track of.
    struct TreeState {
        std::unordered_map<PyObject *, int32_t> copies; // node object -> its index in the tree
        std::vector<py::object> held; // keeps those objects, and so their addresses, alive
        std::vector<Item> stack;
        bool shared = false;
        int64_t deepest = 0;
    };

    // A leaf whose path length finish() fills in.
    struct LeafRef {
        size_t index;
        double height;
        int64_t size;
        bool big;       // size beyond the table: avg_len computed on its own
        double avg_len;
    };

    void link(const Item &it, int32_t child) {
        if (it.parent >= 0) nodes[static_cast<size_t>(it.parent)].child[it.side] = child;
    }

    // Whether the item's node object was added before: then it is linked to
    // that copy (a cycle is refused).
    bool seen_before(TreeState &t, const Item &it) {
        auto seen = t.copies.find(it.node.ptr());
        if (seen == t.copies.end()) return false;
        if (std::find(path_.begin(), path_.end(), it.node.ptr()) != path_.end())
            throw py::value_error("tree nodes form a cycle");
        link(it, seen->second);
        t.shared = true;
        return true;
    }

    // Adds the item's node as a leaf for now (its own children); returns its
    // index in `nodes`.
    int64_t add_node(TreeState &t, const Item &it) {
        const int64_t idx = static_cast<int64_t>(nodes.size());
        if (idx - base_ >= std::numeric_limits<int32_t>::max())
            throw py::value_error("tree too large to score");
        const int32_t self = static_cast<int32_t>(idx - base_);
        nodes.push_back(Flat{0.0, 0, {self, self}, -1});
        link(it, self);
        t.copies.emplace(it.node.ptr(), self);
        t.held.push_back(it.node);
        t.deepest = std::max<int64_t>(t.deepest, static_cast<int64_t>(it.depth));
        path_.push_back(it.node.ptr());
        return idx;
    }

    // Reads the node at `idx`: an inner node with both children gets its
    // split and its children queued, any other is a leaf.
    void expand(TreeState &t, const Item &it, int64_t idx) {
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
            return;
        }
        if (!left.is_none() && !right.is_none()) {
            if (!inner(node, idx)) return;
            t.stack.push_back({right, idx, 1, it.depth + 1});
            t.stack.push_back({left, idx, 0, it.depth + 1});
        } else {
            leaf(node, idx);
        }
    }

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

    void bad_new(int64_t idx, PyObject *type, const std::string &msg) {
        PyErr_SetString(type, msg.c_str());
        py::error_already_set e;
        bad(idx, e);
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

    // The column a split_feature `f` names, counted from the end when
    // negative, or nothing once the node has its error (what indexing a row
    // with f would raise).
    std::optional<int32_t> split_column(int64_t idx, const py::object &f) {
        if (PyBool_Check(f.ptr()) || !PyIndex_Check(f.ptr())) {
            bad_new(idx, PyExc_IndexError,
                    "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) "
                    "and integer or boolean arrays are valid indices");
            return std::nullopt;
        }
        if (d_ < 0) {
            bad_new(idx, PyExc_IndexError, "invalid index to scalar variable.");
            return std::nullopt;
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
            return std::nullopt;
        }
        return static_cast<int32_t>(col);
    }

    // Sets the split of the inner node at `idx`; false once it has its error.
    bool inner(NodeView &node, int64_t idx) {
        try {
            const py::object &f = node.get(NodeView::SPLIT_FEATURE);
            const py::object &v = node.get(NodeView::SPLIT_VALUE);
            const std::optional<int32_t> col = split_column(idx, f);
            if (!col) return false;
            double value;
            if (!number(idx, v, value,
                        std::string("'<' not supported between instances of 'float' and '") +
                            Py_TYPE(v.ptr())->tp_name + "'"))
                return false;
            Flat &nd = nodes[static_cast<size_t>(idx)];
            nd.value = value;
            nd.feature = *col;
            nd.child[0] = nd.child[1] = -1; // set when the children are added
            return true;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            bad(idx, e);
            return false;
        }
    }

    // Notes the leaf at `idx` for finish(), unless it has its error.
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
                l.avg_len = avg_path_length(c_, size);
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

    Call &c_;
    int64_t d_;
    int64_t base_ = 0; // index of the current tree's root
    AvgPathLengthTable table_;
    std::vector<LeafRef> leaves_;
    std::vector<PyObject *> path_; // node objects from the root to the one being added
    PyTypeObject *last_type_ = nullptr;
    bool last_plain_ = false;
};

// ---------------------------------------------------------------------------
// Walking the rows. A block of rows goes through one tree after the other;
// within a tree, eight rows at a time advance one level per step, so that
// their walks overlap.

// The first failing node reached: by tree, then by row.
struct WalkFailure {
    int64_t key = std::numeric_limits<int64_t>::max(); // tree * rows + row
    int32_t error = -1;
};

// Where each of the m rows at `rows` ends in `tree`, after `levels` steps.
template <class S>
[[gnu::always_inline]] inline void walk_tree(const Flat *tree, int64_t levels, const S *rows,
                                             int64_t stride, int64_t m, int32_t *at) {
    using E = Elem<S>;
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
                const bool below = E::less(E::load(g0 + u * stride + nd.feature), nd.value);
                a[u] = nd.child[below ? 0 : 1];
            }
        }
        for (int64_t u = 0; u < G; ++u) at[r + u] = a[u];
    }
    for (; r < m; ++r) {
        int32_t a = 0;
        for (int64_t level = levels; level > 0; --level) {
            const Flat &nd = tree[a];
            const bool below = E::less(E::load(rows + r * stride + nd.feature), nd.value);
            a = nd.child[below ? 0 : 1];
        }
        at[r] = a;
    }
}

// Adds the path lengths of the nodes the m rows ended at to their sums; a
// row that reached a failing node is noted instead (first_key: its key for
// the block's first row).
[[gnu::always_inline]] inline void add_path_lengths(const Flat *tree, const int32_t *at,
                                                    int64_t m, int64_t first_key, double *acc,
                                                    WalkFailure &fail) {
    for (int64_t r = 0; r < m; ++r) {
        const Flat &nd = tree[at[r]];
        if (nd.error < 0) {
            acc[r] += nd.value;
        } else if (first_key + r < fail.key) {
            fail = WalkFailure{first_key + r, nd.error};
        }
    }
}

constexpr int64_t BLOCK = 128; // rows that go through the trees together

// Hands the n rows out to the threads of a walk, a run of blocks at a time,
// and stops once the calling thread is to end at interpreter exit. Only that
// thread may ask (exit_due tells a thread about itself); the others stop on
// its word.
class RowRuns {
  public:
    RowRuns(int64_t n, int64_t n_trees)
        // about as much work per run as the walk gives each thread at least
        : n_(n), run_(BLOCK * std::max<int64_t>(1, (int64_t(1) << 15) /
                                                        (BLOCK * std::max<int64_t>(n_trees, 1)))) {}

    // The next run [r0, r1) for the asking thread (caller: the one that made
    // the call); false once the rows are all handed out or the walk stops.
    bool next(bool caller, int64_t &r0, int64_t &r1) {
        if (caller && exit_due()) stopped_.store(true, std::memory_order_relaxed);
        if (stopped_.load(std::memory_order_relaxed)) return false;
        r0 = next_.fetch_add(run_, std::memory_order_relaxed);
        if (r0 >= n_) return false;
        r1 = std::min(n_, r0 + run_);
        return true;
    }

  private:
    int64_t n_, run_;
    std::atomic<int64_t> next_{0};
    std::atomic<bool> stopped_{false};
};

// The sums of the rows r0 .. r1 of the n rows at `base`, block by block.
template <class S>
void walk_range(const Flattener &f, const S *base, int64_t stride, int64_t n, int64_t r0,
                int64_t r1, double *out, WalkFailure &fail) {
    const int64_t n_trees = static_cast<int64_t>(f.roots.size());
    int32_t at[BLOCK];
    // the block's sums, written out once it is done (the next block may be
    // another thread's)
    double acc[BLOCK];
    for (int64_t b0 = r0; b0 < r1; b0 += BLOCK) {
        const int64_t m = std::min(BLOCK, r1 - b0);
        const S *rows = base + b0 * stride;
        for (int64_t r = 0; r < m; ++r) acc[r] = 0.0;
        for (int64_t t = 0; t < n_trees; ++t) {
            const Flat *tree = f.nodes.data() + f.roots[static_cast<size_t>(t)];
            walk_tree(tree, f.depths[static_cast<size_t>(t)], rows, stride, m, at);
            add_path_lengths(tree, at, m, t * n + b0, acc, fail);
        }
        std::copy(acc, acc + m, out + b0);
    }
}

// Sum of the path lengths of each row over the trees, added in tree order,
// the rows shared out over the usable cores. Returns the index of the error
// to raise first (that of the first tree, then the first row, to reach a
// failing node), or -1. Stops early, leaving rows out, once the calling
// thread is to end at interpreter exit.
template <class S>
int64_t walk_rows(const Flattener &f, const S *x, int64_t d, int64_t n, double *out) {
    const int64_t n_trees = static_cast<int64_t>(f.roots.size());
    // Without columns only leaves can be reached; they read a stand-in.
    const S zero{};
    const S *base = d > 0 ? x : &zero;
    const int64_t stride = d > 0 ? d : 0;
    const int64_t work = n * std::max<int64_t>(n_trees, 1);
    const int64_t threads =
        std::min<int64_t>(usable_cpus(), std::max<int64_t>(1, work / (int64_t(1) << 15)));
    std::vector<WalkFailure> fails(static_cast<size_t>(threads));
    RowRuns runs(n, n_trees);
    const std::thread::id caller = std::this_thread::get_id();
    run_parts(threads, [&](int64_t k) {
        const bool on_caller = std::this_thread::get_id() == caller;
        int64_t r0, r1;
        while (runs.next(on_caller, r0, r1))
            walk_range(f, base, stride, n, r0, r1, out, fails[static_cast<size_t>(k)]);
    });
    WalkFailure first;
    for (const auto &fl : fails)
        if (fl.key < first.key) first = fl;
    return first.error;
}

// Path length sums of all rows of X over `trees`.
py::array_t<double> path_sums(Call &c, py::handle X, const std::vector<py::object> &trees) {
    // the walk of every scoring call, _compute_path_length's too
    return gated([&]() -> py::array_t<double> {
        Rows r = rows_of(c, X);
        Flattener f(c, r.d);
        for (const auto &t : trees) {
            exit_point();
            f.add_tree(t);
        }
        f.finish();
        py::array_t<double> out(static_cast<py::ssize_t>(r.n));
        double *o = out.mutable_data();
        int64_t error = -1;
        with_type(r.dtype, [&](auto tag) {
            using S = ElementOf<decltype(tag)>;
            GilReleased released;
            error = walk_rows(f, static_cast<const S *>(r.data), r.d, r.n, o);
        });
        exit_point(); // a walk stopped at exit: its sums are dropped as the thread ends
        if (error >= 0) {
            py::object e = f.errors[static_cast<size_t>(error)];
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e.ptr())), e.ptr());
            throw py::error_already_set();
        }
        return out;
    });
}

std::vector<py::object> list_of(py::handle seq) {
    std::vector<py::object> items;
    for (py::handle h : py::iter(seq)) items.push_back(py::reinterpret_borrow<py::object>(h));
    return items;
}

std::vector<py::object> trees_or_raise(py::handle self) {
    py::object trees = self.attr("trees");
    if (!truthy(trees)) throw py::value_error("Call fit() before decision_function()");
    return list_of(trees);
}

// avg_path_length(max_samples). For a fractional max_samples the trees were
// grown on the sample size that fit drew, which every root records as its size.
double normaliser(Call &c, py::handle self, const std::vector<py::object> &trees) {
    py::object ms = self.attr("max_samples");
    if (PyFloat_Check(ms.ptr())) return avg_path_length_checked(c, trees.front().attr("size"));
    return avg_path_length_checked(c, ms);
}

} // namespace

double avg_path_length(Call &c, py::handle n) {
    py::int_ one(1);
    if (py::reinterpret_borrow<py::object>(n) <= one) return 0.0;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (!overflow && v < EXACT_LIMIT) {
        py::object lg = c.lookup("np").attr("log")(static_cast<double>(v - 1));
        return avg_path_length_from_log(v, as_double(lg));
    }
    // beyond exact doubles: the formula on Python numbers
    py::object nm1 = py::reinterpret_borrow<py::object>(n) - one;
    py::object lg = c.lookup("np").attr("log")(nm1);
    py::int_ two(2);
    py::object first = two * (lg + py::float_(EULER_GAMMA));
    py::object second = py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide((two * nm1).ptr(), n.ptr()));
    if (!second) throw py::error_already_set();
    return as_double(first - second);
}

py::object decision_function(Call &c) {
    using P = ScoreParams;
    py::handle self = c[P::at<"self">];
    std::vector<py::object> trees = trees_or_raise(self);
    py::array_t<double> sums = path_sums(c, c[P::at<"X">], trees);
    const double avg_len = normaliser(c, self, trees);
    // With fewer than two rows per tree every path length is 0 and so is the
    // normaliser: the scores are then the plain negated mean path lengths.
    const double norm = avg_len == 0.0 ? 1.0 : avg_len;
    const double count = static_cast<double>(trees.size());
    double *s = sums.mutable_data();
    const py::ssize_t n = sums.size();
    for (py::ssize_t i = 0; i < n; ++i) s[i] = -((s[i] / count) / norm);
    return sums;
}

py::object predict(Call &c) {
    using P = ScoreParams;
    py::handle self = c[P::at<"self">];
    py::object np = c.lookup("np");
    py::object scores = self.attr("decision_function")(c[P::at<"X">]);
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

py::object compute_path_length(Call &c) {
    using P = TreePathParams;
    std::vector<py::object> one{py::reinterpret_borrow<py::object>(c[P::at<"tree">])};
    return path_sums(c, c[P::at<"X">], one);
}

py::object average_path_length_method(Call &c) {
    using P = AvgPathLengthParams;
    return py::float_(avg_path_length(c, c[P::at<"n_samples">]));
}

} // namespace zf::isotrees
