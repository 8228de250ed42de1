// Products in int8 for levels whose int8 arithmetic is oneDNN's integer matmul (u8 x s8 -> s32):
// the weights quantized once per output, each input row quantized when it comes (one scale per
// row), the int32 sums scaled back to fp32 with the bias added. The encoder's products and the
// decoder's both run here: a quarter of fp32's bytes and about twice its arithmetic rate.
#pragma once

#include <oneapi/dnnl/dnnl.hpp>

#include <cstdint>
#include <map>
#include <vector>

#include "AlignedVector.h"

namespace engine {

// w(n, k) ~= scale[n] * q(n, k), |q| <= 127, in one of two forms:
// - for steps (the decoder's few rows, memory-bound): the plain codes, read once for every four
//   rows by the project's own kernel; inputs quantized to 16 bits (|p| <= kRowInt8WideLimit),
//   since the steps decide every token;
// - for windows (the encoder's many rows): the codes packed for oneDNN's u8 x s8 product (the
//   plain codes dropped, unless no oneDNN engine is given: the reference reads them); inputs x ~=
//   step * p, |p| <= inputLimit, go in as bytes p + inputLimit + 1. Without VNNI, oneDNN
//   multiplies bytes with vpmaddubsw, whose pairs of products saturate at 16 bits: 255 * 127 * 2
//   does not fit, so inputs stay within 63 there (127 * 127 * 2 fits), and within 127 with VNNI.
struct RowInt8Weights {
    int in = 0, out = 0, inputLimit = 127;
    bool steps = false;
    std::vector<int8_t> codes;  // (out, in) row-major
    std::vector<float> scales;  // per output; 0 for an all-zero row
    // (inputLimit + 1) * the sum of each output's codes: the window inputs' byte offset.
    std::vector<int32_t> compensation;
    std::vector<float> bias;  // empty: none
    dnnl::memory packed;      // windows: the codes in oneDNN's layout, (in, out)
    std::map<int, dnnl::matmul> byRows;

    // weight: (out, in) row-major fp32; bias: (out) or null; inputLimit: 63 or 127.
    RowInt8Weights(const float* weight, const float* bias, int out, int in, int inputLimit,
                   bool steps, const dnnl::engine* eng, dnnl::stream* strm);
};

constexpr int kRowInt8FewRows = 4;  // rows the step kernel reads the codes once for
constexpr int kRowInt8WideLimit = 32767;

// The input limit the CPU level in use allows (127 with VNNI, else 63).
int rowInt8InputLimit();

// Scratch of the products, grown as needed and kept.
struct RowInt8Scratch {
    AlignedVector<uint8_t> inputs;
    AlignedVector<int16_t> wide;
    AlignedVector<float> wideSums;
    AlignedVector<int32_t> sums;
    std::vector<float> rowScales;
};

// y (rows, out) = x (rows, in) W^T + bias: each row of x quantized to |p| <= inputLimit with
// one scale, the product by oneDNN in int32, then y = (sum - compensation) * rowScale * scale + b.
void rowInt8Product(RowInt8Weights& w, const float* x, int rows, float* y, RowInt8Scratch& scratch,
                    const dnnl::engine& eng, dnnl::stream& strm);

namespace reference {
// Plain loops over the same codes, rows quantized the same way, sums in int64.
void rowInt8Product(const RowInt8Weights& w, const float* x, int rows, float* y);
}  // namespace reference

}  // namespace engine
