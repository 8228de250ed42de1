// Chooses a backend by name, or by compute type from what the CPU level in use offers.
#include "Backend.h"

#include "../EngineError.h"
#include "../cpu/CpuLevel.h"
#include "Bf16Backend.h"
#include "Fp32Backend.h"
#include "Int8Backend.h"
#include "ReferenceBackend.h"
#include "RowInt8Backend.h"

namespace engine {

// Each product is computed into one scratch buffer, resized to rows times that weight's
// outFeatures, and then written from row 0 of its dst, so dst needs at least `rows` rows.
void Backend::linearStored(const float* x, int rows, const std::vector<StoredProduct>& products) {
    std::vector<float> y;
    for (const auto& p : products) {
        y.resize(size_t(rows) * p.w->outFeatures);
        linear(*p.w, x, rows, y.data());
        p.dst->write(0, y.data(), rows);
    }
}

// Both lists are reallocated together if either differs in layer count, storage type, row count S
// or column count. For example, a source of 1500 rows followed by one of 1000 rows reallocates
// every layer, while a repeat of 1500 rows keeps the buffers.
void StoredCross::fit(size_t layers, StorageType type, int S, int cols) {
    auto fits = [&](const std::vector<StoredMatrix>& m) {
        return m.size() == layers && !m.empty() && m[0].type() == type && m[0].rows() == S && m[0].cols() == cols;
    };
    if (!fits(keys) || !fits(values)) {
        keys.assign(layers, StoredMatrix(type, S, cols));
        values.assign(layers, StoredMatrix(type, S, cols));
    }
    // Updated even when the buffers are kept, because crossAttention takes the key count from
    // here.
    sourceLength = S;
}

void Backend::startCross(const float* x, int S, int cols, const std::vector<CrossProjection>& layers,
                         std::unique_ptr<CrossSource>& source) {
    // Any other CrossSource, including a null one, is replaced by a fresh StoredCross, since only
    // that form can be refilled here.
    auto* stored = dynamic_cast<StoredCross*>(source.get());
    if (!stored) {
        source = std::make_unique<StoredCross>();
        stored = static_cast<StoredCross*>(source.get());
    }
    stored->fit(layers.size(), storageType(), S, cols);
    // Keys and values for every layer come from one linearStored call over the same encoder
    // output, two products per layer.
    std::vector<StoredProduct> products;
    for (size_t li = 0; li < layers.size(); ++li) {
        products.push_back({layers[li].k, &stored->keys[li]});
        products.push_back({layers[li].v, &stored->values[li]});
    }
    linearStored(x, S, products);
}

void Backend::crossAttention(CrossSource& source, int layer, const float* q, int ldq, int Tq, int heads,
                             int dHead, float* out, int ldo) {
    // The layer index must lie within the layers startCross sized, and the source must be a
    // StoredCross.
    auto* stored = dynamic_cast<StoredCross*>(&source);
    if (!stored || layer < 0 || size_t(layer) >= stored->keys.size())
        throw ArgumentError("cross-attention over a source this backend did not prepare");
    // Cross-attention is never causal, and every query row sees all sourceLength keys.
    attention(q, ldq, stored->keys[size_t(layer)].view(), stored->values[size_t(layer)].view(), Tq,
              stored->sourceLength, heads, dHead, false, 0, out, ldo);
}

void Backend::feedForward(const PreparedLinear& fc1, const PreparedLinear& fc2, const float* x,
                          int rows, float* y) {
    // Both intermediates are allocated on every call, and `out` is added to y rather than written
    // over it, which gives the residual.
    std::vector<float> hidden(size_t(rows) * fc1.outFeatures), out(size_t(rows) * fc2.outFeatures);
    linear(fc1, x, rows, hidden.data());
    gelu(hidden.data(), hidden.size());
    linear(fc2, hidden.data(), rows, out.data());
    addInPlace(y, out.data(), out.size());
}

void Backend::normalizedLinear(const float* x, int rows, int cols, const float* gamma,
                               const float* beta, float eps, const PreparedLinear& w, float* normed,
                               float* y) {
    // `normed` must hold rows times cols floats, because this default always writes the full norm
    // output.
    layerNorm(x, rows, cols, gamma, beta, eps, normed);
    linear(w, normed, rows, y);
}

void Backend::normalizedFeedForward(const float* x, int rows, int cols, const float* gamma,
                                    const float* beta, float eps, const PreparedLinear& fc1,
                                    const PreparedLinear& fc2, float* normed, float* y) {
    layerNorm(x, rows, cols, gamma, beta, eps, normed);
    feedForward(fc1, fc2, normed, rows, y);
}

std::vector<std::string> computeTypes() {
    // Each higher CPU level adds a type to the list, so "fp32" is always offered.
    if (cpuLevel() >= CpuLevel::Avx512Bf16) return {"fp32", "bf16", "int8"};
    if (cpuLevel() >= CpuLevel::Avx2) return {"fp32", "int8"};
    return {"fp32"};
}

std::unique_ptr<Backend> makeBackend(const std::string& name) {
    if (name == "reference") return std::make_unique<ReferenceBackend>();
    if (name == "fast") return std::make_unique<Fp32Backend>();
    if (name == "bf16") return std::make_unique<Bf16Backend>();
    if (name == "int8") {
        // At the avx512_bf16 level "int8" runs over bf16 with Int8Backend, and below that level it
        // uses RowInt8Backend.
        if (cpuLevel() >= CpuLevel::Avx512Bf16) return std::make_unique<Int8Backend>();
        return std::make_unique<RowInt8Backend>();
    }
    // "auto" resolves through the compute-type mapping, so at the avx2 level it becomes "int8" and
    // then RowInt8Backend.
    if (name == "auto") return makeBackend(backendForComputeType("auto"));
    throw ArgumentError("unknown backend \"" + name +
                        "\": expected \"reference\", \"fast\", \"bf16\", \"int8\" or \"auto\"");
}

// Only the two fp32 backends are listed, with "reference" first.
std::vector<std::string> backendNames() { return {"reference", "fast"}; }

std::string backendForComputeType(const std::string& computeType) {
    // Chosen by measurement (bench/compare-peer): at the avx2 and avx512 levels int8 decoder
    // steps read a quarter of fp32's bytes, and the encoder is fp32's either way.
    if (computeType == "auto") {
        // "auto" picks by CPU level: "bf16" at avx512_bf16 and above, "int8" at avx2 and avx512,
        // and "fast" otherwise.
        if (cpuLevel() >= CpuLevel::Avx512Bf16) return "bf16";
        return cpuLevel() >= CpuLevel::Avx2 ? "int8" : "fast";
    }
    if (computeType == "fp32") return "fast";
    if (computeType == "bf16") return "bf16";
    if (computeType == "int8") return "int8";
    throw ArgumentError("unknown compute type \"" + computeType +
                        "\": expected \"auto\", \"fp32\", \"bf16\" or \"int8\"");
}

}  // namespace engine
