// Vectorisable row kernels (softmax, exact GELU, layer norm, bf16 conversion) with scalar twins.
#pragma once

#include <cstddef>
#include <cstdint>

// All functions are single-threaded; callers parallelise over rows. bf16 values are the upper
// 16 bits of the fp32 pattern, held as uint16_t.
namespace engine::vecmath {

// In place: x[0..visible) -> softmax of those values; x[visible..n) -> 0.
// 1 <= visible <= n (ArgumentError otherwise). Values may be -inf (masked); a row whose
// visible values are all -inf becomes uniform over them. NaN and +inf are not handled.
void softmaxRow(float* x, int visible, int n);
// Same softmax, written as bf16 (round to nearest even) into y[0..n) (zeros past visible);
// x is scratch (may be overwritten).
void softmaxRowToBf16(float* x, int visible, int n, uint16_t* y);
// x[i] <- e^(x[i] - shift) for i < n (shift >= every x[i]); returns their sum.
float expShifted(float* x, size_t n, float shift);
// Exact GELU, 0.5 x (1 + erf(x / sqrt 2)), in place; absolute error <= 1e-6 for |x| <= 10,
// x itself for x >= 14, 0 for x <= -14 (NaN for +-inf).
void gelu(float* x, size_t n);
// One row of layer norm: y = (x - mean) / sqrt(var + eps) * gamma + beta (two-pass, fp32).
// gamma, beta: (cols). y may alias x.
void layerNormRow(const float* x, int cols, const float* gamma, const float* beta, float eps,
                  float* y);
// fp32 -> bf16 (round to nearest even, NaN stays NaN) and bf16 -> fp32, n values.
void toBf16(const float* x, size_t n, uint16_t* y);
void fromBf16(const uint16_t* x, size_t n, float* y);

// The plain loops, compiled per instruction set and run in the CPU level's (cpu/PerLevel.h);
// the functions above run these below the avx512 level. Arguments are not checked here.
namespace portable {
float expShifted(float* x, size_t n, float shift);
void softmaxRow(float* x, int visible, int n);
void softmaxRowToBf16(float* x, int visible, int n, uint16_t* y);
void gelu(float* x, size_t n);
}  // namespace portable

// Plain scalar loops with std::exp / std::erf and double sums: the twins the fast versions are
// tested against.
namespace reference {
float expShifted(float* x, size_t n, float shift);
void softmaxRow(float* x, int visible, int n);
void softmaxRowToBf16(float* x, int visible, int n, uint16_t* y);
void gelu(float* x, size_t n);
void layerNormRow(const float* x, int cols, const float* gamma, const float* beta, float eps,
                  float* y);
void toBf16(const float* x, size_t n, uint16_t* y);
void fromBf16(const uint16_t* x, size_t n, float* y);
}  // namespace reference

}  // namespace engine::vecmath
