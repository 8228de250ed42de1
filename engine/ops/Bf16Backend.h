// bf16 weights, packed once: oneDNN's bf16 products for many rows (GELU and residual fused into
// the feed-forward block), a bandwidth-bound kernel over the packed layout for a few rows, bf16
// keys and values, bf16 attention. Needs the avx512_bf16 CPU level.
#pragma once

#include <cstdint>
#include <memory>

#include "Bf16Attention.h"
#include "FastBackend.h"

namespace engine {

class Bf16Backend : public FastBackend {
public:
    // ArgumentError below the avx512_bf16 level.
    Bf16Backend();
    ~Bf16Backend() override;
    std::string name() const override { return "bf16"; }
    StorageType storageType() const override { return StorageType::BF16; }
    std::unique_ptr<PreparedLinear> prepareLinear(const float* weight, const float* bias, int out,
                                                  int in,
                                                  LinearUse use = LinearUse::Window) override;
    void linear(const PreparedLinear& w, const float* x, int rows, float* y) override;
    // Products that write bf16 rows take their input as bf16 once, and oneDNN writes the rows.
    void linearStored(const float* x, int rows,
                      const std::vector<StoredProduct>& products) override;
    void feedForward(const PreparedLinear& fc1, const PreparedLinear& fc2, const float* x, int rows,
                     float* y) override;
    // For many rows the norm writes the products' bf16 input itself.
    void normalizedLinear(const float* x, int rows, int cols, const float* gamma, const float* beta,
                          float eps, const PreparedLinear& w, float* normed, float* y) override;
    void normalizedFeedForward(const float* x, int rows, int cols, const float* gamma,
                               const float* beta, float eps, const PreparedLinear& fc1,
                               const PreparedLinear& fc2, float* normed, float* y) override;
    // At the amx level the source is the encoder output itself, onto which a few queries are
    // projected (no per-layer keys and values when a window starts); keys and values are
    // computed on the first call with more queries than that.
    void startCross(const float* x, int S, int cols, const std::vector<CrossProjection>& layers,
                    std::unique_ptr<CrossSource>& source) override;
    void crossAttention(CrossSource& source, int layer, const float* q, int ldq, int Tq, int heads,
                        int dHead, float* out, int ldo) override;

protected:
    void manyQueryAttention(const float* q, int ldq, StoredRows k, StoredRows v, int Tq, int Tk,
                            int heads, int dHead, bool causal, int causalOffset, float* out,
                            int ldo) override;

private:
    // x (rows, in) as bf16 in the shared source buffer.
    const uint16_t* bf16Source(const float* x, size_t n);
    // layerNorm(x) as bf16 in the same buffer, without an fp32 copy.
    const uint16_t* normalizedBf16(const float* x, int rows, int cols, const float* gamma,
                                   const float* beta, float eps);
    // src16 (rows, in) W^T + b as bf16 over dst's first rows.
    void storedBf16(const PreparedLinear& w, const uint16_t* src16, int rows, StoredMatrix& dst);
    // Whether feedForward runs as two oneDNN products over bf16 (GELU and residual fused).
    bool fusedFeedForward(const PreparedLinear& fc1, const PreparedLinear& fc2, int rows) const;
    void feedForwardBf16(const PreparedLinear& fc1, const PreparedLinear& fc2, const uint16_t* x,
                         int rows, float* y);
    bool projectsCross(const std::vector<CrossProjection>& layers, int cols) const;

    AlignedVector<uint16_t> src_;     // bf16 copy of the current product's input, grown as needed
    AlignedVector<uint16_t> hidden_;  // bf16 feed-forward activations
    std::unique_ptr<Bf16Attention> attention_;
};

}  // namespace engine
