// Processor features for kernels that have a wide variant: probed once per
// process, and each variant is only run where its features are all present.
#pragma once

namespace zf::cpu {

struct Features {
    bool avx;
    bool avx2;
    bool fma;
    bool f16c;
    bool popcnt;
};

inline const Features &features() {
    static const Features found = [] {
        // The modules carry their own copy of the runtime support: its
        // processor model is filled in here rather than by a constructor.
        __builtin_cpu_init();
        return Features{
            .avx = __builtin_cpu_supports("avx") != 0,
            .avx2 = __builtin_cpu_supports("avx2") != 0,
            .fma = __builtin_cpu_supports("fma") != 0,
            .f16c = __builtin_cpu_supports("f16c") != 0,
            .popcnt = __builtin_cpu_supports("popcnt") != 0,
        };
    }();
    return found;
}

// AVX2 with fused multiply-add (floating-point kernels).
inline bool avx2_fma() { return features().avx2 && features().fma; }
// AVX2 with the population count (integer and bit kernels).
inline bool avx2_popcnt() { return features().avx2 && features().popcnt; }
// The half-precision conversions (F16C, which needs AVX).
inline bool f16c() { return features().avx && features().f16c; }

} // namespace zf::cpu
