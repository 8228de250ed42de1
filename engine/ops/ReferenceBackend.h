// Plain single-threaded implementation of every kernel: the yardstick for the fast ones.
#pragma once

#include "Backend.h"

namespace engine {

// A Backend whose every kernel listed below is overridden; no members or state are added.
class ReferenceBackend : public Backend {
public:
    std::string name() const override { return "reference"; }
    // The default argument LinearUse::Window applies only when the call's static type is
    // ReferenceBackend; a call through a Backend pointer or reference takes the base declaration's
    // default.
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
    using Backend::attention;
    // Declaring this overload alone would hide the base class's other attention overloads; the
    // using line above keeps them callable on this type.
    void attention(const float* q, int ldq, StoredRows k, StoredRows v, int Tq, int Tk, int heads,
                   int dHead, bool causal, int causalOffset, float* out, int ldo) override;
};

}  // namespace engine
