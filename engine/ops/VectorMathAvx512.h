// AVX-512 (F, BW, VL) forms of the hottest vector kernels (same algorithms as VectorMath.cpp, in
// 512-bit registers with masked tails), for the avx512 CPU level and above: callers check it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine::vecmath::avx512 {

// Preconditions as the portable forms, already checked; softmax returns false (x untouched)
// when every visible value is -inf.
float expShifted(float* x, size_t n, float shift);
bool softmaxRow(float* x, int visible, int n);
bool softmaxRowToBf16(float* x, int visible, int n, uint16_t* y);
void gelu(float* x, size_t n);
// fp32 -> bf16, round to nearest even, NaN stays NaN (quiet).
void toBf16(const float* x, size_t n, uint16_t* y);
// Unnormalised softmax for attention: y[0..visible) = bf16(e^(x - max)) (accurate well
// beyond bf16), zeros up to n; returns the sum of the exponentials, 0 when every visible
// value is -inf (y untouched then). The caller divides its product by the sum.
float expRowToBf16(const float* x, int visible, int n, uint16_t* y);

}  // namespace engine::vecmath::avx512
