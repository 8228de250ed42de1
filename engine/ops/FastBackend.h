// The oneDNN backends' shared part: the oneDNN context and its matrix products, element-wise
// kernels and attention on OpenMP. One subclass per weight format (Fp32Backend,
// Bf16Backend, Int8Backend) prepares the weights and multiplies by them.
#pragma once

#include <oneapi/dnnl/dnnl.hpp>

#include <map>
#include <memory>
#include <vector>

#include "AlignedVector.h"
#include "Backend.h"
#include "QueryAttention.h"

namespace engine {

// Weights oneDNN multiplies by: y (rows, out) = x (rows, in) W + b, W as oneDNN holds it.
struct DnnlLinear : PreparedLinear {
    dnnl::memory weights;  // (in, out)
    dnnl::memory bias;     // (1, out) f32, or empty
    std::vector<float> biasValues;
    bool hasBias = false;
    std::map<int, dnnl::matmul> byRows;  // one primitive per row count seen
    const float* biasData() const { return hasBias ? biasValues.data() : nullptr; }
    void setBias(const float* bias, int out, const dnnl::engine& eng);
};

class FastBackend : public Backend {
public:
    ~FastBackend() override;
    void gemm(bool transB, int M, int N, int K, float alpha, const float* A, int lda,
              const float* B, int ldb, float* C, int ldc) override;
    void layerNorm(const float* x, int rows, int cols, const float* gamma, const float* beta,
                   float eps, float* y) override;
    void gelu(float* x, size_t n) override;
    void softmaxRows(float* x, int rows, int cols) override;
    void addInPlace(float* y, const float* x, size_t n) override;
    // The kernels one after another, in buffers kept across calls.
    void feedForward(const PreparedLinear& fc1, const PreparedLinear& fc2, const float* x, int rows,
                     float* y) override;
    using Backend::attention;
    // A few queries read the keys and values once, in fp32; more go to manyQueryAttention.
    void attention(const float* q, int ldq, StoredRows k, StoredRows v, int Tq, int Tk, int heads,
                   int dHead, bool causal, int causalOffset, float* out, int ldo) override;

protected:
    // Asks the CPU level first: it caps oneDNN, which must not have run before.
    FastBackend();
    const dnnl::engine& dnnlEngine() const { return eng_; }
    dnnl::stream& dnnlStream() { return strm_; }
    // y (rows, out) = the product of src (rows, in) in `srcType` with w's weights.
    void dnnlLinear(DnnlLinear& w, dnnl::memory::data_type srcType, const void* src, int rows,
                    float* y);
    // Attention of more than a few queries; by default in fp32, bf16 keys and values widened.
    virtual void manyQueryAttention(const float* q, int ldq, StoredRows k, StoredRows v, int Tq,
                                    int Tk, int heads, int dHead, bool causal, int causalOffset,
                                    float* out, int ldo);
    // Buffers of the kernels one after another, grown as needed.
    AlignedVector<float> hidden32_, out32_;

private:
    void fewQueryAttention(const float* q, int ldq, StoredRows k, StoredRows v, int Tq, int Tk,
                           int heads, int dHead, bool causal, int causalOffset, float* out,
                           int ldo);

    dnnl::engine eng_;
    dnnl::stream strm_;
    AlignedVector<float> scores_;         // fp32 attention block
    AlignedVector<float> keys_, values_;  // bf16 keys/values widened for the fp32 attention
    QueryAttention queryAttention_;
    std::vector<int> visible_;  // per query of a few-query attention
};

// (rows, in) x weights (in, out) + bias (1, out) -> fp32 (rows, out); src in the weights' type.
dnnl::matmul::primitive_desc matmulDesc(const dnnl::engine& eng, int rows, int in, int out,
                                        const dnnl::memory::desc& weights, bool hasBias);

}  // namespace engine
