// Step weights as PackedInt8 (the only copy); the fused bf16 paths see only bf16 weights.
#include "Int8Backend.h"

#include <algorithm>

#include "PackedInt8.h"

namespace engine {

namespace {

// Step weights held only as int8 codes with per-output scales, plus an fp32 bias; it is not a
// DnnlLinear, so the bf16 paths never receive it and `int8` tells the two kinds apart.
struct Int8Linear : PreparedLinear {
    explicit Int8Linear(const float* weight, const float* bias, int out, int in)
        : packed(weight, out, in) {
        outFeatures = out;
        inFeatures = in;
        // A null bias leaves biasValues empty, and `linear` turns empty back into a null bias
        // pointer.
        if (bias) biasValues.assign(bias, bias + out);
    }
    PackedInt8 packed;
    std::vector<float> biasValues;  // (out), or empty
};

// Null for any weights not built by the Step branch of prepareLinear; every method below uses that
// null to choose between the int8 and the bf16 route.
const Int8Linear* int8(const PreparedLinear& w) {
    return dynamic_cast<const Int8Linear*>(&w);
}

}  // namespace

std::unique_ptr<PreparedLinear> Int8Backend::prepareLinear(const float* weight, const float* bias,
                                                           int out, int in, LinearUse use) {
    // Only weights for a decoder step are quantized; every other use is prepared as bf16 by the
    // base class.
    if (use == LinearUse::Step) return std::make_unique<Int8Linear>(weight, bias, out, in);
    return Bf16Backend::prepareLinear(weight, bias, out, in, use);
}

void Int8Backend::linear(const PreparedLinear& w, const float* x, int rows, float* y) {
    if (const Int8Linear* p = int8(w))
        packedInt8Product(p->packed, p->biasValues.empty() ? nullptr : p->biasValues.data(), x,
                          p->inFeatures, rows, y, p->outFeatures);
    else
        Bf16Backend::linear(w, x, rows, y);
}

void Int8Backend::linearStored(const float* x, int rows,
                               const std::vector<StoredProduct>& products) {
    // One int8 product in the batch is enough to send the whole batch to the generic Backend path,
    // since bf16's fused batch handles only bf16 weights.
    if (std::any_of(products.begin(), products.end(),
                    [](const StoredProduct& p) { return int8(*p.w); }))
        Backend::linearStored(x, rows, products);
    else
        Bf16Backend::linearStored(x, rows, products);
}

void Int8Backend::feedForward(const PreparedLinear& fc1, const PreparedLinear& fc2, const float* x,
                              int rows, float* y) {
    // A pair with either weight in int8 runs the kernels one after another through FastBackend
    // rather than bf16's fused path; a mixed pair takes this route as well.
    if (int8(fc1) || int8(fc2))
        FastBackend::feedForward(fc1, fc2, x, rows, y);
    else
        Bf16Backend::feedForward(fc1, fc2, x, rows, y);
}

void Int8Backend::normalizedLinear(const float* x, int rows, int cols, const float* gamma,
                                   const float* beta, float eps, const PreparedLinear& w,
                                   float* normed, float* y) {
    // Same rule for a single product: int8 weights leave the fused normalize-and-multiply to the
    // generic Backend version.
    if (int8(w))
        Backend::normalizedLinear(x, rows, cols, gamma, beta, eps, w, normed, y);
    else
        Bf16Backend::normalizedLinear(x, rows, cols, gamma, beta, eps, w, normed, y);
}

void Int8Backend::normalizedFeedForward(const float* x, int rows, int cols, const float* gamma,
                                        const float* beta, float eps, const PreparedLinear& fc1,
                                        const PreparedLinear& fc2, float* normed, float* y) {
    // As in feedForward, one int8 weight among the two is enough to leave bf16's fused path.
    if (int8(fc1) || int8(fc2))
        Backend::normalizedFeedForward(x, rows, cols, gamma, beta, eps, fc1, fc2, normed, y);
    else
        Bf16Backend::normalizedFeedForward(x, rows, cols, gamma, beta, eps, fc1, fc2, normed, y);
}

}  // namespace engine
