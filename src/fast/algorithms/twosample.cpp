// Two-sample test: the maximum mean discrepancy between two samples of
// embedding rows under a kernel, with a permutation p-value.
//
// The statistic of any one labelling is NumPy's evaluation (`sq_unclamped`). A
// test evaluates the observed labelling that way, and then counts how many
// random relabellings reach the observed statistic. Those are drawn from
// NumPy's process-wide generator one by one, as a plain loop would draw them,
// but evaluated here in bulk: one pass over the kernel matrix serves a block
// of labellings (the matrix times their 0/1 label columns, accumulated in
// double precision), and each value is compared with the observed one. NumPy
// evaluates a labelling in the matrix's own precision; when its rounding
// could put a labelling on either side of the observed value, that labelling
// is evaluated again through NumPy. So the count is the one NumPy's own
// evaluation gives, labelling by labelling.
#include "zf/parallel.hpp"
#include "zf/module.hpp"
#include "zf/mt19937.hpp"
#include "zf/pyops.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace py = pybind11;
using namespace zf;

namespace {

// ---------------------------------------------------------------------------
// NumPy evaluation of one labelling

py::object matmul(py::handle a, py::handle b) {
    return steal(PyNumber_MatrixMultiply(a.ptr(), b.ptr()));
}

// `slice(None, stop)`, as in `obj[:stop]`
py::object up_to(int64_t stop) {
    return steal(PySlice_New(nullptr, py::int_(stop).ptr(), nullptr));
}

// `obj[:stop]`
py::object head(py::handle obj, int64_t stop) {
    return steal(PyObject_GetItem(obj.ptr(), up_to(stop).ptr()));
}

// `lab[index] = 1.0`
void set_ones(py::handle lab, py::handle index) {
    if (PyObject_SetItem(lab.ptr(), index.ptr(), py::float_(1.0).ptr()) < 0)
        throw py::error_already_set();
}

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

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using Doubles = std::unique_ptr<double[], FreeDeleter>;

Doubles aligned_doubles(size_t n) {
    size_t bytes = (n * sizeof(double) + 63) / 64 * 64;
    void *p = std::aligned_alloc(64, std::max<size_t>(bytes, 64));
    if (!p) throw std::bad_alloc();
    return Doubles(static_cast<double *>(p));
}

// ---------------------------------------------------------------------------
// Bulk evaluation
//
// The matrix is read as L[a][b] = base[a * lda + b] with unit inner stride:
// L is K itself or its transpose, whichever is laid out that way. The
// quadratic form m^T K m of a 0/1 label vector m is the same for both.

constexpr int64_t J_TILE = 512; // label rows kept in cache while rows of L stream by

template <int W> struct Vec {
    typedef double type __attribute__((vector_size(W * sizeof(double))));
};

// P[rows i..i+RR) += K[rows][js..je) times M[js..je), where K holds those
// rows as doubles (RR rows of `ldk`, indexed by j - js).
template <int W, int C, int RR>
__attribute__((always_inline)) inline void row_block(const double *K, int64_t ldk,
                                                      const double *M, int64_t js, int64_t je,
                                                      double *P) {
    using V = typename Vec<W>::type;
    constexpr int B = W * C;
    V acc[RR][C];
    for (int r = 0; r < RR; ++r)
        for (int c = 0; c < C; ++c) acc[r][c] = *reinterpret_cast<const V *>(P + r * B + c * W);
    for (int64_t j = js; j < je; ++j) {
        const V *mj = reinterpret_cast<const V *>(M + j * B);
        V m[C];
        for (int c = 0; c < C; ++c) m[c] = mj[c];
        for (int r = 0; r < RR; ++r) {
            const double k = K[r * ldk + (j - js)];
            for (int c = 0; c < C; ++c) acc[r][c] += k * m[c];
        }
    }
    for (int r = 0; r < RR; ++r)
        for (int c = 0; c < C; ++c) *reinterpret_cast<V *>(P + r * B + c * W) = acc[r][c];
}

// S[b] = sum over rows i in [i0, i1) of M[i][b] * (L[i] . M[:, b]), for the
// B = W * C label columns of M (N x B, row-major). Rows go R at a time in
// blocks that start at multiples of R (i0 is one). For a symmetric L
// (`upper`), a row block takes only the columns from its own first row on:
// the pairs left out mirror pairs taken, so every pair outside the diagonal
// blocks counts twice and those blocks once. `scratch` holds
// (i1 - i0) * B + R * J_TILE doubles.
template <int W, int C, int R, class T>
__attribute__((always_inline)) inline void quad_forms(const T *L, int64_t lda, int64_t N,
                                                       const double *M, int64_t i0, int64_t i1,
                                                       bool upper, double *scratch, double *S) {
    constexpr int B = W * C;
    double *P = scratch, *rows = scratch + (i1 - i0) * B;
    std::fill(P, P + (i1 - i0) * B, 0.0);
    for (int64_t jt = 0; jt < N; jt += J_TILE) {
        const int64_t je = std::min(N, jt + J_TILE);
        for (int64_t i = i0; i < i1; i += R) {
            const int64_t rr = std::min<int64_t>(R, i1 - i);
            const int64_t js = upper ? std::max(jt, i) : jt;
            if (js >= je) break;
            // this tile of the rows, as doubles
            for (int64_t r = 0; r < rr; ++r) {
                const T *src = L + (i + r) * lda;
                double *dst = rows + r * J_TILE;
                for (int64_t j = js; j < je; ++j) dst[j - js] = static_cast<double>(src[j]);
            }
            double *Pi = P + (i - i0) * B;
            if (rr == R) {
                row_block<W, C, R>(rows, J_TILE, M, js, je, Pi);
            } else {
                for (int64_t r = 0; r < rr; ++r)
                    row_block<W, C, 1>(rows + r * J_TILE, J_TILE, M, js, je, Pi + r * B);
            }
        }
    }
    for (int b = 0; b < B; ++b) S[b] = 0.0;
    for (int64_t i = i0; i < i1; ++i) {
        const double *Mi = M + i * B, *Pi = P + (i - i0) * B;
        if (!upper) {
            for (int b = 0; b < B; ++b) S[b] += Mi[b] * Pi[b];
            continue;
        }
        const int64_t first = i0 + (i - i0) / R * R, last = std::min(first + R, i1);
        double twice[B];
        for (int b = 0; b < B; ++b) twice[b] = 2 * Pi[b];
        for (int64_t j = first; j < last; ++j) {
            const double k = static_cast<double>(L[i * lda + j]);
            for (int b = 0; b < B; ++b) twice[b] -= k * M[j * B + b];
        }
        for (int b = 0; b < B; ++b) S[b] += Mi[b] * twice[b];
    }
}

using QuadFn = void (*)(const void *, int64_t, int64_t, const double *, int64_t, int64_t,
                        bool, double *, double *);

#define ZF_QUAD(NAME, TARGET, W, C, R)                                                        \
    TARGET void NAME##_f(const void *L, int64_t lda, int64_t N, const double *M, int64_t i0,   \
                         int64_t i1, bool upper, double *scratch, double *S) {                 \
        quad_forms<W, C, R>(static_cast<const float *>(L), lda, N, M, i0, i1, upper, scratch,  \
                            S);                                                                \
    }                                                                                          \
    TARGET void NAME##_d(const void *L, int64_t lda, int64_t N, const double *M, int64_t i0,   \
                         int64_t i1, bool upper, double *scratch, double *S) {                 \
        quad_forms<W, C, R>(static_cast<const double *>(L), lda, N, M, i0, i1, upper, scratch, \
                            S);                                                                \
    }

ZF_QUAD(quad512, __attribute__((target("avx512f"))), 8, 4, 6)
ZF_QUAD(quad256, __attribute__((target("avx2,fma"))), 4, 3, 3)
ZF_QUAD(quad128, , 2, 3, 3)
#undef ZF_QUAD

struct QuadKernel {
    int B, R; // label columns per pass, rows per block
    QuadFn f32, f64;
};

QuadKernel pick_kernel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return {32, 6, quad512_f, quad512_d};
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return {12, 3, quad256_f, quad256_d};
    return {6, 3, quad128_f, quad128_d};
}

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
    bool symmetric = false; // bit for bit: L[a][b] == L[b][a]
};

// Whether L[a][b] == L[b][a] everywhere, compared tile against mirrored tile.
template <class T> bool is_symmetric(const T *L, int64_t lda, int64_t N, int64_t threads) {
    constexpr int64_t TILE = 64;
    const int64_t tiles = (N + TILE - 1) / TILE;
    std::atomic<bool> same{true};
    parallel_items(tiles, threads, [&](int64_t I, int64_t) {
        for (int64_t J = I; J < tiles && same.load(std::memory_order_relaxed); ++J) {
            bool ok = true;
            for (int64_t a = I * TILE; a < std::min(N, (I + 1) * TILE); ++a)
                for (int64_t b = std::max(a + 1, J * TILE); b < std::min(N, (J + 1) * TILE); ++b)
                    ok &= L[a * lda + b] == L[b * lda + a];
            if (!ok) same = false;
        }
    });
    return same;
}

template <class T> void scan_matrix(Matrix &m, int64_t threads) {
    const T *L = static_cast<const T *>(m.base);
    const int64_t N = m.N, lda = m.lda;
    std::vector<double> a_sum(N), a_abs(N);
    const int64_t parts = std::max<int64_t>(1, std::min<int64_t>(threads, N / 64));
    std::vector<std::vector<double>> b_sum(parts, std::vector<double>(N)),
        b_abs(parts, std::vector<double>(N));
    std::vector<char> bad(parts, 0);
    const int64_t step = (N + parts - 1) / std::max<int64_t>(parts, 1);
    parallel_items(parts, parts, [&](int64_t p, int64_t) {
        double *bs = b_sum[p].data(), *ba = b_abs[p].data();
        bool nonfinite = false;
        for (int64_t a = p * step; a < std::min(N, (p + 1) * step); ++a) {
            const T *row = L + a * lda;
            double s = 0, sa = 0;
            for (int64_t b = 0; b < N; ++b) {
                const double v = static_cast<double>(row[b]);
                nonfinite |= !std::isfinite(v);
                s += v;
                sa += std::fabs(v);
                bs[b] += v;
                ba[b] += std::fabs(v);
            }
            a_sum[a] = s;
            a_abs[a] = sa;
        }
        bad[p] = nonfinite;
    });
    std::vector<double> col_sum(N, 0.0), col_abs(N, 0.0);
    for (int64_t p = 0; p < parts; ++p) {
        m.finite = m.finite && !bad[p];
        for (int64_t b = 0; b < N; ++b) {
            col_sum[b] += b_sum[p][b];
            col_abs[b] += b_abs[p][b];
        }
    }
    if (m.transposed) {
        m.rowsum = std::move(col_sum);
        m.rowabs = std::move(col_abs);
        m.colsum = std::move(a_sum);
    } else {
        m.rowsum = std::move(a_sum);
        m.rowabs = std::move(a_abs);
        m.colsum = std::move(col_sum);
    }
    m.diag.resize(N);
    for (int64_t i = 0; i < N; ++i) m.diag[i] = static_cast<double>(L[i * lda + i]);
    m.symmetric = m.finite && is_symmetric(L, lda, N, threads);
    for (int64_t i = 0; i < N; ++i) {
        m.total += m.rowsum[i];
        m.abs_total += m.rowabs[i];
        m.diag_total += m.diag[i];
        m.diag_abs_total += std::fabs(m.diag[i]);
    }
}

// How close to the observed value a labelling may come before NumPy decides
// it, in units of (unit roundoff) x (the magnitudes that NumPy's pair sums
// add up); see Labelling::scale. NumPy's rounding error is measured on the
// matrix at hand (the observed labelling and the first few drawn ones are
// evaluated both ways): the window is CALIBRATION_FACTOR times the largest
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

struct Counter {
    Matrix &m;
    QuadKernel qk;
    int64_t n_x, n_y, words;
    double unit, tiny;  // unit roundoff and smallest subnormal of NumPy's evaluation
    int64_t threads;

    // Values of the labellings whose bits are given (one `words`-word row each).
    std::vector<Labelling> evaluate(const std::vector<const uint64_t *> &bits) {
        const int64_t n = static_cast<int64_t>(bits.size());
        std::vector<Labelling> out(static_cast<size_t>(n));
        if (n == 0) return out;
        const int64_t N = m.N, B = qk.B;
        const int64_t batches = (n + B - 1) / B;
        // Each batch is split into row ranges so that a few labellings still
        // keep every thread busy; ranges start at multiples of R and carry
        // equal work (fewer, longer rows first when only the upper part of a
        // symmetric matrix is read).
        const int64_t splits = std::max<int64_t>(
            1, std::min<int64_t>((2 * threads + batches - 1) / batches, N / 128));
        const int64_t R = qk.R;
        std::vector<int64_t> cuts(static_cast<size_t>(splits + 1), N);
        int64_t widest = 0;
        for (int64_t s = 0; s < splits; ++s) {
            const double share = static_cast<double>(s) / static_cast<double>(splits);
            const double at = m.symmetric ? 1 - std::sqrt(1 - share) : share;
            cuts[s] = std::min(N, static_cast<int64_t>(at * static_cast<double>(N)) / R * R);
        }
        for (int64_t s = 0; s < splits; ++s) widest = std::max(widest, cuts[s + 1] - cuts[s]);
        std::vector<Doubles> labels(static_cast<size_t>(batches));
        std::vector<double> partial(static_cast<size_t>(batches * splits * B));
        for (auto &l : labels) l = aligned_doubles(static_cast<size_t>(N * B));
        parallel_items(batches, threads, [&](int64_t k, int64_t) {
            double *M = labels[k].get();
            std::fill(M, M + N * B, 0.0);
            for (int64_t b = 0; b < B && k * B + b < n; ++b) {
                const uint64_t *w = bits[k * B + b];
                for (int64_t q = 0; q < words; ++q)
                    for (uint64_t x = w[q]; x; x &= x - 1)
                        M[(q * 64 + __builtin_ctzll(x)) * B + b] = 1.0;
            }
        });
        const QuadFn quad = m.single ? qk.f32 : qk.f64;
        std::vector<Doubles> scratch(static_cast<size_t>(worker_count(batches * splits, threads)));
        for (auto &p : scratch) p = aligned_doubles(static_cast<size_t>(widest * B + R * J_TILE));
        parallel_items(batches * splits, threads, [&](int64_t item, int64_t w) {
            const int64_t k = item / splits, s = item % splits;
            const int64_t i0 = cuts[s], i1 = cuts[s + 1];
            quad(m.base, m.lda, N, labels[k].get(), i0, i1, m.symmetric, scratch[w].get(),
                 partial.data() + item * B);
        });
        parallel_items(n, threads, [&](int64_t t, int64_t) {
            const int64_t k = t / B, b = t % B;
            double S = 0;
            for (int64_t s = 0; s < splits; ++s) S += partial[(k * splits + s) * B + b];
            out[t] = finish(bits[t], S);
        });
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
    set_ones(lab, head(perm, t.n_x));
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

// The relabellings, drawn as `np.random.permutation(N)` draws them, as bits
// of the positions each one labels for the first sample. When that function
// is the method of a legacy generator with a Mersenne-Twister stream (NumPy's
// process-wide one, normally), the shuffles run here on a copy of its state,
// which is written back after every round of draws; otherwise it is called.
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

    void draw(int64_t n, uint64_t *bits, int64_t words) {
        if (owner_ && draw_here(n, bits, words)) return;
        py::int_ N(t_.N);
        for (int64_t k = 0; k < n; ++k)
            read_labelled(t_, permutation_(N), ndarray_, bits + k * words, words);
    }

  private:
    // Holds the generator's lock, as its own methods do while they draw.
    struct Locked {
        py::object lock;
        explicit Locked(py::handle rng) {
            py::object bitgen = py::getattr(rng, "_bit_generator", py::none());
            lock = py::getattr(bitgen, "lock", py::none());
            if (!lock.is_none()) lock.attr("acquire")();
        }
        ~Locked() {
            if (lock.is_none()) return;
            PyObject *r = PyObject_CallMethod(lock.ptr(), "release", nullptr);
            if (r) Py_DECREF(r);
            else PyErr_WriteUnraisable(lock.ptr());
        }
    };

    bool draw_here(int64_t n, uint64_t *bits, int64_t words) {
        Locked held(owner_);
        if (!mt_.load(owner_)) {
            owner_ = py::object();
            return false;
        }
        const uint32_t N = static_cast<uint32_t>(t_.N);
        order_.resize(N);
        steps_.resize(N > 0 ? N - 1 : 0);
        for (int64_t k = 0; k < n; ++k) {
            // arange(N), then position i swapped with interval(i), i = N-1 .. 1
            std::iota(order_.begin(), order_.end(), 0U);
            if (N >= 2) {
                mt_.intervals(N - 1, N - 1, steps_.data());
                for (uint32_t q = 0; q + 1 < N; ++q) std::swap(order_[N - 1 - q], order_[steps_[q]]);
            }
            uint64_t *b = bits + k * words;
            std::fill(b, b + words, uint64_t{0});
            for (int64_t p = 0; p < t_.n_x; ++p) b[order_[p] >> 6] |= uint64_t{1} << (order_[p] & 63);
        }
        mt_.store(owner_);
        return true;
    }

    const TestState &t_;
    py::object permutation_, ndarray_, owner_;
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

// The loop exactly as written: each relabelling drawn, labelled and
// evaluated through `twosample_sq_from_labels` in turn.
int64_t count_each(const TestState &t, int64_t n_perm) {
    py::object permutation = t.np.attr("random").attr("permutation");
    py::int_ N(t.N), n_x(t.n_x), n_y(t.n_y);
    int64_t count = 0;
    for (int64_t k = 0; k < n_perm; ++k) {
        py::object perm = permutation(N);
        py::object lab_x = zeros(t.np, t.N, t.dtype);
        set_ones(lab_x, head(perm, t.n_x));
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
        py::gil_scoped_release nogil;
        const int64_t threads = t.N >= 512 ? usable_cpus() : 1;
        if (m.single)
            scan_matrix<float>(m, threads);
        else
            scan_matrix<double>(m, threads);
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

int64_t count_reaching(const TestState &t, int64_t n_perm, py::handle lab_x, py::handle lab_y,
                       py::handle own_sq) {
    Matrix m;
    double unit = 0, tiny = 0;
    if (!prepare(t, lab_x, lab_y, own_sq, m, unit, tiny)) return count_each(t, n_perm);
    const char kind = Buffer(lab_x, PyBUF_RECORDS_RO).real_kind();

    const double observed_sq = PyFloat_AsDouble(t.sq_observed.ptr());
    if (observed_sq == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    const int64_t words = std::max<int64_t>(1, (t.N + 63) / 64);
    std::vector<uint64_t> observed_bits(static_cast<size_t>(words), 0);
    for (int64_t i = 0; i < t.n_x; ++i) observed_bits[i >> 6] |= uint64_t{1} << (i & 63);

    Counter counter{m, pick_kernel(), t.n_x, t.n_y, words, unit, tiny, 1};
    // Every thread pays for itself once a few labellings of this size share it.
    counter.threads = t.N >= 256 ? usable_cpus() : 1;
    const int64_t B = counter.qk.B;
    // Labellings per round: enough to fill the threads, few enough that their
    // label columns stay within about 48 MB.
    const int64_t budget = (int64_t{48} << 20) / (8 * std::max<int64_t>(t.N, 1));
    const int64_t round = std::max<int64_t>(B, std::min<int64_t>(1024, budget) / B * B);

    // A NaN observed statistic is reached by nothing; 0 by every finite one.
    const bool none_reach = std::isnan(observed_sq);
    const bool all_reach = !none_reach && observed_sq <= 0;
    bool calibrated = false, numpy_decides = false;
    double units = WINDOW_MIN;

    Relabellings relabellings(t);
    std::vector<uint64_t> bits;
    int64_t count = 0;
    for (int64_t done = 0; done < n_perm;) {
        const int64_t n = std::min(round, n_perm - done);
        bits.assign(static_cast<size_t>(n * words), 0);
        relabellings.draw(n, bits.data(), words);
        done += n;
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        if (none_reach) continue;

        std::vector<const uint64_t *> open;
        for (int64_t k = 0; k < n; ++k) {
            const uint64_t *b = bits.data() + k * words;
            // NumPy gives the observed labelling the observed value again.
            if (all_reach || std::equal(b, b + words, observed_bits.data()))
                ++count;
            else
                open.push_back(b);
        }
        if (open.empty()) continue;
        if (numpy_decides) {
            for (const uint64_t *b : open) count += reaches(t, numpy_value(t, b, kind));
            continue;
        }
        if (!calibrated) open.push_back(observed_bits.data());
        std::vector<Labelling> values;
        {
            py::gil_scoped_release nogil;
            values = counter.evaluate(open);
        }
        size_t first = 0;
        if (!calibrated) {
            calibrated = true;
            open.pop_back();
            double worst = counter.error_units(values.back(), observed_sq);
            first = std::min(open.size(), CALIBRATION_LABELLINGS);
            for (size_t k = 0; k < first; ++k) {
                py::object sq = numpy_value(t, open[k], kind);
                const double numpy_sq = PyFloat_AsDouble(sq.ptr());
                if (numpy_sq == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                worst = std::max(worst, counter.error_units(values[k], numpy_sq));
                count += reaches(t, std::move(sq));
            }
            numpy_decides = !(worst <= TRUST_LIMIT);
            units = std::max(WINDOW_MIN, CALIBRATION_FACTOR * worst);
        }
        for (size_t k = first; k < open.size(); ++k) {
            const Labelling &l = values[k];
            const double w = counter.window(l, units, observed_sq);
            if (!numpy_decides && std::isfinite(l.value) && std::isfinite(w)) {
                if (l.value - w >= observed_sq) {
                    ++count;
                    continue;
                }
                if (l.value + w < observed_sq) continue;
            }
            count += reaches(t, numpy_value(t, open[k], kind));
        }
    }
    return count;
}

} // namespace

ZF_MODULE(m) {
    py::object np = m.import("numpy", "np");
    py::object float32 = np.attr("float32");

    m.def({"cosine_kernel",
           {arg("Z"), arg("dtype").d(float32)},
           "",
           "Cosine similarity of every pair of rows of Z, as an N x N matrix of type dtype.\n"
           "A row of zeros has similarity 0 with every row."},
          [](Call &c) -> py::object {
              py::object np = c.lookup("np");
              py::object norms = np.attr("linalg").attr("norm")(c[0], py::arg("axis") = 1,
                                                                py::arg("keepdims") = true);
              // A zero row stays a zero row rather than becoming NaN.
              py::object is_zero = steal(PyObject_RichCompare(norms.ptr(), py::int_(0).ptr(), Py_EQ));
              if (PyObject_SetItem(norms.ptr(), is_zero.ptr(), py::int_(1).ptr()) < 0)
                  throw py::error_already_set();
              py::object normalized = (c[0] / norms).attr("astype")(c[1]);
              return matmul(normalized, normalized.attr("T"));
          });

    py::object own_sq = m.def(
        {"twosample_sq_from_labels",
         {arg("K"), arg("lab_x"), arg("n_x"), arg("lab_y"), arg("n_y")},
         "",
         "Unbiased estimate of the squared maximum mean discrepancy for one labelling of\n"
         "the pooled sample (label vectors lab_x and lab_y = 1 - lab_x, sample sizes n_x\n"
         "and n_y) on the kernel matrix K, clamped below at 0."},
        [](Call &c) { return clamp(sq_unclamped(c.lookup("np"), c[0], c[1], c[2], c[3], c[4])); });

    m.def({"permutation_test_twosample",
           {arg("X"), arg("Y"), arg("kernel").d("cosine"), arg("n_permutations").d(1000),
            arg("random_state").dnone(), arg("subsample").dnone(), arg("dtype").d(float32)},
           "",
           "Permutation test of whether the rows of X and Y come from one distribution.\n"
           "\n"
           "kernel is \"cosine\" or a callable that maps the pooled rows to their kernel\n"
           "matrix. random_state seeds NumPy's global generator; subsample caps the rows\n"
           "drawn from each sample. Returns (statistic, p_value): the square root of the\n"
           "unbiased squared maximum mean discrepancy, and the share of n_permutations\n"
           "random relabellings (plus the observed one) that reach it."},
          [own_sq](Call &c) -> py::object {
              py::object np = c.lookup("np");
              py::object X = py::reinterpret_borrow<py::object>(c[0]);
              py::object Y = py::reinterpret_borrow<py::object>(c[1]);
              py::handle kernel = c[2], n_permutations = c[3], random_state = c[4],
                         subsample = c[5], dtype = c[6];
              py::object random = np.attr("random");

              if (!random_state.is_none()) random.attr("seed")(random_state);
              if (!subsample.is_none()) {
                  for (py::object *side : {&X, &Y}) {
                      py::int_ rows(py::len(*side));
                      if (rows > subsample) {
                          py::object idx = random.attr("choice")(rows, subsample,
                                                                 py::arg("replace") = false);
                          *side = steal(PyObject_GetItem(side->ptr(), idx.ptr()));
                      }
                  }
              }
              const int64_t n_x = static_cast<int64_t>(py::len(X));
              const int64_t n_y = static_cast<int64_t>(py::len(Y));
              const int64_t N = n_x + n_y;
              py::object Z = np.attr("vstack")(py::make_tuple(X, Y));

              py::object K;
              if (PyCallable_Check(kernel.ptr())) {
                  K = kernel(Z);
              } else if (compare(kernel, py::str("cosine"), Py_EQ)) {
                  K = c.lookup("cosine_kernel")(Z, py::arg("dtype") = dtype);
              } else {
                  throw py::value_error("Unknown kernel specified.");
              }

              py::object lab_x = zeros(np, N, dtype);
              set_ones(lab_x, up_to(n_x));
              py::object lab_y = py::float_(1.0) - lab_x;
              py::object sq_fn = c.lookup("twosample_sq_from_labels");
              py::object sq_observed = sq_fn(K, lab_x, n_x, lab_y, n_y);
              py::object observed = np.attr("sqrt")(sq_observed);

              const int64_t n_perm = permutation_count(n_permutations);

              TestState t{np, K, dtype, sq_fn, observed, sq_observed, N, n_x, n_y};
              const int64_t count = count_reaching(t, n_perm, lab_x, lab_y, own_sq);
              const double p_value =
                  (static_cast<double>(count) + 1.0) / (static_cast<double>(n_perm) + 1.0);
              return py::make_tuple(observed, p_value);
          });

    m.def({"twosample_test_with_effect_size",
           {arg("X"), arg("Y"), varkw("kwargs")},
           "",
           "permutation_test_twosample(X, Y, **kwargs) as (effect_size, p_value), the\n"
           "effect size being the test's statistic."},
          [](Call &c) -> py::object {
              py::dict kwargs = py::reinterpret_borrow<py::dict>(c[2]);
              py::object result =
                  c.lookup("permutation_test_twosample")(c[0], c[1], **py::dict(kwargs));
              auto [effect_size, p_value] = unpack<2>(result);
              return py::make_tuple(effect_size, p_value);
          });
}
