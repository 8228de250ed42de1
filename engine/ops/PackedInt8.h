// Weights quantized to int8 with one scale per output, for the memory-bound decoder steps: a
// step reads every weight once, so half the bytes of bf16 is nearly half the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace engine {

// The (out, in) matrix as blocks of 64 outputs; inside a block, one 256-byte line per 4 inputs
// holding, per output, its 4 codes side by side (the operand order of AVX-512 VNNI):
// element (k, n) at ((n / 64) * quads + k / 4) * 256 + (n % 64) * 4 + k % 4. Outputs pad to 64
// and inputs to 4, with zero codes. Symmetric per-output quantization:
// w(n, k) ~= scale[n] * q(n, k), |q| <= 127.
class PackedInt8 {
public:
    // weight: (out, in) row-major fp32. Parallel.
    PackedInt8(const float* weight, int out, int in);
    int in() const { return in_; }
    int out() const { return out_; }
    int quads() const { return (in_ + 3) / 4; }
    int outBlocks() const { return (out_ + 63) / 64; }
    const int8_t* data() const { return data_.get(); }
    int8_t code(int k, int n) const { return data_[index(k, n)]; }
    // Per padded output: its scale (0 for padding and all-zero rows) and the sum of its codes.
    const float* scales() const { return scales_.data(); }
    const int32_t* codeSums() const { return codeSums_.data(); }
    size_t index(int k, int n) const {
        return (size_t(n / 64) * quads() + size_t(k / 4)) * 256 + size_t(n % 64) * 4 + size_t(k % 4);
    }
    size_t bytes() const { return size_t(outBlocks()) * quads() * 256; }

private:
    struct Free {
        void operator()(int8_t* p) const;
    };
    int in_ = 0, out_ = 0;
    std::unique_ptr<int8_t[], Free> data_;
    std::vector<float> scales_;
    std::vector<int32_t> codeSums_;
};

// y (rows, ldy) = x (rows, ldx) W^T + bias. Each input row is rounded to 16 bits (one scale per
// row: relative error 2^-16 of its largest value) and multiplied in int32 by AVX-512 VNNI, as
// two byte halves; the weights are read once per 4 rows, both threads busy. Needs the
// avx512_bf16 CPU level (ArgumentError below it).
void packedInt8Product(const PackedInt8& w, const float* bias, const float* x, int ldx, int rows,
                       float* y, int ldy);

namespace reference {
// Plain loops over the same codes and scales with exact inputs, in double: the yardstick for
// the above.
void packedInt8Product(const PackedInt8& w, const float* bias, const float* x, int ldx, int rows,
                       float* y, int ldy);
}  // namespace reference

}  // namespace engine
