// NumPy's legacy Mersenne-Twister stream (numpy.random.RandomState) in C++.
//
// The state is taken from a RandomState object, drawn from here (without the
// GIL if need be) and written back, so that Python and C++ draws interleave
// on one stream. The draw helpers reproduce the legacy calls bit for bit:
//   next32          one 32-bit output
//   next_double     53-bit double from two outputs (random_sample, uniform)
//   interval(max)   masked rejection in [0, max] (shuffle, permutation)
//   bounded(rng)    masked rejection in [0, rng] (randint with dtype int)
//   intervals       the draws of consecutive shuffle steps, in bulk
#pragma once

#include "zf/kernel/cpu.hpp"

#include <pybind11/pybind11.h>

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace zf {
namespace py = pybind11;

namespace mt_detail {

constexpr int N = 624;

inline bool has_avx2() {
    return cpu::avx2_popcnt();
}

inline uint32_t temper(uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    return y;
}

// Regenerates the key and tempers it into the output block.
[[gnu::always_inline]] inline void twist_body(uint32_t *key, uint32_t *out) {
    constexpr int M = 397;
    constexpr uint32_t A = 0x9908b0dfU, UPPER = 0x80000000U, LOWER = 0x7fffffffU;
    int i = 0;
    for (; i < N - M; ++i) {
        uint32_t y = (key[i] & UPPER) | (key[i + 1] & LOWER);
        key[i] = key[i + M] ^ (y >> 1) ^ (-(y & 1U) & A);
    }
    for (; i < N - 1; ++i) {
        uint32_t y = (key[i] & UPPER) | (key[i + 1] & LOWER);
        key[i] = key[i + (M - N)] ^ (y >> 1) ^ (-(y & 1U) & A);
    }
    uint32_t y = (key[N - 1] & UPPER) | (key[0] & LOWER);
    key[N - 1] = key[M - 1] ^ (y >> 1) ^ (-(y & 1U) & A);
    for (int k = 0; k < N; ++k) out[k] = temper(key[k]);
}

inline void twist_generic(uint32_t *key, uint32_t *out) { twist_body(key, out); }
[[gnu::target("avx2")]] inline void twist_avx2(uint32_t *key, uint32_t *out) {
    twist_body(key, out);
}

// Left-packing indexes: for each 8-bit lane mask, the set lanes in order.
struct PackTable {
    uint8_t idx[256][8];
    constexpr PackTable() : idx() {
        for (int m = 0; m < 256; ++m) {
            int k = 0;
            for (int lane = 0; lane < 8; ++lane)
                if (m & (1 << lane)) idx[m][k++] = static_cast<uint8_t>(lane);
            for (; k < 8; ++k) idx[m][k] = 0;
        }
    }
};
inline constexpr PackTable PACK{};

// Shuffle-step draws, eight outputs at a time: step `top - cnt` takes an
// output v (masked) when v <= top - cnt. Within a group of eight, an output
// at or below top - cnt - 7 is taken and one above top - cnt refused whatever
// the group's earlier outputs did; a group with an output in between is left
// to the one-by-one loop. Returns the position reached.
[[gnu::target("avx2,popcnt")]] inline int scan_avx2(const uint32_t *out, int p, uint32_t mask,
                                                     uint32_t top, uint32_t steps,
                                                     uint32_t &taken_so_far, uint32_t *js) {
    const __m256i vmask = _mm256_set1_epi32(static_cast<int>(mask));
    uint32_t cnt = taken_so_far; // kept in a register
    while (p + 8 <= N && steps - cnt >= 8 && top - cnt >= 8) {
        const uint32_t t = top - cnt;
        const __m256i v = _mm256_and_si256(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(out + p)), vmask);
        const __m256i vt = _mm256_set1_epi32(static_cast<int>(t));
        const __m256i vsure = _mm256_set1_epi32(static_cast<int>(t - 7));
        const __m256i taken = _mm256_cmpeq_epi32(_mm256_max_epu32(v, vt), vt);
        const __m256i sure = _mm256_cmpeq_epi32(_mm256_max_epu32(v, vsure), vsure);
        if (!_mm256_testc_si256(sure, taken)) break;
        const unsigned m = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(taken)));
        const __m256i idx = _mm256_cvtepu8_epi32(
            _mm_loadl_epi64(reinterpret_cast<const __m128i *>(PACK.idx[m])));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(js + cnt),
                            _mm256_permutevar8x32_epi32(v, idx));
        cnt += static_cast<uint32_t>(__builtin_popcount(m));
        p += 8;
    }
    taken_so_far = cnt;
    return p;
}

} // namespace mt_detail

class MT19937 {
  public:
    static constexpr int N = mt_detail::N;

    uint32_t next32() {
        if (pos_ == N) twist();
        return out_[pos_++];
    }

    // Two outputs: the first gives the high 27 bits, the second the low 26.
    double next_double() {
        int32_t a = static_cast<int32_t>(next32() >> 5);
        int32_t b = static_cast<int32_t>(next32() >> 6);
        return (a * 67108864.0 + b) / 9007199254740992.0;
    }

    uint64_t next64() {
        uint64_t hi = next32();
        return (hi << 32) | next32();
    }

    static uint64_t mask_for(uint64_t v) {
        v |= v >> 1;
        v |= v >> 2;
        v |= v >> 4;
        v |= v >> 8;
        v |= v >> 16;
        v |= v >> 32;
        return v;
    }

    // Uniform integer in [0, max]; no output is used when max is 0.
    uint64_t interval(uint64_t max) {
        if (max == 0) return 0;
        const uint64_t mask = mask_for(max);
        uint64_t v;
        if (max <= 0xffffffffULL) {
            while ((v = (next32() & mask)) > max) {
            }
        } else {
            while ((v = (next64() & mask)) > max) {
            }
        }
        return v;
    }

    // Uniform integer in [0, rng] as the legacy bounded integer draw makes it.
    uint64_t bounded(uint64_t rng) {
        if (rng == 0) return 0;
        if (rng == 0xffffffffULL) return next32();
        return interval(rng);
    }

    // The draws of `count` consecutive shuffle steps i = top, top - 1, ...,
    // each interval(i), into js[0..count). top < 2^32 and count <= top.
    void intervals(uint32_t top, uint32_t count, uint32_t *js) {
        const bool wide = mt_detail::has_avx2();
        uint32_t done = 0;
        while (done < count) {
            // steps sharing one mask: down to the next lower power of two
            const uint32_t i = top - done;
            const int bits = 32 - std::countl_zero(i);
            const uint32_t mask = bits == 32 ? 0xffffffffU : ((1U << bits) - 1U);
            const uint32_t steps = std::min<uint32_t>(count - done, i - (1U << (bits - 1)) + 1);
            uint32_t *seg = js + done;
            uint32_t cnt = 0;
            while (cnt < steps) {
                if (pos_ == N) twist();
                int p = pos_;
                if (wide) p = mt_detail::scan_avx2(out_, p, mask, i, steps, cnt, seg);
                // one by one: a rejected output is overwritten by the next
                for (const int stop = std::min(N, p + 8); p < stop && cnt < steps; ++p) {
                    const uint32_t v = out_[p] & mask;
                    seg[cnt] = v;
                    cnt += v <= i - cnt;
                }
                pos_ = p;
            }
            done += steps;
        }
    }

    // State exchange with a numpy.random.RandomState whose bit generator is
    // MT19937. `load` returns false (nothing changed) for any other object.
    bool load(py::handle rng);
    void store(py::handle rng) const;

    void set_state(const uint32_t *key, int pos) {
        std::memcpy(key_, key, sizeof key_);
        pos_ = pos < 0 ? 0 : (pos > N ? N : pos);
        for (int i = pos_; i < N; ++i) out_[i] = mt_detail::temper(key_[i]);
    }

  private:
    void twist() {
        if (mt_detail::has_avx2()) mt_detail::twist_avx2(key_, out_);
        else mt_detail::twist_generic(key_, out_);
        pos_ = 0;
    }

    uint32_t key_[N] = {};
    uint32_t out_[N] = {};
    int pos_ = N;
};

inline bool MT19937::load(py::handle rng) {
    py::object np_random = py::module_::import("numpy.random");
    if (!py::isinstance(rng, np_random.attr("RandomState"))) return false;
    py::dict st = rng.attr("get_state")(py::arg("legacy") = false);
    if (!st.contains("bit_generator") || !py::str(st["bit_generator"]).equal(py::str("MT19937")))
        return false;
    py::dict inner = st["state"];
    py::object key = py::module_::import("numpy").attr("ascontiguousarray")(
        inner["key"], py::arg("dtype") = "uint32");
    py::buffer_info info = py::buffer(key).request();
    if (info.size != N) return false;
    set_state(static_cast<const uint32_t *>(info.ptr), inner["pos"].cast<int>());
    return true;
}

inline void MT19937::store(py::handle rng) const {
    py::dict st = rng.attr("get_state")(py::arg("legacy") = false);
    py::dict inner = st["state"];
    py::object np = py::module_::import("numpy");
    py::object key = np.attr("empty")(N, py::arg("dtype") = "uint32");
    py::buffer_info info = py::buffer(key).request(true);
    std::memcpy(info.ptr, key_, sizeof key_);
    inner["key"] = key;
    inner["pos"] = pos_;
    rng.attr("set_state")(st);
}

} // namespace zf
