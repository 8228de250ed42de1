// Step weights quantized once at load and multiplied by rowInt8Product; the rest is fp32.
#include "RowInt8Backend.h"

#include "../EngineError.h"
#include "../cpu/CpuLevel.h"

namespace engine {

namespace {

// Holds step weights only: prepareLinear sends window weights to the fp32 backend, so w is always
// built with steps true and keeps its plain codes.
struct RowInt8Linear : PreparedLinear {
    RowInt8Weights w;
    RowInt8Linear(const float* weight, const float* bias, int out, int in, LinearUse use,
                  const dnnl::engine& eng, dnnl::stream& strm)
        : w(weight, bias, out, in, rowInt8InputLimit(), use == LinearUse::Step, &eng, &strm) {
        outFeatures = out;
        inFeatures = in;
    }
};

}  // namespace

RowInt8Backend::RowInt8Backend() {
    // The step kernels are AVX2 or AVX-512 code, so construction throws below the avx2 level
    // rather than failing at the first product.
    if (cpuLevel() < CpuLevel::Avx2)
        throw ArgumentError(
            "the int8 compute type needs the avx2 CPU level or above; the level in use is " +
            cpuLevelDescription());
}

std::unique_ptr<PreparedLinear> RowInt8Backend::prepareLinear(const float* weight,
                                                              const float* bias, int out, int in,
                                                              LinearUse use) {
    if (use == LinearUse::Window) return Fp32Backend::prepareLinear(weight, bias, out, in, use);
    return std::make_unique<RowInt8Linear>(weight, bias, out, in, use, dnnlEngine(), dnnlStream());
}

void RowInt8Backend::linear(const PreparedLinear& w, const float* x, int rows, float* y) {
    // The cast tells the two kinds of prepared weights apart: anything not made by this backend's
    // int8 path goes to the fp32 backend.
    auto* p = dynamic_cast<const RowInt8Linear*>(&w);
    if (!p) return Fp32Backend::linear(w, x, rows, y);
    // const_cast because rowInt8Product takes the weights non-const; scratch_ is one buffer set
    // reused by every call on this backend.
    rowInt8Product(const_cast<RowInt8Linear*>(p)->w, x, rows, y, scratch_, dnnlEngine(),
                   dnnlStream());
}

}  // namespace engine
