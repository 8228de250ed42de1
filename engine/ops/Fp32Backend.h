// fp32 weights: oneDNN's fp32 products, and a bandwidth-bound kernel for the few rows of a
// decoder step.
#pragma once

#include "FastBackend.h"

namespace engine {

class Fp32Backend : public FastBackend {
public:
    std::string name() const override { return "fast"; }
    std::unique_ptr<PreparedLinear> prepareLinear(const float* weight, const float* bias, int out,
                                                  int in,
                                                  LinearUse use = LinearUse::Window) override;
    void linear(const PreparedLinear& w, const float* x, int rows, float* y) override;
};

}  // namespace engine
