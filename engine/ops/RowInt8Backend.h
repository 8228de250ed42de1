// The int8 compute type below the avx512_bf16 level: every weight (encoder and decoder) in int8
// with one scale per output, every input row quantized when it comes, oneDNN's integer matmul
// in between (RowInt8); the rest is the fp32 backend's (norms, softmax, attention, fp32 keys
// and values). Needs the avx2 CPU level.
#pragma once

#include "FastBackend.h"
#include "RowInt8.h"

namespace engine {

class RowInt8Backend : public FastBackend {
public:
    RowInt8Backend();
    std::string name() const override { return "int8"; }
    std::unique_ptr<PreparedLinear> prepareLinear(const float* weight, const float* bias, int out,
                                                  int in,
                                                  LinearUse use = LinearUse::Window) override;
    void linear(const PreparedLinear& w, const float* x, int rows, float* y) override;

private:
    RowInt8Scratch scratch_;
};

}  // namespace engine
