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

// w(n, k) ~= scale[n] * q(n, k), |q| <= codeLimit. Without VNNI, oneDNN multiplies bytes with
// vpmaddubsw, whose pairs of products saturate at 16 bits: 255 * 127 * 2 does not fit, so the
// codes stay within 63 there (255 * 63 * 2 does), and within 127 with VNNI.
struct RowInt8Weights {
    int in = 0, out = 0, codeLimit = 127;
    std::vector<int8_t> codes;  // (out, in) row-major: the plain form the reference reads
    std::vector<float> scales;  // per output; 0 for an all-zero row
    // 128 * the sum of each output's codes: inputs go in as unsigned bytes q + 128.
    std::vector<int32_t> compensation;
    std::vector<float> bias;  // empty: none
    dnnl::memory packed;      // the codes in oneDNN's layout, (in, out)
    std::map<int, dnnl::matmul> byRows;

    // weight: (out, in) row-major fp32; bias: (out) or null. codeLimit: 63 or 127. The codes
    // are packed for oneDNN when `eng` is given.
    RowInt8Weights(const float* weight, const float* bias, int out, int in, int codeLimit,
                   const dnnl::engine* eng, dnnl::stream* strm);
};

// Rows up to this (decoder steps) are summed by the project's own kernel from the plain codes
// (memory-bound: one read of the codes for all rows), more by oneDNN from its packed copy.
constexpr int kRowInt8FewRows = 4;

// The code limit the CPU level in use allows (127 with VNNI, else 63).
int rowInt8CodeLimit();

// Scratch of the products, grown as needed and kept.
struct RowInt8Scratch {
    AlignedVector<uint8_t> inputs;
    AlignedVector<int32_t> sums;
    std::vector<float> rowScales;
};

// y (rows, out) = x (rows, in) W^T + bias: each row of x quantized to |q| <= 127 with one
// scale, the product by oneDNN in int32, then y = (sum - compensation) * rowScale * scale + b.
void rowInt8Product(RowInt8Weights& w, const float* x, int rows, float* y, RowInt8Scratch& scratch,
                    const dnnl::engine& eng, dnnl::stream& strm);

namespace reference {
// Plain loops over the same codes, rows quantized the same way, sums in int64.
void rowInt8Product(const RowInt8Weights& w, const float* x, int rows, float* y);
}  // namespace reference

}  // namespace engine
