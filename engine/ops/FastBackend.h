// oneDNN backend: matrix products in fp32 or bf16 with weights prepared once, OpenMP for the rest.
#pragma once

#include <memory>

#include "Backend.h"

namespace engine {

// The arithmetic type of the matrix products and of stored keys and values; everything else
// (activations, softmax, norms) stays fp32. INT8 is BF16 with decoder-step weights quantized
// to int8 per output (multiplied by AVX-512 VNNI): faster steps, slightly less accurate.
enum class ComputeType { F32, BF16, INT8 };

class FastBackend : public Backend {
public:
    explicit FastBackend(ComputeType type = ComputeType::F32);
    ~FastBackend() override;
    std::string name() const override {
        return type_ == ComputeType::F32 ? "fast" : type_ == ComputeType::BF16 ? "bf16" : "int8";
    }
    ComputeType computeType() const { return type_; }
    StorageType storageType() const override {
        return type_ == ComputeType::F32 ? StorageType::F32 : StorageType::BF16;
    }
    std::unique_ptr<PreparedLinear> prepareLinear(const float* weight, const float* bias, int out,
                                                  int in, LinearUse use = LinearUse::Window) override;
    void linear(const PreparedLinear& w, const float* x, int rows, float* y) override;
    void gemm(bool transB, int M, int N, int K, float alpha, const float* A, int lda,
              const float* B, int ldb, float* C, int ldc) override;
    void layerNorm(const float* x, int rows, int cols, const float* gamma, const float* beta,
                   float eps, float* y) override;
    void gelu(float* x, size_t n) override;
    void softmaxRows(float* x, int rows, int cols) override;
    void addInPlace(float* y, const float* x, size_t n) override;
    void linearStored(const float* x, int rows, const std::vector<StoredProduct>& products) override;
    void feedForward(const PreparedLinear& fc1, const PreparedLinear& fc2, const float* x, int rows,
                     float* y) override;
    void normalizedLinear(const float* x, int rows, int cols, const float* gamma, const float* beta,
                          float eps, const PreparedLinear& w, float* normed, float* y) override;
    void normalizedFeedForward(const float* x, int rows, int cols, const float* gamma,
                               const float* beta, float eps, const PreparedLinear& fc1,
                               const PreparedLinear& fc2, float* normed, float* y) override;
    // Where AMX is present, bf16 keeps the encoder output and projects a few queries onto it
    // (no per-layer keys and values when a window starts); keys and values are computed on the
    // first call with more queries than that.
    void startCross(const float* x, int S, int cols, const std::vector<CrossProjection>& layers,
                    std::unique_ptr<CrossSource>& source) override;
    void crossAttention(CrossSource& source, int layer, const float* q, int ldq, int Tq, int heads,
                        int dHead, float* out, int ldo) override;
    using Backend::attention;
    void attention(const float* q, int ldq, StoredRows k, StoredRows v, int Tq, int Tk, int heads,
                   int dHead, bool causal, int causalOffset, float* out, int ldo) override;

private:
    // x (rows, in) as bf16 in the shared source buffer.
    const uint16_t* bf16Source(const float* x, size_t n);
    // layerNorm(x) as bf16 in the same buffer, without an fp32 copy.
    const uint16_t* normalizedBf16(const float* x, int rows, int cols, const float* gamma,
                                   const float* beta, float eps);
    // The oneDNN product over bf16 input src16 when given, else over fp32 x.
    void dnnlLinear(const PreparedLinear& w, const uint16_t* src16, const float* x, int rows, float* y);
    // src16 (rows, in) W^T + b as bf16 over dst's first rows.
    void storedBf16(const PreparedLinear& w, const uint16_t* src16, int rows, StoredMatrix& dst);
    // Whether feedForward runs as two oneDNN products over bf16 (GELU and residual fused).
    bool fusedFeedForward(const PreparedLinear& fc1, const PreparedLinear& fc2, int rows) const;
    void feedForwardBf16(const PreparedLinear& fc1, const PreparedLinear& fc2, const uint16_t* x,
                         int rows, float* y);
    void fewQueryAttention(const float* q, int ldq, StoredRows k, StoredRows v, int Tq, int Tk,
                           int heads, int dHead, bool causal, int causalOffset, float* out, int ldo);
    void fp32Attention(const float* q, int ldq, const float* k, int ldk, const float* v, int ldv,
                       int Tq, int Tk, int heads, int dHead, bool causal, int causalOffset,
                       float* out, int ldo);

    bool projectsCross(const std::vector<CrossProjection>& layers, int cols) const;
    bool bf16() const { return type_ != ComputeType::F32; }

    ComputeType type_;
    struct Dnnl;
    std::unique_ptr<Dnnl> dnnl_;
};

}  // namespace engine
