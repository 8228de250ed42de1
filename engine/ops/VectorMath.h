// Placeholder until the vectorised kernels land.
#pragma once
#include <cstddef>
#include <cstdint>
namespace engine::vecmath {
void softmaxRow(float* x, int visible, int n);
void softmaxRowToBf16(float* x, int visible, int n, uint16_t* y);
void gelu(float* x, size_t n);
void layerNormRow(const float* x, int cols, const float* gamma, const float* beta, float eps, float* y);
void toBf16(const float* x, size_t n, uint16_t* y);
void fromBf16(const uint16_t* x, size_t n, float* y);
}
