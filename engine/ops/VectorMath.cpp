// Placeholder until the vectorised kernels land.
#include "VectorMath.h"
#include <algorithm>
#include <cmath>
#include <limits>
#include "Bfloat16.h"
namespace engine::vecmath {
void softmaxRow(float* x, int visible, int n) {
    float mx = -std::numeric_limits<float>::infinity();
    for (int c = 0; c < visible; ++c) mx = std::max(mx, x[c]);
    float sum = 0.f;
    for (int c = 0; c < visible; ++c) sum += (x[c] = std::exp(x[c] - mx));
    for (int c = 0; c < visible; ++c) x[c] /= sum;
    for (int c = visible; c < n; ++c) x[c] = 0.f;
}
void softmaxRowToBf16(float* x, int visible, int n, uint16_t* y) {
    softmaxRow(x, visible, n);
    toBf16(x, size_t(n), y);
}
void gelu(float* x, size_t n) {
    for (size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * float(M_SQRT1_2)));
}
void layerNormRow(const float* x, int cols, const float* gamma, const float* beta, float eps, float* y) {
    float mean = 0.f;
    for (int c = 0; c < cols; ++c) mean += x[c];
    mean /= cols;
    float var = 0.f;
    for (int c = 0; c < cols; ++c) var += (x[c] - mean) * (x[c] - mean);
    const float inv = 1.0f / std::sqrt(var / cols + eps);
    for (int c = 0; c < cols; ++c) y[c] = (x[c] - mean) * inv * gamma[c] + beta[c];
}
void toBf16(const float* x, size_t n, uint16_t* y) { for (size_t i = 0; i < n; ++i) y[i] = toBf16Bits(x[i]); }
void fromBf16(const uint16_t* x, size_t n, float* y) { for (size_t i = 0; i < n; ++i) y[i] = fromBf16Bits(x[i]); }
}
