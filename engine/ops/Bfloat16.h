// bfloat16 bit conversions: the upper half of an IEEE float.
#pragma once

#include <cstdint>
#include <cstring>

namespace engine {

// Round to nearest even; NaN stays NaN (quiet).
inline uint16_t toBf16Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    if ((u & 0x7fffffffu) > 0x7f800000u) return uint16_t((u >> 16) | 0x40u);
    return uint16_t((u + 0x7fffu + ((u >> 16) & 1u)) >> 16);
}

inline float fromBf16Bits(uint16_t h) {
    const uint32_t u = uint32_t(h) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

}  // namespace engine
