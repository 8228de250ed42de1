// oneDNN fp32 matmuls (weights reordered once into the layout oneDNN prefers) and OpenMP loops.
#include "FastBackend.h"

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "../EngineError.h"

namespace engine {

using dnnl::memory;

struct FastBackend::Dnnl {
    dnnl::engine eng{dnnl::engine::kind::cpu, 0};
    dnnl::stream strm{eng};
};

namespace {

using Tag = memory::format_tag;
using Dt = memory::data_type;

struct FastLinear : PreparedLinear {
    memory::desc weightDesc;  // (in, out) logical, layout chosen by oneDNN
    memory weights;
    memory bias;  // (1, out) or empty
    bool hasBias = false;
    std::map<int, dnnl::matmul> byRows;  // one primitive per row count seen
};

dnnl::matmul::primitive_desc matmulDesc(const dnnl::engine& eng, int rows, int in, int out,
                                        const memory::desc& weights, bool hasBias) {
    memory::desc src({rows, in}, Dt::f32, Tag::ab);
    memory::desc dst({rows, out}, Dt::f32, Tag::ab);
    if (hasBias) {
        memory::desc b({1, out}, Dt::f32, Tag::ab);
        return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, weights, b, dst), eng);
    }
    return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, weights, dst), eng);
}

}  // namespace

FastBackend::FastBackend() : dnnl_(std::make_unique<Dnnl>()) {}
FastBackend::~FastBackend() = default;

std::unique_ptr<PreparedLinear> FastBackend::prepareLinear(const float* weight, const float* bias,
                                                           int out, int in) {
    auto p = std::make_unique<FastLinear>();
    p->outFeatures = out;
    p->inFeatures = in;
    p->hasBias = bias != nullptr;
    // PyTorch (out, in) row-major is the (in, out) matrix in "ba" order.
    memory::desc plain({in, out}, Dt::f32, Tag::ba);
    memory::desc any({in, out}, Dt::f32, Tag::any);
    // The packed layout is used only when oneDNN picks the same one for one row and for many,
    // so that a single copy serves the encoder and the decoder.
    auto pdOne = matmulDesc(dnnl_->eng, 1, in, out, any, p->hasBias);
    auto pdMany = matmulDesc(dnnl_->eng, 1500, in, out, any, p->hasBias);
    p->weightDesc = pdOne.weights_desc() == pdMany.weights_desc() ? pdOne.weights_desc() : plain;
    memory src(plain, dnnl_->eng, const_cast<float*>(weight));
    p->weights = memory(p->weightDesc, dnnl_->eng);
    dnnl::reorder(src, p->weights).execute(dnnl_->strm, src, p->weights);
    if (p->hasBias) {
        p->bias = memory({{1, out}, Dt::f32, Tag::ab}, dnnl_->eng);
        std::memcpy(p->bias.get_data_handle(), bias, sizeof(float) * out);
    }
    dnnl_->strm.wait();
    return p;
}

void FastBackend::linear(const PreparedLinear& w, const float* x, int rows, float* y) {
    auto& p = const_cast<FastLinear&>(static_cast<const FastLinear&>(w));
    auto it = p.byRows.find(rows);
    if (it == p.byRows.end()) {
        auto pd = matmulDesc(dnnl_->eng, rows, p.inFeatures, p.outFeatures, p.weightDesc, p.hasBias);
        it = p.byRows.emplace(rows, dnnl::matmul(pd)).first;
    }
    memory src({{rows, p.inFeatures}, Dt::f32, Tag::ab}, dnnl_->eng, const_cast<float*>(x));
    memory dst({{rows, p.outFeatures}, Dt::f32, Tag::ab}, dnnl_->eng, y);
    std::unordered_map<int, memory> args{
        {DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, p.weights}, {DNNL_ARG_DST, dst}};
    if (p.hasBias) args[DNNL_ARG_BIAS] = p.bias;
    it->second.execute(dnnl_->strm, args);
    dnnl_->strm.wait();
}

void FastBackend::gemm(bool transB, int M, int N, int K, float alpha, const float* A, int lda,
                       const float* B, int ldb, float* C, int ldc) {
    const auto status =
        dnnl_sgemm('N', transB ? 'T' : 'N', M, N, K, alpha, A, lda, B, ldb, 0.0f, C, ldc);
    if (status != dnnl_success) throw EngineError("oneDNN sgemm failed with status " +
                                                  std::to_string(int(status)));
}

void FastBackend::layerNorm(const float* x, int rows, int cols, const float* gamma,
                            const float* beta, float eps, float* y) {
#pragma omp parallel for schedule(static) if (rows > 4)
    for (int r = 0; r < rows; ++r) {
        const float* xr = x + size_t(r) * cols;
        float* yr = y + size_t(r) * cols;
        float mean = 0.f;
        for (int c = 0; c < cols; ++c) mean += xr[c];
        mean /= cols;
        float var = 0.f;
        for (int c = 0; c < cols; ++c) var += (xr[c] - mean) * (xr[c] - mean);
        const float inv = 1.0f / std::sqrt(var / cols + eps);
        for (int c = 0; c < cols; ++c) yr[c] = (xr[c] - mean) * inv * gamma[c] + beta[c];
    }
}

void FastBackend::gelu(float* x, size_t n) {
    const long count = long(n);
#pragma omp parallel for schedule(static) if (count > 16384)
    for (long i = 0; i < count; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * float(M_SQRT1_2)));
}

namespace {

void softmaxRow(float* xr, int cols) {
    float mx = -std::numeric_limits<float>::infinity();
    for (int c = 0; c < cols; ++c) mx = std::max(mx, xr[c]);
    float sum = 0.f;
    for (int c = 0; c < cols; ++c) sum += (xr[c] = std::exp(xr[c] - mx));
    const float inv = 1.0f / sum;
    for (int c = 0; c < cols; ++c) xr[c] *= inv;
}

}  // namespace

void FastBackend::softmaxRows(float* x, int rows, int cols) {
#pragma omp parallel for schedule(static) if (size_t(rows) * cols > 16384)
    for (int r = 0; r < rows; ++r) softmaxRow(x + size_t(r) * cols, cols);
}

void FastBackend::addInPlace(float* y, const float* x, size_t n) {
    const long count = long(n);
#pragma omp parallel for simd schedule(static) if (count > 65536)
    for (long i = 0; i < count; ++i) y[i] += x[i];
}

void FastBackend::attention(const float* q, int ldq, const float* k, int ldk, const float* v,
                            int ldv, int Tq, int Tk, int heads, int dHead, bool causal,
                            int causalOffset, float* out, int ldo) {
    const float scale = 1.0f / std::sqrt(float(dHead));
    if (size_t(Tq) * Tk <= 4096) {
        // Few queries (a decoder step): plain loops, one head per thread.
#pragma omp parallel for schedule(static)
        for (int h = 0; h < heads; ++h) {
            std::vector<float> s(Tk);
            for (int i = 0; i < Tq; ++i) {
                const int visible = causal ? std::min(Tk, causalOffset + i + 1) : Tk;
                const float* qi = q + size_t(i) * ldq + h * dHead;
                for (int j = 0; j < visible; ++j) {
                    const float* kj = k + size_t(j) * ldk + h * dHead;
                    float acc = 0.f;
                    for (int d = 0; d < dHead; ++d) acc += qi[d] * kj[d];
                    s[j] = acc * scale;
                }
                softmaxRow(s.data(), visible);
                float* oi = out + size_t(i) * ldo + h * dHead;
                std::fill(oi, oi + dHead, 0.f);
                for (int j = 0; j < visible; ++j) {
                    const float* vj = v + size_t(j) * ldv + h * dHead;
                    for (int d = 0; d < dHead; ++d) oi[d] += s[j] * vj[d];
                }
            }
        }
        return;
    }
    // Many queries (the encoder, a prompt): score blocks of a few hundred rows stay in cache.
    constexpr int kBlock = 256;
    std::vector<float> scores(size_t(kBlock) * Tk);
    for (int h = 0; h < heads; ++h) {
        for (int i0 = 0; i0 < Tq; i0 += kBlock) {
            const int rows = std::min(kBlock, Tq - i0);
            gemm(true, rows, Tk, dHead, scale, q + size_t(i0) * ldq + h * dHead, ldq,
                 k + h * dHead, ldk, scores.data(), Tk);
            if (causal) {
                for (int i = 0; i < rows; ++i) {
                    const int visible = std::min(Tk, causalOffset + i0 + i + 1);
                    std::fill(scores.data() + size_t(i) * Tk + visible,
                              scores.data() + size_t(i + 1) * Tk,
                              -std::numeric_limits<float>::infinity());
                }
            }
            softmaxRows(scores.data(), rows, Tk);
            const auto status = dnnl_sgemm('N', 'N', rows, dHead, Tk, 1.0f, scores.data(), Tk,
                                           v + h * dHead, ldv, 0.0f,
                                           out + size_t(i0) * ldo + h * dHead, ldo);
            if (status != dnnl_success)
                throw EngineError("oneDNN sgemm failed with status " + std::to_string(int(status)));
        }
    }
}

}  // namespace engine
