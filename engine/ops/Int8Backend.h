// The bf16 backend with the weights a decoder step reads (LinearUse::Step) quantized to int8
// per output and multiplied by AVX-512 VNNI: a step reads half the bytes. Everything else is
// bf16's. Needs the avx512_bf16 CPU level.
#pragma once

#include "Bf16Backend.h"

namespace engine {

class Int8Backend : public Bf16Backend {
public:
    std::string name() const override { return "int8"; }
    std::unique_ptr<PreparedLinear> prepareLinear(const float* weight, const float* bias, int out,
                                                  int in,
                                                  LinearUse use = LinearUse::Window) override;
    // Products over int8 weights go through the int8 kernel, one after another; the others are
    // bf16's.
    void linear(const PreparedLinear& w, const float* x, int rows, float* y) override;
    void linearStored(const float* x, int rows,
                      const std::vector<StoredProduct>& products) override;
    void feedForward(const PreparedLinear& fc1, const PreparedLinear& fc2, const float* x, int rows,
                     float* y) override;
    void normalizedLinear(const float* x, int rows, int cols, const float* gamma, const float* beta,
                          float eps, const PreparedLinear& w, float* normed, float* y) override;
    void normalizedFeedForward(const float* x, int rows, int cols, const float* gamma,
                               const float* beta, float eps, const PreparedLinear& fc1,
                               const PreparedLinear& fc2, float* normed, float* y) override;
};

}  // namespace engine
