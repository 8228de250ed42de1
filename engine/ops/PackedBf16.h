// Weights in oneDNN's BA16a64b2a bf16 layout, packed here once at load, and the few-row
// product that reads that layout directly for decoder steps (memory-bound, fp32 activations).
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine {

// The (K in, N out) matrix stored as blocks of 64 outputs; inside a block, 16 inputs at a time
// as 8 input pairs x 64 outputs x 2 inputs. N pads to 64, K to paddedIn (a multiple of 16:
// oneDNN pads some sizes further, e.g. to 32), padding zero.
struct PackedBf16Shape {
    int in = 0, out = 0, paddedIn = 0;
    PackedBf16Shape() = default;
    PackedBf16Shape(int in_, int out_, int paddedIn_ = 0)
        : in(in_), out(out_), paddedIn(paddedIn_ > 0 ? paddedIn_ : (in_ + 15) / 16 * 16) {}
    int inBlocks() const { return paddedIn / 16; }
    int outBlocks() const { return (out + 63) / 64; }
    size_t elements() const { return size_t(inBlocks()) * 16 * size_t(outBlocks()) * 64; }
    // Element (k, n)'s index in the packed array.
    size_t index(int k, int n) const {
        return (size_t(n / 64) * inBlocks() + k / 16) * 1024 + size_t((k % 16) / 2) * 128 +
               size_t(n % 64) * 2 + size_t(k % 2);
    }
};

// weight: (out, in) row-major fp32 -> packed bf16 (rounded to nearest even). Parallel.
void packBf16(const float* weight, PackedBf16Shape shape, uint16_t* packed);

// y (rows, ldy) = x (rows, ldx) W^T + bias, for rows <= 4: each weight read once for all
// rows, both threads busy. Needs AVX-512F (every processor with bf16 kernels has it).
void packedBf16Product(const uint16_t* packed, PackedBf16Shape shape, const float* bias,
                       const float* x, int ldx, int rows, float* y, int ldy);
constexpr int kPackedProductMaxRows = 4;

// Block nb of 64 outputs (packed + nb * inBlocks * 1024) against one row: out[n] = the block's
// output n for input x (inBlocks * 16 values, zero past `in`).
void packedBf16Block(const uint16_t* block, int inBlocks, const float* x, float* out64);
// The block's transpose against 64 values, one per output: out[k] = scale * sum over n of
// W(k, n) x64[n], for every k < inBlocks * 16.
void packedBf16BlockTransposed(const uint16_t* block, int inBlocks, const float* x64, float scale,
                               float* out);

namespace reference {
// Plain loops over the same packed layout, in double: the yardstick for the above.
void packedBf16Product(const uint16_t* packed, PackedBf16Shape shape, const float* bias,
                       const float* x, int ldx, int rows, float* y, int ldy);
void packedBf16Block(const uint16_t* block, int inBlocks, const float* x, float* out64);
void packedBf16BlockTransposed(const uint16_t* block, int inBlocks, const float* x64, float scale,
                               float* out);
}  // namespace reference

}  // namespace engine
