// Compute backend seam: matrix products with weights prepared once, and the other kernels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "StoredMatrix.h"

namespace engine {

// A weight matrix prepared by one backend for y = x W^T + b; opaque to callers.
class PreparedLinear {
public:
    virtual ~PreparedLinear() = default;
    int outFeatures = 0;
    int inFeatures = 0;
};

// What a weight serves: many rows at once (the encoder, a window's cross-attention keys and
// values), or the few rows of a decoder step, read once per token. Backends may keep them
// differently.
enum class LinearUse { Window, Step };

// A window's encoder output as the decoder layers' cross-attention reads it; kept in a form of
// the backend's choosing.
class CrossSource {
public:
    virtual ~CrossSource() = default;
};

// One decoder layer's cross-attention key and value projections.
struct CrossProjection {
    const PreparedLinear* k;
    const PreparedLinear* v;
};

// The default form: every layer's keys and values, (S, D) each.
struct StoredCross : CrossSource {
    std::vector<StoredMatrix> keys, values;
    int sourceLength = 0;
    // Sizes keys and values for `layers` layers of (S, cols) in `type`, keeping buffers that fit.
    void fit(size_t layers, StorageType type, int S, int cols);
};

// Shapes use row-major layouts; names: T rows (time or tokens), C columns (features).
// Every method is thread-compatible: one model uses one backend from one thread at a time.
class Backend {
public:
    virtual ~Backend() = default;
    virtual std::string name() const = 0;
    // The type this backend keeps keys and values in; attention reads either type.
    virtual StorageType storageType() const { return StorageType::F32; }

    // weight: (out, in) row-major, bias: (out) or null. The data is copied.
    virtual std::unique_ptr<PreparedLinear> prepareLinear(const float* weight, const float* bias,
                                                          int out, int in,
                                                          LinearUse use = LinearUse::Window) = 0;
    // x: (rows, in) -> y: (rows, out).
    virtual void linear(const PreparedLinear& w, const float* x, int rows, float* y) = 0;

    // C (M, N) = alpha * A (M, K) * op(B), op(B) = B^T when transB (B stored (N, K)) else B
    // (K, N). lda/ldb/ldc are row strides in elements.
    virtual void gemm(bool transB, int M, int N, int K, float alpha, const float* A, int lda,
                      const float* B, int ldb, float* C, int ldc) = 0;

    // Per row of x (rows, C): (x - mean) / sqrt(var + eps) * gamma + beta, into y.
    virtual void layerNorm(const float* x, int rows, int cols, const float* gamma,
                           const float* beta, float eps, float* y) = 0;
    // Exact GELU (erf form), in place.
    virtual void gelu(float* x, size_t n) = 0;
    // Numerically stable softmax of each row, in place.
    virtual void softmaxRows(float* x, int rows, int cols) = 0;
    // y += x elementwise.
    virtual void addInPlace(float* y, const float* x, size_t n) = 0;
    // Several products of one input: for each, x (rows, in) W^T + b written over the first
    // rows of its dst (which has `out` columns).
    struct StoredProduct {
        const PreparedLinear* w;
        StoredMatrix* dst;
    };
    virtual void linearStored(const float* x, int rows, const std::vector<StoredProduct>& products);
    // The feed-forward block with its residual: y (rows, fc2 out) += fc2(gelu(fc1(x))).
    // By default the kernels above, one after the other.
    virtual void feedForward(const PreparedLinear& fc1, const PreparedLinear& fc2, const float* x,
                             int rows, float* y);
    // A layer norm whose output only feeds products: y = linear(w, layerNorm(x)), and
    // y += fc2(gelu(fc1(layerNorm(x)))) (x may be y). By default layerNorm into `normed`
    // (rows, cols), then the product; a backend may skip the fp32 norm output.
    virtual void normalizedLinear(const float* x, int rows, int cols, const float* gamma,
                                  const float* beta, float eps, const PreparedLinear& w,
                                  float* normed, float* y);
    virtual void normalizedFeedForward(const float* x, int rows, int cols, const float* gamma,
                                       const float* beta, float eps, const PreparedLinear& fc1,
                                       const PreparedLinear& fc2, float* normed, float* y);

    // Makes `source` hold encoder output x (S, cols) for layers' projections, reusing the
    // buffers of the source it already holds where they fit. By default a StoredCross: every
    // layer's keys and values, computed here.
    virtual void startCross(const float* x, int S, int cols, const std::vector<CrossProjection>& layers,
                            std::unique_ptr<CrossSource>& source);
    // out (Tq, ldo) = layer `layer`'s cross-attention of q (Tq, ldq) over `source`.
    virtual void crossAttention(CrossSource& source, int layer, const float* q, int ldq, int Tq,
                                int heads, int dHead, float* out, int ldo);

    // Multi-head attention. q: (Tq, ldq) with heads side by side (head h at columns
    // h*dHead), k and v: Tk stored rows likewise; out: (Tq, ldo). Scores are scaled by
    // dHead^-1/2. With causal, query i sees keys 0 .. causalOffset + i.
    virtual void attention(const float* q, int ldq, StoredRows k, StoredRows v, int Tq, int Tk,
                           int heads, int dHead, bool causal, int causalOffset, float* out,
                           int ldo) = 0;
    // The same with fp32 keys and values: k (Tk, ldk), v (Tk, ldv).
    void attention(const float* q, int ldq, const float* k, int ldk, const float* v, int ldv,
                   int Tq, int Tk, int heads, int dHead, bool causal, int causalOffset, float* out,
                   int ldo) {
        attention(q, ldq, StoredRows{k, StorageType::F32, ldk}, StoredRows{v, StorageType::F32, ldv},
                  Tq, Tk, heads, dHead, causal, causalOffset, out, ldo);
    }
};

// "reference" (plain loops), "fast" (fp32 weights: oneDNN's fp32 products, OpenMP elsewhere),
// "bf16" (bf16 weights, keys, values and attention), "int8" (decoder-step weights in int8: over
// bf16 from the avx512_bf16 level, over fp32 at avx2 and avx512) or "auto" (bf16 from the
// avx512_bf16 level, int8 at avx2 and avx512, else fast). ArgumentError for a name
// the CPU level in use does not offer, or for an unknown one.
std::unique_ptr<Backend> makeBackend(const std::string& name);
// The fp32 backends whose results match the reference within fp32 rounding, reference first.
std::vector<std::string> backendNames();
// Compute type "auto", "fp32", "bf16" or "int8" -> backend name; ArgumentError for anything else.
std::string backendForComputeType(const std::string& computeType);
// The compute types the CPU level in use offers: "fp32", "int8" from the avx2 level, and "bf16"
// from the avx512_bf16 level up.
std::vector<std::string> computeTypes();

}  // namespace engine
