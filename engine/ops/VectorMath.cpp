// Softmax, exact GELU, layer norm and bf16 conversion as loops GCC vectorises for each
// instruction set of the CPU levels, with the scalar reference twins.
#include "VectorMath.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../EngineError.h"
#include "../cpu/PerLevel.h"
#include "VectorMathAvx512.h"

// Each hot loop is compiled per instruction set and called in the one of the CPU level in use
// (LUMVO_PER_LEVEL); the avx2 level's x86-64-v3 has FMA (plain AVX2 has none: GELU runs ~45%
// slower without it).

namespace engine::vecmath {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

void checkRow(const char* function, int visible, int n) {
    if (visible < 1 || visible > n)
        throw ArgumentError(std::string(function) + ": visible = " + std::to_string(visible) +
                            " with n = " + std::to_string(n) + ", expected 1 <= visible <= n");
}

// e^x for x <= 88, relative error below 1e-7 (checked on every float in [-87.3, 0]); exactly 0
// below ln(FLT_MIN) (about -87.34) and for -inf. Branch-free: x = n ln2 + r with |r| <= ln2 / 2,
// e^r by a degree-7 polynomial (1 + r + r^2 P(r)), 2^n assembled from the exponent bits.
[[gnu::always_inline]] inline float expBounded(float x) {
    constexpr float kLow = -87.33654f;  // ln(FLT_MIN): 2^n stays a normal number above it
    constexpr float kHigh = 88.0f;
    constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
    // Clamped by bit masks rather than selects: with a select GCC computes the constant branch
    // apart, the float operations become conditional, and (as FP operations may trap) the loop
    // is no longer if-converted and vectorised without AVX-512 masks.
    const bool under = x < kLow;  // also -inf
    const uint32_t underMask = 0u - uint32_t(under);
    const uint32_t overMask = 0u - uint32_t(x > kHigh);
    const uint32_t xcBits = (std::bit_cast<uint32_t>(x) & ~(underMask | overMask)) |
                            (std::bit_cast<uint32_t>(kLow) & underMask) |
                            (std::bit_cast<uint32_t>(kHigh) & overMask);
    const float xc = std::bit_cast<float>(xcBits);
    const float shifted = xc * 1.44269504f + kRound;
    const float n = shifted - kRound;
    // ln2 in two parts; n times the first (9 significant bits) is exact for |n| < 2^15.
    float r = xc - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const float er = (p * r) * r + r + 1.0f;
    // The low mantissa bits of `shifted` hold n; n + 127 shifted into the exponent field is 2^n.
    const uint32_t scaleBits = (std::bit_cast<uint32_t>(shifted) - 0x4B400000u + 127u) << 23;
    const float y = er * std::bit_cast<float>(scaleBits);
    // A mask, not a select of 0, for the same reason.
    return std::bit_cast<float>(std::bit_cast<uint32_t>(y) & ~underMask);
}

// Round to nearest even; NaN stays NaN (quiet bit forced so that truncation cannot make inf).
[[gnu::always_inline]] inline uint16_t bf16Bits(float f) {
    const uint32_t u = std::bit_cast<uint32_t>(f);
    const uint32_t rounded = (u + 0x7fffu + ((u >> 16) & 1u)) >> 16;
    return uint16_t((u & 0x7fffffffu) > 0x7f800000u ? (u >> 16) | 0x40u : rounded);
}

// Sum of term(i) for i in [0, n) in 16 running sums (one AVX-512 vector, two AVX2 ones): the
// rounding error grows with n / 16 rather than n, and the result does not depend on the clone
// or on whether the compiler vectorises at all.
template <typename Term>
[[gnu::always_inline]] inline float blockSum(int n, Term term) {
    float acc[16] = {};
    int i = 0;
    for (; i + 16 <= n; i += 16)
        for (int j = 0; j < 16; ++j) acc[j] += term(i + j);
    for (int j = 0; i + j < n; ++j) acc[j] += term(i + j);
    for (int width = 8; width >= 1; width /= 2)
        for (int j = 0; j < width; ++j) acc[j] += acc[j + width];
    return acc[0];
}

// Max of x[0..n), then x[i] <- e^(x[i] - max) and their sum. Returns the sum's reciprocal, or
// 0 when every value is -inf (x untouched then).
[[gnu::always_inline]] inline float expShiftedRow(float* x, int n) {
    float m = kNegInf;
#pragma omp simd reduction(max : m)
    for (int i = 0; i < n; ++i) m = x[i] > m ? x[i] : m;
    if (m == kNegInf) return 0.0f;
#pragma omp simd
    for (int i = 0; i < n; ++i) x[i] = expBounded(x[i] - m);
    // sum >= 1: the maximum contributes e^0.
    return 1.0f / blockSum(n, [x](int i) { return x[i]; });
}

}  // namespace

namespace portable {

LUMVO_PER_LEVEL(float, expShifted, (float* x, size_t n, float shift), (x, n, shift)) {
#pragma omp simd
    for (size_t i = 0; i < n; ++i) x[i] = expBounded(x[i] - shift);
    return blockSum(int(n), [x](int i) { return x[i]; });
}

LUMVO_PER_LEVEL(void, softmaxRow, (float* x, int visible, int n), (x, visible, n)) {
    const float inv = expShiftedRow(x, visible);
    if (inv == 0.0f) {
        const float uniform = 1.0f / float(visible);
        for (int i = 0; i < visible; ++i) x[i] = uniform;
    } else {
#pragma omp simd
        for (int i = 0; i < visible; ++i) x[i] *= inv;
    }
    for (int i = visible; i < n; ++i) x[i] = 0.0f;
}

LUMVO_PER_LEVEL(void, softmaxRowToBf16, (float* x, int visible, int n, uint16_t* y),
                (x, visible, n, y)) {
    const float inv = expShiftedRow(x, visible);
    if (inv == 0.0f) {
        const uint16_t uniform = bf16Bits(1.0f / float(visible));
        for (int i = 0; i < visible; ++i) y[i] = uniform;
    } else {
#pragma omp simd
        for (int i = 0; i < visible; ++i) y[i] = bf16Bits(x[i] * inv);
    }
    for (int i = visible; i < n; ++i) y[i] = 0;
}

// GELU(x) = x Phi(x) with Phi(x) = 1 - q for x >= 0 and q for x < 0, q = erfc(|x| / sqrt 2) / 2.
// erfc(z) = t exp(-z^2 + P(t)), t = 1 / (1 + z / 2) (Chebyshev fit, relative error < 1.2e-7
// for all z >= 0). Computing x - x q for x >= 0 keeps the result within half an ulp of x plus
// x q times q's relative error, so large x come out exactly as x; very negative x give 0.
LUMVO_PER_LEVEL(void, gelu, (float* x, size_t n), (x, n)) {
#pragma omp simd
    for (size_t i = 0; i < n; ++i) {
        const float v = x[i];
        // Beyond |x| = 13.2 q is 0 in float, so the result is x or -0 (not handled: +-inf).
        const float z = std::fabs(v) * 0.70710678f;
        const float t = 1.0f / (1.0f + 0.5f * z);
        float p = 0.17087277f;
        p = p * t - 0.82215223f;
        p = p * t + 1.48851587f;
        p = p * t - 1.13520398f;
        p = p * t + 0.27886807f;
        p = p * t - 0.18628806f;
        p = p * t + 0.09678418f;
        p = p * t + 0.37409196f;
        p = p * t + 1.00002368f;
        p = p * t - 1.26551223f;
        const float q = 0.5f * t * expBounded(p - z * z);
        const float xq = v * q;
        // v - xq for v >= 0, xq otherwise, blended by a bit mask (see expBounded).
        const uint32_t positive = 0u - uint32_t(v >= 0.0f);
        x[i] = std::bit_cast<float>((std::bit_cast<uint32_t>(v - xq) & positive) |
                                    (std::bit_cast<uint32_t>(xq) & ~positive));
    }
}

}  // namespace portable

namespace {
// The AVX-512 kernels need F, BW and VL: the avx512 level and above.
bool avx512Kernels() {
    return cpuLevel() >= CpuLevel::Avx512;
}
}  // namespace

float expShifted(float* x, size_t n, float shift) {
    return avx512Kernels() ? avx512::expShifted(x, n, shift) : portable::expShifted(x, n, shift);
}

void softmaxRow(float* x, int visible, int n) {
    checkRow("softmaxRow", visible, n);
    if (!avx512Kernels() || !avx512::softmaxRow(x, visible, n)) portable::softmaxRow(x, visible, n);
}

void softmaxRowToBf16(float* x, int visible, int n, uint16_t* y) {
    checkRow("softmaxRowToBf16", visible, n);
    if (!avx512Kernels() || !avx512::softmaxRowToBf16(x, visible, n, y))
        portable::softmaxRowToBf16(x, visible, n, y);
}

void gelu(float* x, size_t n) {
    if (avx512Kernels())
        avx512::gelu(x, n);
    else portable::gelu(x, n);
}

LUMVO_PER_LEVEL(void, layerNormRow,
                (const float* x, int cols, const float* gamma, const float* beta, float eps,
                 float* y),
                (x, cols, gamma, beta, eps, y)) {
    if (cols <= 0) return;
    // Summing x - x[0] keeps the terms small when the row sits on a large offset.
    const float pivot = x[0];
    const float mean =
        pivot + blockSum(cols, [x, pivot](int i) { return x[i] - pivot; }) / float(cols);
    const float squares = blockSum(cols, [x, mean](int i) {
        const float d = x[i] - mean;
        return d * d;
    });
    const float inv = 1.0f / std::sqrt(squares / float(cols) + eps);
#pragma omp simd
    for (int i = 0; i < cols; ++i) y[i] = (x[i] - mean) * inv * gamma[i] + beta[i];
}

namespace {
LUMVO_PER_LEVEL(void, toBf16Loop, (const float* x, size_t n, uint16_t* y), (x, n, y)) {
#pragma omp simd
    for (size_t i = 0; i < n; ++i) y[i] = bf16Bits(x[i]);
}
}  // namespace

void toBf16(const float* x, size_t n, uint16_t* y) {
    if (avx512Kernels())
        avx512::toBf16(x, n, y);
    else toBf16Loop(x, n, y);
}

LUMVO_PER_LEVEL(void, fromBf16, (const uint16_t* x, size_t n, float* y), (x, n, y)) {
#pragma omp simd
    for (size_t i = 0; i < n; ++i) y[i] = std::bit_cast<float>(uint32_t(x[i]) << 16);
}

namespace reference {

namespace {

uint16_t bf16Bits(float f) {
    const uint32_t u = std::bit_cast<uint32_t>(f);
    if (std::isnan(f)) return uint16_t((u >> 16) | 0x40u);
    const uint32_t lsb = (u >> 16) & 1u;
    return uint16_t((u + 0x7fffu + lsb) >> 16);
}

// Softmax of x[0..visible) in double; an all -inf row is uniform.
void softmaxDouble(const float* x, int visible, double* out) {
    float m = kNegInf;
    for (int i = 0; i < visible; ++i) m = std::max(m, x[i]);
    if (m == kNegInf) {
        for (int i = 0; i < visible; ++i) out[i] = 1.0 / visible;
        return;
    }
    double sum = 0.0;
    for (int i = 0; i < visible; ++i) {
        out[i] = std::exp(double(x[i] - m));
        sum += out[i];
    }
    for (int i = 0; i < visible; ++i) out[i] /= sum;
}

}  // namespace

float expShifted(float* x, size_t n, float shift) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += (x[i] = float(std::exp(double(x[i]) - shift)));
    return float(sum);
}

void softmaxRow(float* x, int visible, int n) {
    checkRow("softmaxRow", visible, n);
    std::vector<double> p(visible);
    softmaxDouble(x, visible, p.data());
    for (int i = 0; i < n; ++i) x[i] = i < visible ? float(p[i]) : 0.0f;
}

void softmaxRowToBf16(float* x, int visible, int n, uint16_t* y) {
    checkRow("softmaxRowToBf16", visible, n);
    std::vector<double> p(visible);
    softmaxDouble(x, visible, p.data());
    for (int i = 0; i < n; ++i) y[i] = i < visible ? bf16Bits(float(p[i])) : 0;
}

void gelu(float* x, size_t n) {
    // 0.5 x (1 + erf(x / sqrt 2)) written with erfc so that very negative x keep their tiny
    // value instead of cancelling to 0.
    for (size_t i = 0; i < n; ++i) x[i] = float(0.5 * x[i] * std::erfc(-x[i] / std::sqrt(2.0)));
}

void layerNormRow(const float* x, int cols, const float* gamma, const float* beta, float eps,
                  float* y) {
    if (cols <= 0) return;
    double sum = 0.0;
    for (int i = 0; i < cols; ++i) sum += x[i];
    const double mean = sum / cols;
    double squares = 0.0;
    for (int i = 0; i < cols; ++i) squares += (x[i] - mean) * (x[i] - mean);
    const double inv = 1.0 / std::sqrt(squares / cols + eps);
    for (int i = 0; i < cols; ++i) y[i] = float((x[i] - mean) * inv * gamma[i] + beta[i]);
}

void toBf16(const float* x, size_t n, uint16_t* y) {
    for (size_t i = 0; i < n; ++i) y[i] = bf16Bits(x[i]);
}

void fromBf16(const uint16_t* x, size_t n, float* y) {
    for (size_t i = 0; i < n; ++i) y[i] = std::bit_cast<float>(uint32_t(x[i]) << 16);
}

}  // namespace reference

}  // namespace engine::vecmath
