// oneDNN fp32 matmuls for many rows, a bandwidth-bound kernel for few rows, OpenMP loops.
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
    // (out, in) row-major: read directly by the few-row kernel, and by oneDNN as the (in, out)
    // matrix in "ba" order.
    std::vector<float> weight;
    std::vector<float> biasValues;
    memory weights;
    memory bias;  // (1, out) or empty
    bool hasBias = false;
    std::map<int, dnnl::matmul> byRows;  // one primitive per row count seen
};

// Few rows (decoder steps): bandwidth-bound, so each weight row is read once for every input
// row, in one parallel region. Cloned per ISA because the library is built for generic x86-64.
__attribute__((target_clones("avx512f", "avx2", "default")))
void fewRowsLinear(const float* w, const float* b, int out, int in, const float* x, int rows, float* y) {
    // Parallel only from ~1 M multiply-adds (4 MB of weights): a parallel region costs
    // milliseconds when the host deschedules a thread, so small products stay on one thread.
    // Dynamic chunks: when one thread stalls, the other takes its share.
#pragma omp parallel for schedule(dynamic, 32) if (size_t(out) * in * rows >= (1u << 20))
    for (int o = 0; o < out; ++o) {
        const float* wr = w + size_t(o) * in;
        for (int r = 0; r < rows; ++r) {
            const float* xr = x + size_t(r) * in;
            float acc = 0.f;
#pragma omp simd reduction(+ : acc)
            for (int i = 0; i < in; ++i) acc += wr[i] * xr[i];
            y[size_t(r) * out + o] = acc + (b ? b[o] : 0.f);
        }
    }
}

constexpr int kFewRows = 4;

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
    p->weight.assign(weight, weight + size_t(out) * in);
    p->weights = memory({{in, out}, Dt::f32, Tag::ba}, dnnl_->eng, p->weight.data());
    if (p->hasBias) {
        p->biasValues.assign(bias, bias + out);
        p->bias = memory({{1, out}, Dt::f32, Tag::ab}, dnnl_->eng, p->biasValues.data());
    }
    return p;
}

void FastBackend::linear(const PreparedLinear& w, const float* x, int rows, float* y) {
    auto& p = const_cast<FastLinear&>(static_cast<const FastLinear&>(w));
    if (rows <= kFewRows) {
        fewRowsLinear(p.weight.data(), p.hasBias ? p.biasValues.data() : nullptr, p.outFeatures,
                      p.inFeatures, x, rows, y);
        return;
    }
    auto it = p.byRows.find(rows);
    if (it == p.byRows.end()) {
        auto pd = matmulDesc(dnnl_->eng, rows, p.inFeatures, p.outFeatures, p.weights.get_desc(), p.hasBias);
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

// One query against `visible` keys of one head: o (dHead) = softmax(q k^T * scale) v.
__attribute__((target_clones("avx512f", "avx2", "default")))
void attendOneQuery(const float* q, const float* k, int ldk, const float* v, int ldv, int visible,
                    int dHead, float scale, float* scores, float* o) {
    float mx = -std::numeric_limits<float>::infinity();
    for (int j = 0; j < visible; ++j) {
        const float* kj = k + size_t(j) * ldk;
        float acc = 0.f;
#pragma omp simd reduction(+ : acc)
        for (int d = 0; d < dHead; ++d) acc += q[d] * kj[d];
        scores[j] = acc * scale;
        mx = std::max(mx, scores[j]);
    }
    float sum = 0.f;
    for (int j = 0; j < visible; ++j) sum += (scores[j] = std::exp(scores[j] - mx));
    const float inv = 1.0f / sum;
    std::fill(o, o + dHead, 0.f);
    for (int j = 0; j < visible; ++j) {
        const float* vj = v + size_t(j) * ldv;
        const float s = scores[j] * inv;
#pragma omp simd
        for (int d = 0; d < dHead; ++d) o[d] += s * vj[d];
    }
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
        // Few queries (a decoder step): one head per thread when there is enough work to
        // pay for waking the other threads.
#pragma omp parallel for schedule(static) if (size_t(heads) * Tq * Tk * dHead >= (1u << 20))
        for (int h = 0; h < heads; ++h) {
            std::vector<float> scores(Tk);
            for (int i = 0; i < Tq; ++i) {
                const int visible = causal ? std::min(Tk, causalOffset + i + 1) : Tk;
                attendOneQuery(q + size_t(i) * ldq + h * dHead, k + h * dHead, ldk, v + h * dHead, ldv,
                               visible, dHead, scale, scores.data(), out + size_t(i) * ldo + h * dHead);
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
