// The int8 compute type below the avx512_bf16 level: the weights a decoder step reads
// (LinearUse::Step) in int8 with one scale per output, each input row quantized to 16 bits when
// it comes (RowInt8's step form): a step reads a quarter of fp32's bytes. Everything else is the
// fp32 backend's: the encoder's products too, since without VNNI their inputs could keep only 7
// bits, which moved tiny.en's long clip by 20 words. Needs the avx2 CPU level.
#pragma once

#include "Fp32Backend.h"
#include "RowInt8.h"

namespace engine {

class RowInt8Backend : public Fp32Backend {
public:
    RowInt8Backend();
    std::string name() const override { return "int8"; }
    // Step weights in int8; window weights as the fp32 backend keeps them.
    std::unique_ptr<PreparedLinear> prepareLinear(const float* weight, const float* bias, int out,
                                                  int in,
                                                  LinearUse use = LinearUse::Window) override;
    void linear(const PreparedLinear& w, const float* x, int rows, float* y) override;

private:
    RowInt8Scratch scratch_;
};

}  // namespace engine
