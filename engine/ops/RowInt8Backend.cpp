// Weights quantized once at load, products through rowInt8Product.
#include "RowInt8Backend.h"

#include "../EngineError.h"
#include "../cpu/CpuLevel.h"

namespace engine {

namespace {

struct RowInt8Linear : PreparedLinear {
    RowInt8Weights w;
    RowInt8Linear(const float* weight, const float* bias, int out, int in, const dnnl::engine& eng,
                  dnnl::stream& strm)
        : w(weight, bias, out, in, rowInt8CodeLimit(), &eng, &strm) {
        outFeatures = out;
        inFeatures = in;
    }
};

}  // namespace

RowInt8Backend::RowInt8Backend() {
    if (cpuLevel() < CpuLevel::Avx2)
        throw ArgumentError(
            "the int8 compute type needs the avx2 CPU level or above; the level in use is " +
            cpuLevelDescription());
}

std::unique_ptr<PreparedLinear> RowInt8Backend::prepareLinear(const float* weight,
                                                              const float* bias, int out, int in,
                                                              LinearUse) {
    return std::make_unique<RowInt8Linear>(weight, bias, out, in, dnnlEngine(), dnnlStream());
}

void RowInt8Backend::linear(const PreparedLinear& w, const float* x, int rows, float* y) {
    auto& p = const_cast<RowInt8Linear&>(static_cast<const RowInt8Linear&>(w));
    rowInt8Product(p.w, x, rows, y, scratch_, dnnlEngine(), dnnlStream());
}

}  // namespace engine
