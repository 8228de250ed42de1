// fp32 backend: oneDNN matrix products with weights prepared once, OpenMP for the rest.
#pragma once

#include <memory>

#include "Backend.h"

namespace engine {

class FastBackend : public Backend {
public:
    FastBackend();
    ~FastBackend() override;
    std::string name() const override { return "fast"; }
    std::unique_ptr<PreparedLinear> prepareLinear(const float* weight, const float* bias, int out,
                                                  int in) override;
    void linear(const PreparedLinear& w, const float* x, int rows, float* y) override;
    void gemm(bool transB, int M, int N, int K, float alpha, const float* A, int lda,
              const float* B, int ldb, float* C, int ldc) override;
    void layerNorm(const float* x, int rows, int cols, const float* gamma, const float* beta,
                   float eps, float* y) override;
    void gelu(float* x, size_t n) override;
    void softmaxRows(float* x, int rows, int cols) override;
    void addInPlace(float* y, const float* x, size_t n) override;
    void attention(const float* q, int ldq, const float* k, int ldk, const float* v, int ldv,
                   int Tq, int Tk, int heads, int dHead, bool causal, int causalOffset, float* out,
                   int ldo) override;

private:
    struct Dnnl;
    std::unique_ptr<Dnnl> dnnl_;
};

}  // namespace engine
