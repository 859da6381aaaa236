// Element decoding of the 16-bit floating-point formats: IEEE binary16
// (float16) and bfloat16, both exactly representable in float.
#pragma once

#include <cstdint>
#include <cstring>

namespace zf {

inline float float_from_bits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The value of float16 bits (subnormals, infinities and NaN included).
inline float half_to_float(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1fu;
    uint32_t mant = h & 0x3ffu;
    if (exp == 0x1fu) return float_from_bits(sign | 0x7f800000u | (mant << 13)); // inf, nan
    if (exp != 0) return float_from_bits(sign | ((exp + 112u) << 23) | (mant << 13));
    if (mant == 0) return float_from_bits(sign);
    exp = 113; // subnormal: normalise
    while (!(mant & 0x400u)) {
        mant <<= 1;
        --exp;
    }
    return float_from_bits(sign | (exp << 23) | ((mant & 0x3ffu) << 13));
}

// The value of bfloat16 bits.
inline float bfloat16_to_float(uint16_t b) { return float_from_bits(uint32_t(b) << 16); }

} // namespace zf
