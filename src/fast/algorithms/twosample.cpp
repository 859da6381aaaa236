// Two-sample test: the maximum mean discrepancy between two samples of
// embedding rows under a kernel, with a permutation p-value.
//
// The statistic of any one labelling is NumPy's evaluation (`sq_unclamped`). A
// test evaluates the observed labelling that way, and then counts how many
// random relabellings reach the observed statistic. They are drawn from
// NumPy's process-wide generator as a plain loop draws them (on a copy of its
// Mersenne-Twister state, the next round while the current one is valued),
// and valued a round at a time with one matrix product through NumPy, so that
// the bulk of the work runs on its BLAS threads: the 0/1 label rows times the
// kernel matrix or, for the cosine kernel K = Zn Zn^T, times the normalised
// rows Zn, the squared norms of whose products are the quadratic forms. NumPy
// evaluates a labelling in the matrix's own precision; when rounding could
// put a labelling on either side of the observed value, that labelling is
// evaluated again through NumPy. So the count is the one NumPy's own
// evaluation gives, labelling by labelling.
//
// twosample/fork_guard, next to this file, keeps forks away from the
// generator's lock and the products while a test holds them.
#include "algorithms/twosample/fork_guard.hpp"

#include "zf/runtime/gil.hpp"
#include "zf/kernel/parallel.hpp"
#include "zf/runtime/module.hpp"
#include "zf/kernel/mt19937.hpp"
#include "zf/runtime/pycall.hpp"
#include "zf/runtime/pyops.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace zf;
using namespace zf::twosample;

namespace {

// ---------------------------------------------------------------------------
// NumPy evaluation of one labelling

// NumPy's products run on its BLAS threads without the GIL, most of a test's
// time: a daemon thread stops for good rather than start one while the
// interpreter exits, or where the ending interpreter stops it (zf/gil.hpp).
// Not while this thread holds NumPy's generator lock (a round drawn beside
// a product): stopping then would leave the generator locked for good.
// No fork meanwhile (twosample/fork_guard.hpp).
py::object matmul(py::handle a, py::handle b) {
    if (!holds_generator_lock()) exit_point();
    ForkHold no_fork;
    return steal(parked([&] { return PyNumber_MatrixMultiply(a.ptr(), b.ptr()); }));
}

// `draw(args...)`, a call that draws from NumPy's generator: NumPy holds its
// lock meanwhile, and may hold it while it waits for the GIL, so no fork is
// made until the call is done (twosample/fork_guard.hpp).
template <class... Args> py::object drawn(py::handle draw, Args &&...args) {
    ForkHold no_fork;
    return draw(std::forward<Args>(args)...);
}

// `slice(None, stop)`, as in `obj[:stop]`
py::object up_to(int64_t stop) {
    return steal(PySlice_New(nullptr, py::int_(stop).ptr(), nullptr));
}

// `lab[index] = 1.0`
void set_ones(py::handle lab, py::handle index) { set_item(lab, index, py::float_(1.0)); }

// Unbiased squared MMD estimate of one labelling, before clamping. The pair
// sums are products with the whole matrix, never submatrices; a side with
// fewer than two points adds no within-sample term and an empty side removes
// the cross term.
py::object sq_unclamped(py::handle np, py::handle K, py::handle lab_x, py::handle n_x,
                        py::handle lab_y, py::handle n_y) {
    py::object sum = np.attr("sum");

    py::object K_labx = matmul(K, lab_x);
    py::object sum_x = matmul(lab_x, K_labx);
    // read after the first products, so that a matrix they refuse fails there
    py::object diag = K.attr("diagonal")();
    py::object diag_x = sum(diag * lab_x);

    py::object K_laby = matmul(K, lab_y);
    py::object sum_y = matmul(lab_y, K_laby);
    py::object diag_y = sum(diag * lab_y);

    py::object sum_xy = matmul(lab_x, K_laby);

    py::object sum_x_ij = sum_x - diag_x;
    py::object sum_y_ij = sum_y - diag_y;
    py::int_ zero(0), one(1), two(2);
    py::object denom_x = n_x * (n_x - one);
    py::object denom_y = n_y * (n_y - one);

    py::object result = py::float_(0.0);
    if (denom_x > zero) result = result + sum_x_ij / denom_x;
    if (denom_y > zero) result = result + sum_y_ij / denom_y;
    if (n_x > zero && n_y > zero) result = result - (two * sum_xy) / (n_x * n_y);
    return result;
}

// The rows of Z divided by their norms, as type `dtype`: the factor Zn of the
// cosine kernel Zn Zn^T. A zero row stays a zero row rather than becoming NaN.
py::object normalised_rows(py::handle np, py::handle Z, py::handle dtype) {
    py::object norms =
        np.attr("linalg").attr("norm")(Z, py::arg("axis") = 1, py::arg("keepdims") = true);
    py::object is_zero = steal(PyObject_RichCompare(norms.ptr(), py::int_(0).ptr(), Py_EQ));
    if (PyObject_SetItem(norms.ptr(), is_zero.ptr(), py::int_(1).ptr()) < 0)
        throw py::error_already_set();
    return (Z / norms).attr("astype")(dtype);
}

py::object clamp(py::object sq) {
    return sq < py::int_(0) ? py::float_(0.0) : sq;
}

// A fresh label vector: zeros of length N in `dtype`.
py::object zeros(py::handle np, int64_t N, py::handle dtype) {
    return np.attr("zeros")(N, py::arg("dtype") = dtype);
}

// ---------------------------------------------------------------------------
// Buffers and threads

struct Buffer {
    Py_buffer view{};
    bool ok = false;
    Buffer(py::handle obj, int flags) {
        ok = PyObject_GetBuffer(obj.ptr(), &view, flags) == 0;
        if (!ok) PyErr_Clear();
    }
    ~Buffer() {
        if (ok) PyBuffer_Release(&view);
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    // 'f' or 'd' for native float32/float64, 0 otherwise.
    char real_kind() const {
        if (!ok || !view.format) return 0;
        if (std::strcmp(view.format, "f") == 0 && view.itemsize == 4) return 'f';
        if (std::strcmp(view.format, "d") == 0 && view.itemsize == 8) return 'd';
        return 0;
    }
};

int64_t worker_count(int64_t n, int64_t threads) {
    return std::max<int64_t>(1, std::min(threads, n));
}

// fn(item, worker) for item in [0, n) on worker_count(n, threads) threads,
// the caller's among them; worker is the thread's number, from 0.
template <class Fn> void parallel_items(int64_t n, int64_t threads, Fn fn) {
    threads = worker_count(n, threads);
    if (threads == 1) {
        for (int64_t i = 0; i < n; ++i) fn(i, int64_t{0});
        return;
    }
    std::atomic<int64_t> next{0};
    auto worker = [&](int64_t w) {
        for (int64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i, w);
    };
    // Items are taken from a shared counter: when a thread cannot be
    // started, the ones running (the caller's at least) take its share.
    run_parts(threads, worker);
}

// ---------------------------------------------------------------------------
// The kernel matrix
//
// It is read as L[a][b] = base[a * lda + b] with unit inner stride: L is K
// itself or its transpose, whichever is laid out that way.

// What the bulk evaluation needs of the kernel matrix: its layout and, per
// row of K, the sum, the sum of magnitudes, the column sum and the diagonal.
struct Matrix {
    std::unique_ptr<Buffer> data; // keeps the entries exported while they are read
    const void *base = nullptr;
    bool single = true;       // float32 entries (else float64)
    bool transposed = false;  // L is K^T
    int64_t lda = 0;
    int64_t N = 0;
    std::vector<double> rowsum, colsum, rowabs, diag;
    double total = 0, abs_total = 0, diag_total = 0, diag_abs_total = 0;
    bool finite = true;
};

// One row of L: its sum and, when `across` (L is K itself), the sum of its
// magnitudes; the row added into the column sums `bs` and, when not
// `across`, its magnitudes into `ba`. Eight partial sums per row, so that
// the loop vectorises (the error bounds hold for any order of summation).
template <class T, bool across>
[[gnu::always_inline]] inline void scan_row_body(const T *row, int64_t N, double *bs, double *ba,
                                                 double &sum, double &abs_sum) {
    double s[8] = {}, a[8] = {};
    int64_t b = 0;
    for (; b + 8 <= N; b += 8)
        for (int l = 0; l < 8; ++l) {
            const double v = static_cast<double>(row[b + l]);
            s[l] += v;
            bs[b + l] += v;
            if constexpr (across)
                a[l] += std::fabs(v);
            else
                ba[b + l] += std::fabs(v);
        }
    for (; b < N; ++b) {
        const double v = static_cast<double>(row[b]);
        s[0] += v;
        bs[b] += v;
        if constexpr (across)
            a[0] += std::fabs(v);
        else
            ba[b] += std::fabs(v);
    }
    sum = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    abs_sum = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

template <class T, bool across>
void scan_row_generic(const T *row, int64_t N, double *bs, double *ba, double &s, double &a) {
    scan_row_body<T, across>(row, N, bs, ba, s, a);
}
template <class T, bool across>
[[gnu::target("avx2")]] void scan_row_avx2(const T *row, int64_t N, double *bs, double *ba,
                                           double &s, double &a) {
    scan_row_body<T, across>(row, N, bs, ba, s, a);
}

// Row sums, column sums and the magnitudes of K's rows (rows of L when L is
// K, its columns otherwise), in one pass over the rows of L split between
// threads; entries that are not finite make a magnitude sum not finite.
template <class T, bool across> void scan_matrix(Matrix &m, int64_t threads) {
    const T *L = static_cast<const T *>(m.base);
    const int64_t N = m.N, lda = m.lda;
    std::vector<double> a_sum(N), a_abs(N);
    const int64_t parts = std::max<int64_t>(1, std::min<int64_t>(threads, N / 64));
    std::vector<std::vector<double>> b_sum(parts, std::vector<double>(N)),
        b_abs(across ? 0 : parts, std::vector<double>(N));
    const int64_t step = (N + parts - 1) / std::max<int64_t>(parts, 1);
    const auto row_pass = mt_detail::has_avx2() ? scan_row_avx2<T, across> : scan_row_generic<T, across>;
    parallel_items(parts, parts, [&](int64_t p, int64_t) {
        double *ba = across ? nullptr : b_abs[p].data();
        for (int64_t a = p * step; a < std::min(N, (p + 1) * step); ++a)
            row_pass(L + a * lda, N, b_sum[p].data(), ba, a_sum[a], a_abs[a]);
    });
    std::vector<double> col_sum(N, 0.0), col_abs(across ? 0 : N, 0.0);
    for (int64_t p = 0; p < parts; ++p)
        for (int64_t b = 0; b < N; ++b) {
            col_sum[b] += b_sum[p][b];
            if constexpr (!across) col_abs[b] += b_abs[p][b];
        }
    if constexpr (across) {
        m.rowsum = std::move(a_sum);
        m.rowabs = std::move(a_abs);
        m.colsum = std::move(col_sum);
    } else {
        m.rowsum = std::move(col_sum);
        m.rowabs = std::move(col_abs);
        m.colsum = std::move(a_sum);
    }
    m.diag.resize(N);
    for (int64_t i = 0; i < N; ++i) m.diag[i] = static_cast<double>(L[i * lda + i]);
    for (int64_t i = 0; i < N; ++i) {
        m.finite = m.finite && std::isfinite(m.rowabs[i]) && std::isfinite(m.diag[i]);
        m.total += m.rowsum[i];
        m.abs_total += m.rowabs[i];
        m.diag_total += m.diag[i];
        m.diag_abs_total += std::fabs(m.diag[i]);
    }
}

// How close to the observed value a labelling may come before NumPy decides
// it, in units of (unit roundoff) x (the magnitudes that NumPy's pair sums
// add up); see Labelling::scale. NumPy's rounding error is measured on the
// matrix at hand (the observed labelling and the few drawn ones nearest to
// it, which NumPy would most likely have to decide anyway, are evaluated
// both ways): the window is CALIBRATION_FACTOR times the largest
// error seen, at least WINDOW_MIN units. Errors beyond TRUST_LIMIT units mean
// the bound does not describe this matrix, and NumPy then decides every
// labelling.
constexpr double WINDOW_MIN = 3.0;
constexpr double CALIBRATION_FACTOR = 4.0;
constexpr double TRUST_LIMIT = 64.0;
constexpr size_t CALIBRATION_LABELLINGS = 4;

struct Labelling {
    double value;  // squared estimate, before clamping
    double scale;  // rounding scale of NumPy's evaluation
    double slack;  // error of this evaluation plus NumPy's subnormal rounding
};

// Values labellings a round at a time with one matrix product through NumPy:
// their 0/1 rows (a round of `labels` rows of N) times `factor`. With the
// normalised rows Zn as the factor (`gram`, K = Zn Zn^T), the quadratic form
// m^T K m of a labelling m is the squared norm of its row of the product;
// with K itself, the sum of its row of the product over the labelled places.
struct Valuer {
    py::object np, factor, dtype; // dtype: the element type of the product
    bool gram = false;
    int64_t N = 0, words = 0;

    std::vector<double> quad_forms(const std::vector<const uint64_t *> &bits) const {
        const int64_t n = static_cast<int64_t>(bits.size());
        py::object labels = np.attr("empty")(py::make_tuple(n, N), py::arg("dtype") = dtype);
        {
            Buffer b(labels, PyBUF_CONTIG | PyBUF_FORMAT);
            const char kind = b.real_kind();
            if (!kind) throw std::runtime_error("unexpected label matrix layout");
            for (int64_t k = 0; k < n; ++k) {
                if (kind == 'f')
                    write_labels(static_cast<float *>(b.view.buf) + k * N, bits[k]);
                else
                    write_labels(static_cast<double *>(b.view.buf) + k * N, bits[k]);
            }
        }
        py::object product = matmul(labels, factor);
        Buffer b(product, PyBUF_RECORDS_RO);
        const char kind = b.real_kind();
        if (!kind || b.view.ndim != 2 || b.view.shape[0] != n)
            throw std::runtime_error("unexpected matrix product layout");
        const int64_t cols = b.view.shape[1], s0 = b.view.strides[0], s1 = b.view.strides[1];
        const char *base = static_cast<const char *>(b.view.buf);
        auto at = [&](int64_t k, int64_t j) {
            const char *p = base + k * s0 + j * s1;
            return kind == 'f' ? static_cast<double>(*reinterpret_cast<const float *>(p))
                               : *reinterpret_cast<const double *>(p);
        };
        std::vector<double> S(static_cast<size_t>(n), 0.0);
        for (int64_t k = 0; k < n; ++k) {
            if (gram && kind == 'f' && s1 == 4) {
                S[k] = square_sum(reinterpret_cast<const float *>(base + k * s0), cols);
            } else if (gram) {
                for (int64_t j = 0; j < cols; ++j) S[k] += at(k, j) * at(k, j);
            } else {
                for_each_labelled(bits[k], [&](int64_t j) { S[k] += at(k, j); });
            }
        }
        return S;
    }

    // The 0/1 label row of a labelling, a byte of its bits at a time.
    template <class T> void write_labels(T *row, const uint64_t *bits) const {
        static constexpr auto table = [] {
            std::array<std::array<T, 8>, 256> t{};
            for (int v = 0; v < 256; ++v)
                for (int l = 0; l < 8; ++l) t[v][l] = static_cast<T>((v >> l) & 1);
            return t;
        }();
        int64_t i = 0;
        for (; i + 8 <= N; i += 8)
            std::memcpy(row + i, table[(bits[i >> 6] >> (i & 63)) & 0xff].data(), 8 * sizeof(T));
        for (; i < N; ++i) row[i] = static_cast<T>((bits[i >> 6] >> (i & 63)) & 1);
    }

    // Sum of squares in double, with eight partial sums so that it vectorises.
    static double square_sum(const float *x, int64_t n) {
        double s[8] = {};
        int64_t j = 0;
        for (; j + 8 <= n; j += 8)
            for (int l = 0; l < 8; ++l) s[l] += static_cast<double>(x[j + l]) * x[j + l];
        for (; j < n; ++j) s[0] += static_cast<double>(x[j]) * x[j];
        return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    }

    template <class Fn> void for_each_labelled(const uint64_t *bits, Fn fn) const {
        for (int64_t q = 0; q < words; ++q)
            for (uint64_t x = bits[q]; x; x &= x - 1) fn(q * 64 + __builtin_ctzll(x));
    }
};

struct Counter {
    Matrix &m;
    const Valuer &valuer;
    int64_t n_x, n_y, words;
    double unit, tiny;  // unit roundoff and smallest subnormal of NumPy's evaluation

    // Values of the labellings whose bits are given (one `words`-word row each).
    std::vector<Labelling> evaluate(const std::vector<const uint64_t *> &bits) const {
        std::vector<double> S = valuer.quad_forms(bits);
        std::vector<Labelling> out;
        out.reserve(bits.size());
        for (size_t k = 0; k < bits.size(); ++k) out.push_back(finish(bits[k], S[k]));
        return out;
    }

    Labelling finish(const uint64_t *bits, double S) const {
        double Rx = 0, Cx = 0, Dx = 0, RAx = 0, DAx = 0;
        for (int64_t q = 0; q < words; ++q)
            for (uint64_t x = bits[q]; x; x &= x - 1) {
                const int64_t i = q * 64 + __builtin_ctzll(x);
                Rx += m.rowsum[i];
                Cx += m.colsum[i];
                Dx += m.diag[i];
                RAx += m.rowabs[i];
                DAx += std::fabs(m.diag[i]);
            }
        const double Sy = m.total - Rx - Cx + S, Sxy = Rx - S;
        const double Dy = m.diag_total - Dx;
        const double RAy = m.abs_total - RAx, DAy = m.diag_abs_total - DAx;
        const double nx = static_cast<double>(n_x), ny = static_cast<double>(n_y);
        const double dx = nx * (nx - 1), dy = ny * (ny - 1);
        double v = 0, scale = 0, inv = 0;
        if (dx > 0) {
            v += (S - Dx) / dx;
            scale += (RAx + DAx) / dx;
            inv += 1 / dx;
        }
        if (dy > 0) {
            v += (Sy - Dy) / dy;
            scale += (RAy + DAy) / dy;
            inv += 1 / dy;
        }
        if (n_x > 0 && n_y > 0) {
            v -= 2 * Sxy / (nx * ny);
            scale += 2 * RAx / (nx * ny);
            inv += 2 / (nx * ny);
        }
        const double n_terms = static_cast<double>(m.N) + 8;
        const double slack = 8 * n_terms * inv * (0x1p-53 * m.abs_total + tiny);
        return {v, scale, slack};
    }

    // Distance of NumPy's value `numpy_sq` from ours, in rounding units.
    double error_units(const Labelling &l, double numpy_sq) const {
        const double excess = std::fabs(l.value - numpy_sq) - l.slack;
        if (!(excess > 0)) return std::isnan(excess) ? INFINITY : 0.0;
        return excess / (unit * l.scale);
    }
    // Half-width of the band around the observed value in which NumPy's own
    // rounding (or its square root) could decide the comparison.
    double window(const Labelling &l, double units, double observed_sq) const {
        return units * unit * l.scale + 4 * unit * observed_sq + l.slack;
    }
};

// ---------------------------------------------------------------------------
// The permutation count

struct TestState {
    py::handle np, K, dtype, sq_fn, observed, sq_observed;
    int64_t N, n_x, n_y;
};

// Reads the positions that `perm[:n_x]` labels for the first sample into
// `bits`. An index array from NumPy is read directly; anything else goes
// through NumPy's own indexing (and its errors).
void read_labelled(const TestState &t, py::handle perm, py::handle np_ndarray, uint64_t *bits,
                   int64_t words) {
    std::fill(bits, bits + words, uint64_t{0});
    if (Py_TYPE(perm.ptr()) == reinterpret_cast<PyTypeObject *>(np_ndarray.ptr())) {
        Buffer b(perm, PyBUF_RECORDS_RO);
        const char *f = b.ok ? b.view.format : nullptr;
        if (f && b.view.ndim == 1 && b.view.itemsize == 8 &&
            (std::strcmp(f, "l") == 0 || std::strcmp(f, "q") == 0)) {
            const int64_t len = b.view.shape[0], stride = b.view.strides[0];
            const int64_t take = std::min(len, t.n_x);
            const char *p = static_cast<const char *>(b.view.buf);
            bool fine = true;
            for (int64_t k = 0; k < take && fine; ++k) {
                int64_t i = *reinterpret_cast<const int64_t *>(p + k * stride);
                if (i < 0) i += t.N;
                if (i < 0 || i >= t.N) {
                    fine = false;
                    break;
                }
                bits[i >> 6] |= uint64_t{1} << (i & 63);
            }
            if (fine) return;
            std::fill(bits, bits + words, uint64_t{0});
        }
    }
    py::object lab = zeros(t.np, t.N, t.dtype);
    set_ones(lab, item(perm, up_to(t.n_x)));
    Buffer b(lab, PyBUF_RECORDS_RO);
    const char kind = b.real_kind();
    if (!kind || b.view.ndim != 1) throw std::runtime_error("unexpected label vector layout");
    for (int64_t i = 0; i < t.N; ++i) {
        const char *p = static_cast<const char *>(b.view.buf) + i * b.view.strides[0];
        const bool one = kind == 'f' ? *reinterpret_cast<const float *>(p) != 0.0f
                                     : *reinterpret_cast<const double *>(p) != 0.0;
        if (one) bits[i >> 6] |= uint64_t{1} << (i & 63);
    }
}

// Relabellings drawn before the count: `n` rows of bits, which count once
// the generator is found where they were drawn from.
struct DrawnAhead {
    std::vector<uint64_t> bits;
    int64_t n = 0;
};

// The relabellings, drawn as `np.random.permutation(N)` draws them, as bits
// of the positions each one labels for the first sample. When that function
// is the method of a legacy generator with a Mersenne-Twister stream (NumPy's
// process-wide one, normally), the shuffles run here, on a thread of their
// own, on a copy of its state, which is written back after every round of
// draws; otherwise it is called.
class Relabellings {
  public:
    explicit Relabellings(const TestState &t) : t_(t) {
        py::object random = t.np.attr("random");
        permutation_ = random.attr("permutation");
        ndarray_ = t.np.attr("ndarray");
        py::object owner = py::getattr(permutation_, "__self__", py::none());
        if (Py_TYPE(owner.ptr()) == reinterpret_cast<PyTypeObject *>(
                                        random.attr("RandomState").ptr()) &&
            permutation_.equal(owner.attr("permutation")) && t.N <= 0xffffffffLL)
            owner_ = owner;
    }

    // Draws n relabellings into `bits` (n rows of `words` words) while
    // `body` runs on the calling thread. `body` must not draw from the
    // generator: its lock is held meanwhile.
    template <class Body>
    void draw_beside(int64_t n, std::vector<uint64_t> &bits, int64_t words, Body &&body) {
        exit_point(); // before the generator is locked (see matmul)
        bits.assign(static_cast<size_t>(std::max<int64_t>(n, 0) * words), 0);
        if (n <= 0) return body();
        if (owner_) {
            GeneratorLock held(owner_);
            if (mt_.load(owner_)) {
                shuffle_beside(n, bits.data(), words, body);
                mt_.store(owner_);
                return;
            }
            owner_ = py::object();
        }
        py::int_ N(t_.N);
        for (int64_t k = 0; k < n; ++k)
            read_labelled(t_, drawn(permutation_, N), ndarray_, bits.data() + k * words, words);
        body();
    }

    ~Relabellings() { join_ahead(); }

    // Starts drawing up to n relabellings ahead, on a thread of its own and
    // on a copy of the generator's state that is not written back: they
    // count only once adopt() finds the generator still in the state they
    // were drawn from. Nothing may draw from the generator meanwhile. Needs
    // a legacy Mersenne-Twister generator; returns whether drawing started.
    bool start_ahead(int64_t n, int64_t words) {
        if (!owner_ || n <= 0) return false;
        {
            GeneratorLock held(owner_);
            if (!mt_.load(owner_)) {
                owner_ = py::object();
                return false;
            }
            ahead_from_ = owner_.attr("get_state")(py::arg("legacy") = false);
        }
        ahead_.n = n;
        ahead_.bits.assign(static_cast<size_t>(n * words), 0);
        try {
            worker_ = std::thread([this, n, words] { shuffle(n, ahead_.bits.data(), words); });
        } catch (const std::system_error &) {
            shuffle(n, ahead_.bits.data(), words);
        }
        return true;
    }

    // Holds the drawing ahead back while it lives, so that a product that
    // NumPy spreads over all the cores runs without it.
    class Pause {
      public:
        explicit Pause(Relabellings *r) : r_(r) {
            if (r_) r_->hold_.store(true);
        }
        ~Pause() {
            if (!r_) return;
            r_->hold_.store(false);
            r_->hold_.notify_all();
        }
        Pause(const Pause &) = delete;
        Pause &operator=(const Pause &) = delete;

      private:
        Relabellings *r_;
    };

    // The draws of start_ahead(), once they are done, when the generator is
    // still in the state they were drawn from: the generator is then moved
    // past them. Null otherwise.
    const DrawnAhead *adopt() {
        if (!owner_ || ahead_from_.is_none()) return nullptr;
        without_gil([&] { join_ahead(); });
        GeneratorLock held(owner_);
        py::object now = owner_.attr("get_state")(py::arg("legacy") = false);
        const bool same = states_equal(ahead_from_, now);
        ahead_from_ = py::none();
        if (!same) return nullptr;
        mt_.store(owner_);
        return &ahead_;
    }

  private:
    // shuffle() on a thread of its own while `body` runs on the calling one
    // (or one after the other when no thread can be started).
    template <class Body> void shuffle_beside(int64_t n, uint64_t *bits, int64_t words, Body &body) {
        std::exception_ptr failed;
        run_parts(2, [&](int64_t part) {
            if (part == 1) return shuffle(n, bits, words);
            try {
                // the interpreter may end this thread inside body: it stops
                // there, and the drawing thread is never joined then
                parked(body);
            } catch (...) {
                failed = std::current_exception();
            }
        });
        if (failed) std::rethrow_exception(failed);
    }

    bool states_equal(py::handle a, py::handle b) const {
        for (const char *key : {"bit_generator", "has_gauss", "gauss"})
            if (!compare(item(a, py::str(key)), item(b, py::str(key)), Py_EQ)) return false;
        py::object sa = item(a, py::str("state")), sb = item(b, py::str("state"));
        return compare(item(sa, py::str("pos")), item(sb, py::str("pos")), Py_EQ) &&
               truthy(t_.np.attr("array_equal")(item(sa, py::str("key")),
                                                item(sb, py::str("key"))));
    }

    // n shuffles of arange(N) on the copied state, as the legacy permutation
    // makes them: position i swapped with interval(i), i = N-1 .. 1. Only the
    // first n_x positions of each are kept, as bits. Needs no GIL.
    void shuffle(int64_t n, uint64_t *bits, int64_t words) {
        const uint32_t N = static_cast<uint32_t>(t_.N);
        order_.resize(N);
        steps_.resize(N > 0 ? N - 1 : 0);
        for (int64_t k = 0; k < n; ++k) {
            while (hold_.load()) hold_.wait(true);
            std::iota(order_.begin(), order_.end(), 0U);
            if (N >= 2) {
                mt_.intervals(N - 1, N - 1, steps_.data());
                for (uint32_t q = 0; q + 1 < N; ++q) std::swap(order_[N - 1 - q], order_[steps_[q]]);
            }
            uint64_t *b = bits + k * words;
            for (int64_t p = 0; p < t_.n_x; ++p) b[order_[p] >> 6] |= uint64_t{1} << (order_[p] & 63);
        }
    }

    void join_ahead() {
        if (!worker_.joinable()) return;
        hold_.store(false);
        hold_.notify_all();
        worker_.join();
    }

    const TestState &t_;
    py::object permutation_, ndarray_, owner_;
    py::object ahead_from_ = py::none(); // the generator's state when start_ahead() began
    DrawnAhead ahead_;
    std::thread worker_;
    std::atomic<bool> hold_{false};
    MT19937 mt_;
    std::vector<uint32_t> order_, steps_;
};

// NumPy's value of one labelling, before clamping.
py::object numpy_value(const TestState &t, const uint64_t *bits, char kind) {
    py::object lab_x = zeros(t.np, t.N, t.dtype);
    {
        Buffer b(lab_x, PyBUF_RECORDS);
        if (!b.ok || b.view.ndim != 1) throw std::runtime_error("unexpected label vector layout");
        char *base = static_cast<char *>(b.view.buf);
        for (int64_t i = 0; i < t.N; ++i) {
            if (!(bits[i >> 6] >> (i & 63) & 1)) continue;
            char *p = base + i * b.view.strides[0];
            if (kind == 'f')
                *reinterpret_cast<float *>(p) = 1.0f;
            else
                *reinterpret_cast<double *>(p) = 1.0;
        }
    }
    py::object lab_y = py::float_(1.0) - lab_x;
    return sq_unclamped(t.np, t.K, lab_x, py::int_(t.n_x), lab_y, py::int_(t.n_y));
}

// Does a labelling with NumPy's value `sq` reach the observed statistic?
bool reaches(const TestState &t, py::object sq) {
    return t.np.attr("sqrt")(clamp(std::move(sq))) >= t.observed;
}

// The count one relabelling at a time, for matrices, labels or a statistic
// that the bulk valuation does not cover: each relabelling is drawn with
// `np.random.permutation`, labelled with fresh zeros of `dtype`, valued with
// the `twosample_sq_from_labels` the module names at the call, and compared
// after the square root.
int64_t count_each(const TestState &t, int64_t n_perm) {
    py::object permutation = t.np.attr("random").attr("permutation");
    py::int_ N(t.N), n_x(t.n_x), n_y(t.n_y);
    int64_t count = 0;
    for (int64_t k = 0; k < n_perm; ++k) {
        py::object perm = drawn(permutation, N);
        py::object lab_x = zeros(t.np, t.N, t.dtype);
        set_ones(lab_x, item(perm, up_to(t.n_x)));
        py::object lab_y = py::float_(1.0) - lab_x;
        py::object stat = t.np.attr("sqrt")(t.sq_fn(t.K, lab_x, n_x, lab_y, n_y));
        if (stat >= t.observed) ++count;
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
    return count;
}

// Sets up the bulk evaluation when the matrix and labels allow it: a plain
// 2-D float32/float64 ndarray of N x N finite entries, float32/float64
// labels, and this module's own statistic function.
bool prepare(const TestState &t, py::handle lab_x, py::handle lab_y, py::handle own_sq,
             Matrix &m, double &unit, double &tiny) {
    if (!t.sq_fn.is(own_sq)) return false;
    if (Py_TYPE(t.K.ptr()) != reinterpret_cast<PyTypeObject *>(t.np.attr("ndarray").ptr()))
        return false;
    const char lx = Buffer(lab_x, PyBUF_RECORDS_RO).real_kind();
    const char ly = Buffer(lab_y, PyBUF_RECORDS_RO).real_kind();
    if (!lx || lx != ly) return false;
    if (!PyFloat_Check(t.sq_observed.ptr()) &&
        !PyObject_IsInstance(t.sq_observed.ptr(), t.np.attr("floating").ptr()))
        return false;
    if (PyErr_Occurred()) throw py::error_already_set();

    py::object keep = py::reinterpret_borrow<py::object>(t.K);
    char kind;
    int64_t s0, s1;
    {
        Buffer b(t.K, PyBUF_RECORDS_RO);
        kind = b.real_kind();
        if (!kind || b.view.ndim != 2 || b.view.shape[0] != t.N || b.view.shape[1] != t.N)
            return false;
        s0 = b.view.strides[0];
        s1 = b.view.strides[1];
    }
    const int64_t item = kind == 'f' ? 4 : 8;
    const bool rows_unit = s1 == item && s0 % item == 0 && s0 >= 0;
    const bool cols_unit = s0 == item && s1 % item == 0 && s1 >= 0;
    if (!rows_unit && !cols_unit && t.N > 1) {
        keep = t.np.attr("ascontiguousarray")(t.K);
        s0 = t.N * item;
        s1 = item;
    }
    m.data = std::make_unique<Buffer>(keep, PyBUF_RECORDS_RO);
    if (!m.data->ok) return false;
    m.base = m.data->view.buf;
    m.single = kind == 'f';
    m.N = t.N;
    m.transposed = !(s1 == item || t.N <= 1);
    m.lda = (m.transposed ? s1 : s0) / item;
    {
        GilReleased released;
        // One thread up to a few million entries: more would mostly
        // compete with NumPy's BLAS threads, which spin on for a while
        // after its products.
        const int64_t threads = std::min<int64_t>(usable_cpus(), 1 + t.N * t.N / (int64_t{16} << 20));
        if (m.single)
            m.transposed ? scan_matrix<float, false>(m, threads) : scan_matrix<float, true>(m, threads);
        else
            m.transposed ? scan_matrix<double, false>(m, threads)
                         : scan_matrix<double, true>(m, threads);
    }
    const bool wide = !m.single || lx == 'd';
    unit = wide ? 0x1p-53 : 0x1p-24;
    tiny = wide ? 0x1p-1074 : 0x1p-149;
    const double limit = wide ? 1e300 : 1e36;
    return m.finite && m.abs_total < limit;
}

// n_permutations as a count: an integer from 0 up. A negative count would
// give a p-value outside [0, 1], or divide by zero.
int64_t permutation_count(py::handle n_permutations) {
    py::object n = steal(PyNumber_Index(n_permutations.ptr()));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) {
        PyErr_SetString(PyExc_OverflowError, "n_permutations is too large.");
        throw py::error_already_set();
    }
    if (overflow < 0 || v < 0) throw py::value_error("n_permutations must not be negative.");
    return v;
}

// The count of relabellings that reach the observed statistic, as NumPy's
// own evaluation decides labelling by labelling, taken a round at a time: a
// labelling whose value lies clearly above or below the observed one is
// decided by that value; one inside the band where NumPy's rounding could
// decide either way is evaluated again through NumPy.
class Tally {
  public:
    Tally(const TestState &t, const Counter &counter, char kind, double observed_sq)
        : t_(t), counter_(counter), kind_(kind), observed_sq_(observed_sq),
          none_reach_(std::isnan(observed_sq)), all_reach_(!none_reach_ && observed_sq <= 0),
          observed_bits_(static_cast<size_t>(counter.words), 0) {
        for (int64_t i = 0; i < t.n_x; ++i) observed_bits_[i >> 6] |= uint64_t{1} << (i & 63);
    }

    int64_t count() const { return count_; }

    // Counts the n labellings of one round (rows of `words` words in `bits`).
    void add_round(const uint64_t *bits, int64_t n) {
        if (none_reach_) return; // a NaN observed statistic is reached by nothing
        std::vector<const uint64_t *> open = undecided(bits, n);
        if (open.empty()) return;
        if (numpy_decides_) {
            for (const uint64_t *b : open) count_ += by_numpy(b);
            return;
        }
        if (!calibrated_) open.push_back(observed_bits_.data());
        const std::vector<Labelling> values = counter_.evaluate(open);
        std::vector<char> counted(open.size(), 0);
        if (!calibrated_) {
            open.pop_back();
            calibrate(open, values, counted);
        }
        for (size_t k = 0; k < open.size(); ++k) {
            if (counted[k]) continue;
            const int decided = by_value(values[k]);
            count_ += decided >= 0 ? decided : by_numpy(open[k]);
        }
    }

  private:
    // The labellings that their bits leave open: the observed labelling
    // itself reaches (NumPy gives it the observed value again), and every
    // one does when the observed statistic is 0.
    std::vector<const uint64_t *> undecided(const uint64_t *bits, int64_t n) {
        std::vector<const uint64_t *> open;
        const int64_t words = counter_.words;
        for (int64_t k = 0; k < n; ++k) {
            const uint64_t *b = bits + k * words;
            if (all_reach_ || std::equal(b, b + words, observed_bits_.data()))
                ++count_;
            else
                open.push_back(b);
        }
        return open;
    }

    // Measures NumPy's rounding on the matrix at hand: the observed
    // labelling (the last of `values`) and the few of `open` whose values
    // lie nearest to it are evaluated both ways, and those few are counted
    // by NumPy's values and marked in `counted`.
    void calibrate(const std::vector<const uint64_t *> &open, const std::vector<Labelling> &values,
                   std::vector<char> &counted) {
        calibrated_ = true;
        double worst = counter_.error_units(values.back(), observed_sq_);
        std::vector<double> distance(open.size());
        for (size_t k = 0; k < open.size(); ++k) {
            const double d = std::fabs(values[k].value - observed_sq_) / values[k].scale;
            distance[k] = std::isnan(d) ? INFINITY : d;
        }
        std::vector<size_t> nearest(open.size());
        std::iota(nearest.begin(), nearest.end(), size_t{0});
        const size_t few = std::min(open.size(), CALIBRATION_LABELLINGS);
        std::partial_sort(nearest.begin(), nearest.begin() + few, nearest.end(),
                          [&](size_t a, size_t b) { return distance[a] < distance[b]; });
        nearest.resize(few);
        for (const size_t k : nearest) {
            counted[k] = 1;
            py::object sq = numpy_value(t_, open[k], kind_);
            const double numpy_sq = PyFloat_AsDouble(sq.ptr());
            if (numpy_sq == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            worst = std::max(worst, counter_.error_units(values[k], numpy_sq));
            count_ += reaches(t_, std::move(sq));
        }
        numpy_decides_ = !(worst <= TRUST_LIMIT);
        units_ = std::max(WINDOW_MIN, CALIBRATION_FACTOR * worst);
    }

    // 1 or 0 for a value clearly above or below the observed one, -1 when
    // NumPy has to decide.
    int by_value(const Labelling &l) const {
        if (numpy_decides_ || !std::isfinite(l.value)) return -1;
        const double w = counter_.window(l, units_, observed_sq_);
        if (!std::isfinite(w)) return -1;
        if (l.value - w >= observed_sq_) return 1;
        if (l.value + w < observed_sq_) return 0;
        return -1;
    }

    int64_t by_numpy(const uint64_t *bits) const {
        return reaches(t_, numpy_value(t_, bits, kind_));
    }

    const TestState &t_;
    const Counter &counter_;
    const char kind_;
    const double observed_sq_;
    const bool none_reach_, all_reach_;
    std::vector<uint64_t> observed_bits_;
    bool calibrated_ = false, numpy_decides_ = false;
    double units_ = WINDOW_MIN;
    int64_t count_ = 0;
};

// The product that values labellings, in the precision of NumPy's
// evaluation: with the normalised rows when they are given and narrower than
// the matrix, else with the matrix itself.
Valuer make_valuer(const TestState &t, bool wide, py::handle normalised, int64_t words) {
    Valuer v;
    v.np = py::reinterpret_borrow<py::object>(t.np);
    v.N = t.N;
    v.words = words;
    v.dtype = t.np.attr(wide ? "float64" : "float32");
    if (!normalised.is_none()) {
        Buffer b(normalised, PyBUF_RECORDS_RO);
        v.gram = b.ok && b.view.ndim == 2 && b.view.shape[0] == t.N && b.view.shape[1] < t.N;
    }
    v.factor = (v.gram ? normalised : t.K).attr("astype")(v.dtype, py::arg("copy") = false);
    return v;
}

int64_t words_for(int64_t N) { return std::max<int64_t>(1, (N + 63) / 64); }

int64_t count_reaching(const TestState &t, int64_t n_perm, py::handle lab_x, py::handle lab_y,
                       py::handle own_sq, py::handle normalised,
                       std::optional<Relabellings> &relabellings) {
    Matrix m;
    double unit = 0, tiny = 0;
    if (!prepare(t, lab_x, lab_y, own_sq, m, unit, tiny)) return count_each(t, n_perm);
    if (!relabellings) relabellings.emplace(t);
    const char kind = Buffer(lab_x, PyBUF_RECORDS_RO).real_kind();
    const double observed_sq = PyFloat_AsDouble(t.sq_observed.ptr());
    if (observed_sq == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    const int64_t words = words_for(t.N);
    const Valuer valuer = make_valuer(t, unit < 0x1p-30, normalised, words);
    const Counter counter{m, valuer, t.n_x, t.n_y, words, unit, tiny};
    Tally tally(t, counter, kind, observed_sq);

    // Rounds whose label rows stay within about 8 MB; each round is drawn
    // while the one before it is counted.
    const int64_t per_round =
        std::clamp<int64_t>((int64_t{8} << 20) / (4 * std::max<int64_t>(t.N, 1)), 64, 512);
    int64_t drawn = 0;
    if (const DrawnAhead *ahead = relabellings->adopt()) {
        // Nothing to draw beside these: as few products as 32 MB allow.
        const int64_t per_product =
            std::clamp<int64_t>((int64_t{32} << 20) / (4 * std::max<int64_t>(t.N, 1)), 64, 2048);
        for (; drawn < ahead->n; drawn += per_product) {
            tally.add_round(ahead->bits.data() + drawn * words,
                            std::min(per_product, ahead->n - drawn));
            if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        }
        drawn = ahead->n;
    }
    std::vector<uint64_t> current, next;
    int64_t n = std::min(per_round, n_perm - drawn);
    relabellings->draw_beside(n, current, words, [] {});
    for (drawn += n; n > 0;) {
        const int64_t n_next = std::min(per_round, n_perm - drawn);
        relabellings->draw_beside(n_next, next, words,
                                  [&] { tally.add_round(current.data(), n); });
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        drawn += n_next;
        std::swap(current, next);
        n = n_next;
    }
    return tally.count();
}

// ---------------------------------------------------------------------------
// Module functions

// This module's own cosine kernel and statistic: the test takes its fast
// paths only while the module names are bound to them.
struct Own {
    py::object cosine_kernel, sq_from_labels;
};

using CosineKernelParams = Params<"Z", "dtype">;

py::object cosine_kernel(Call &c) {
    using P = CosineKernelParams;
    return gated([&]() -> py::object {
        py::object normalised = normalised_rows(c.lookup("np"), c[P::at<"Z">], c[P::at<"dtype">]);
        return matmul(normalised, normalised.attr("T"));
    });
}

// X and Y capped at `subsample` rows each, drawn without replacement from
// NumPy's global generator, X's draw first; a side within the cap draws
// nothing.
std::pair<py::object, py::object> subsampled(py::handle random, py::handle X, py::handle Y,
                                             py::handle subsample) {
    std::pair<py::object, py::object> sides{py::reinterpret_borrow<py::object>(X),
                                            py::reinterpret_borrow<py::object>(Y)};
    if (subsample.is_none()) return sides;
    for (py::object *side : {&sides.first, &sides.second}) {
        py::int_ rows(py::len(*side));
        if (rows > subsample) {
            py::object idx =
                drawn(random.attr("choice"), rows, subsample, py::arg("replace") = false);
            *side = item(*side, idx);
        }
    }
    return sides;
}

// The kernel matrix of the pooled rows Z, and with this module's cosine
// kernel also its normalised rows (None otherwise): they value labellings at
// less cost than the matrix.
std::pair<py::object, py::object> kernel_matrix(Call &c, const Own &own, py::handle kernel,
                                                py::handle Z, py::handle dtype,
                                                Relabellings *drawing) {
    if (PyCallable_Check(kernel.ptr())) return {kernel(Z), py::none()};
    if (!compare(kernel, py::str("cosine"), Py_EQ))
        throw py::value_error("Unknown kernel specified.");
    py::object cosine = c.lookup("cosine_kernel");
    if (!cosine.is(own.cosine_kernel)) return {cosine(Z, py::arg("dtype") = dtype), py::none()};
    py::object normalised = normalised_rows(c.lookup("np"), Z, dtype);
    Relabellings::Pause pause(drawing);
    return {matmul(normalised, normalised.attr("T")), normalised};
}

// How many relabellings may be drawn ahead, from the kernel matrix's start
// to the end of the matrix scan (waiting while NumPy's products run): when
// nothing run meanwhile can draw from the generator (this module's cosine
// kernel and statistic on plain numeric rows and a float type), as many as
// asked for, up to about as many as take that time to draw (the rest are
// drawn beside the counting); else none.
constexpr int64_t AHEAD_LIMIT = 2048;

int64_t draws_ahead(Call &c, const Own &own, py::handle np, py::handle kernel, py::handle Z,
                    py::handle dtype, py::handle n_permutations) {
    if (!PyUnicode_CheckExact(kernel.ptr()) || !compare(kernel, py::str("cosine"), Py_EQ))
        return 0;
    if (!c.lookup("cosine_kernel").is(own.cosine_kernel) ||
        !c.lookup("twosample_sq_from_labels").is(own.sq_from_labels))
        return 0;
    if (!dtype.is(np.attr("float32")) && !dtype.is(np.attr("float64"))) return 0;
    if (Py_TYPE(Z.ptr()) != reinterpret_cast<PyTypeObject *>(np.attr("ndarray").ptr())) return 0;
    const std::string kind = py::str(Z.attr("dtype").attr("kind"));
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f") return 0;
    if (!PyLong_CheckExact(n_permutations.ptr())) return 0;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(n_permutations.ptr(), &overflow);
    if (overflow || n <= 0) return 0;
    return std::min<int64_t>(n, AHEAD_LIMIT);
}

using PermutationTestParams = Params<"X", "Y", "kernel", "n_permutations", "random_state",
                                     "subsample", "dtype">;

py::object permutation_test(Call &c, const Own &own) {
    using P = PermutationTestParams;
    py::object np = c.lookup("np");
    py::handle kernel = c[P::at<"kernel">], n_permutations = c[P::at<"n_permutations">],
               random_state = c[P::at<"random_state">], subsample = c[P::at<"subsample">],
               dtype = c[P::at<"dtype">];
    py::object random = np.attr("random");
    if (!random_state.is_none()) drawn(random.attr("seed"), random_state);
    auto [X, Y] = subsampled(random, c[P::at<"X">], c[P::at<"Y">], subsample);
    const int64_t n_x = static_cast<int64_t>(py::len(X));
    const int64_t n_y = static_cast<int64_t>(py::len(Y));
    const int64_t N = n_x + n_y;
    py::object Z = np.attr("vstack")(py::make_tuple(X, Y));
    TestState t{np, py::handle(), dtype, py::handle(), py::handle(), py::handle(), N, n_x, n_y};

    // The first relabellings are drawn ahead from here to the end of the
    // matrix scan, when nothing run meanwhile can draw from the generator;
    // the drawing waits while NumPy's products take every core.
    std::optional<Relabellings> relabellings;
    if (const int64_t n = draws_ahead(c, own, np, kernel, Z, dtype, n_permutations); n > 0) {
        relabellings.emplace(t);
        if (!relabellings->start_ahead(n, words_for(N))) relabellings.reset();
    }
    Relabellings *drawing = relabellings ? &*relabellings : nullptr;
    auto [K, normalised] = kernel_matrix(c, own, kernel, Z, dtype, drawing);

    py::object lab_x = zeros(np, N, dtype);
    set_ones(lab_x, up_to(n_x));
    py::object lab_y = py::float_(1.0) - lab_x;
    py::object sq_fn = c.lookup("twosample_sq_from_labels");
    py::object sq_observed, observed;
    {
        Relabellings::Pause pause(drawing);
        sq_observed = sq_fn(K, lab_x, n_x, lab_y, n_y);
        observed = np.attr("sqrt")(sq_observed);
    }

    const int64_t n_perm = permutation_count(n_permutations);
    t.K = K;
    t.sq_fn = sq_fn;
    t.observed = observed;
    t.sq_observed = sq_observed;
    const int64_t count = count_reaching(t, n_perm, lab_x, lab_y, own.sq_from_labels, normalised,
                                         relabellings);
    const double p_value = (static_cast<double>(count) + 1.0) / (static_cast<double>(n_perm) + 1.0);
    return py::make_tuple(observed, p_value);
}

using EffectSizeParams = Params<"X", "Y", "kwargs">;

py::object test_with_effect_size(Call &c) {
    using P = EffectSizeParams;
    py::dict kwargs = py::reinterpret_borrow<py::dict>(c[P::at<"kwargs">]);
    py::object result = c.lookup("permutation_test_twosample")(c[P::at<"X">], c[P::at<"Y">],
                                                               **py::dict(kwargs));
    auto [effect_size, p_value] = unpack<2>(result);
    return py::make_tuple(effect_size, p_value);
}

using SqFromLabelsParams = Params<"K", "lab_x", "n_x", "lab_y", "n_y">;

py::object sq_from_labels(Call &c) {
    using P = SqFromLabelsParams;
    return gated([&]() -> py::object {
        return clamp(sq_unclamped(c.lookup("np"), c[P::at<"K">], c[P::at<"lab_x">], c[P::at<"n_x">],
                                  c[P::at<"lab_y">], c[P::at<"n_y">]));
    });
}

} // namespace

ZF_MODULE(m) {
    py::object np = m.import("numpy", "np");
    install_fork_guard();
    py::object float32 = np.attr("float32");
    Own own;

    own.cosine_kernel = m.def(CosineKernelParams::check(
        {.name = "cosine_kernel",
         .args = {arg("Z"), arg("dtype").d(float32)},
         .doc = "Cosine similarity of every pair of rows of Z, as an N x N matrix of type\n"
                "dtype. A row of zeros has similarity 0 with every row."}),
        cosine_kernel);

    own.sq_from_labels = m.def(SqFromLabelsParams::check(
        {.name = "twosample_sq_from_labels",
         .args = {arg("K"), arg("lab_x"), arg("n_x"), arg("lab_y"), arg("n_y")},
         .doc = "Unbiased estimate of the squared maximum mean discrepancy for one labelling\n"
                "of the pooled sample (label vectors lab_x and lab_y = 1 - lab_x, sample\n"
                "sizes n_x and n_y) on the kernel matrix K, clamped below at 0."}),
        sq_from_labels);

    m.def(PermutationTestParams::check({.name = "permutation_test_twosample",
           .args = {arg("X"), arg("Y"), arg("kernel").d("cosine"), arg("n_permutations").d(1000),
                    arg("random_state").dnone(), arg("subsample").dnone(),
                    arg("dtype").d(float32)},
           .doc = "Permutation test of whether the rows of X and Y come from one distribution.\n"
                  "\n"
                  "kernel is \"cosine\" or a callable that maps the pooled rows to their kernel\n"
                  "matrix. random_state seeds NumPy's global generator; subsample caps the rows\n"
                  "drawn from each sample. Returns (statistic, p_value): the square root of the\n"
                  "unbiased squared maximum mean discrepancy, and the share of n_permutations\n"
                  "random relabellings (plus the observed one) that reach it."}),
          [own](Call &c) {
              return gated([&]() -> py::object {
                  return permutation_test(c, own);
              });
          });

    m.def(EffectSizeParams::check({.name = "twosample_test_with_effect_size",
           .args = {arg("X"), arg("Y"), varkw("kwargs")},
           .doc = "permutation_test_twosample(X, Y, **kwargs) as (effect_size, p_value), the\n"
                  "effect size being the test's statistic."}),
          test_with_effect_size);
}
