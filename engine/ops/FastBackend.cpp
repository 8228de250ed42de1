// oneDNN matmuls (fp32, or bf16 with weights packed once), a bandwidth-bound fp32 kernel for few
// rows, attention tiled so score blocks stay in cache, OpenMP loops.
#include "FastBackend.h"

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "../EngineError.h"

namespace engine {

using dnnl::memory;

struct FastBackend::Dnnl {
    dnnl::engine eng{dnnl::engine::kind::cpu, 0};
    dnnl::stream strm{eng};
    std::vector<uint16_t> src;  // bf16 copy of the current linear's input, grown as needed
    // bf16 attention: q, k, v as contiguous bf16 (T, heads * dHead), one probability block.
    std::vector<uint16_t> q, k, v, probs;
    std::vector<float> scores;
    // Attention products keyed by (kind, rows, Tk, dHead, D, ldo).
    std::map<std::tuple<int, int, int, int, int, int>, dnnl::matmul> attentionProducts;
};

namespace {

using Tag = memory::format_tag;
using Dt = memory::data_type;

struct FastLinear : PreparedLinear {
    // fp32: (out, in) row-major, read directly by the few-row kernel and by oneDNN as the
    // (in, out) matrix in "ba" order. bf16: empty; `weights` owns the packed bf16 copy.
    std::vector<float> weight;
    std::vector<float> biasValues;
    memory weights;
    memory bias;  // (1, out) f32 or empty
    bool hasBias = false;
    std::map<int, dnnl::matmul> byRows;  // one primitive per row count seen
};

// Round to nearest even; NaN stays NaN.
inline uint16_t bf16Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    const uint32_t rounded = (u + 0x7fffu + ((u >> 16) & 1u)) >> 16;
    return uint16_t((u & 0x7fffffffu) > 0x7f800000u ? (u >> 16) | 0x40u : rounded);
}

// rows x cols floats with row stride ld -> contiguous bf16 rows.
__attribute__((target_clones("avx512f", "avx2", "default")))
void toBf16Rows(const float* x, int rows, int cols, int ld, uint16_t* y) {
#pragma omp parallel for schedule(static) if (size_t(rows) * cols > 65536)
    for (int r = 0; r < rows; ++r) {
        const float* xr = x + size_t(r) * ld;
        uint16_t* yr = y + size_t(r) * cols;
#pragma omp simd
        for (int c = 0; c < cols; ++c) yr[c] = bf16Bits(xr[c]);
    }
}

// Row count the packed bf16 weight layout is chosen for; oneDNN picks the same layout for
// one row and for an encoder window, so one packed copy serves both.
constexpr int kPackRows = 256;

constexpr bool kBf16Attention = false;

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
    memory::desc src({rows, in}, weights.data_type(), Tag::ab);
    memory::desc dst({rows, out}, Dt::f32, Tag::ab);
    if (hasBias) {
        memory::desc b({1, out}, Dt::f32, Tag::ab);
        return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, weights, b, dst), eng);
    }
    return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, weights, dst), eng);
}

}  // namespace

FastBackend::FastBackend(ComputeType type) : type_(type), dnnl_(std::make_unique<Dnnl>()) {}
FastBackend::~FastBackend() = default;

std::unique_ptr<PreparedLinear> FastBackend::prepareLinear(const float* weight, const float* bias,
                                                           int out, int in) {
    auto p = std::make_unique<FastLinear>();
    p->outFeatures = out;
    p->inFeatures = in;
    p->hasBias = bias != nullptr;
    if (type_ == ComputeType::BF16) {
        // Converted and reordered once into the layout oneDNN's bf16 kernels read.
        memory user({{in, out}, Dt::f32, Tag::ba}, dnnl_->eng, const_cast<float*>(weight));
        const auto pd = matmulDesc(dnnl_->eng, kPackRows, in, out, {{in, out}, Dt::bf16, Tag::any},
                                   p->hasBias);
        p->weights = memory(pd.weights_desc(), dnnl_->eng);
        dnnl::reorder(user, p->weights).execute(dnnl_->strm, user, p->weights);
        dnnl_->strm.wait();
    } else {
        p->weight.assign(weight, weight + size_t(out) * in);
        p->weights = memory({{in, out}, Dt::f32, Tag::ba}, dnnl_->eng, p->weight.data());
    }
    if (p->hasBias) {
        p->biasValues.assign(bias, bias + out);
        p->bias = memory({{1, out}, Dt::f32, Tag::ab}, dnnl_->eng, p->biasValues.data());
    }
    return p;
}

void FastBackend::linear(const PreparedLinear& w, const float* x, int rows, float* y) {
    auto& p = const_cast<FastLinear&>(static_cast<const FastLinear&>(w));
    const bool bf16 = type_ == ComputeType::BF16;
    if (!bf16 && rows <= kFewRows) {
        fewRowsLinear(p.weight.data(), p.hasBias ? p.biasValues.data() : nullptr, p.outFeatures,
                      p.inFeatures, x, rows, y);
        return;
    }
    auto it = p.byRows.find(rows);
    if (it == p.byRows.end()) {
        auto pd = matmulDesc(dnnl_->eng, rows, p.inFeatures, p.outFeatures, p.weights.get_desc(), p.hasBias);
        it = p.byRows.emplace(rows, dnnl::matmul(pd)).first;
    }
    memory src;
    if (bf16) {
        auto& buf = dnnl_->src;
        if (buf.size() < size_t(rows) * p.inFeatures) buf.resize(size_t(rows) * p.inFeatures);
        toBf16Rows(x, rows, p.inFeatures, p.inFeatures, buf.data());
        src = memory({{rows, p.inFeatures}, Dt::bf16, Tag::ab}, dnnl_->eng, buf.data());
    } else {
        src = memory({{rows, p.inFeatures}, Dt::f32, Tag::ab}, dnnl_->eng, const_cast<float*>(x));
    }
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
    // oneDNN 2.6 runs the bf16 products on strided head views with gemm:jit, slower than the
    // fp32 tiles below; bf16 attention waits for heads packed contiguously.
    if (type_ == ComputeType::BF16 && kBf16Attention) {
        bf16Attention(q, ldq, k, ldk, v, ldv, Tq, Tk, heads, dHead, causal, causalOffset, out, ldo);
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

// Many queries in bf16: per head and block of query rows, scores (rows, Tk) = scale Q K^T and
// out = softmax(scores) V, both products on oneDNN's bf16 kernels reading the heads in place.
void FastBackend::bf16Attention(const float* q, int ldq, const float* k, int ldk, const float* v,
                                int ldv, int Tq, int Tk, int heads, int dHead, bool causal,
                                int causalOffset, float* out, int ldo) {
    constexpr int kBlock = 256;
    const int D = heads * dHead;
    auto& d = *dnnl_;
    auto grow = [](auto& buf, size_t n) {
        if (buf.size() < n) buf.resize(n);
    };
    grow(d.q, size_t(Tq) * D);
    grow(d.k, size_t(Tk) * D);
    grow(d.v, size_t(Tk) * D);
    grow(d.probs, size_t(kBlock) * Tk);
    grow(d.scores, size_t(kBlock) * Tk);
    toBf16Rows(q, Tq, D, ldq, d.q.data());
    toBf16Rows(k, Tk, D, ldk, d.k.data());
    toBf16Rows(v, Tk, D, ldv, d.v.data());
    const float scale = 1.0f / std::sqrt(float(dHead));

    // Q block (rows, dHead) and K^T (dHead, Tk) as strided views of the (T, D) buffers.
    auto qDesc = [&](int rows) { return memory::desc({rows, dHead}, Dt::bf16, {D, 1}); };
    const memory::desc kT({dHead, Tk}, Dt::bf16, {1, D});
    const memory::desc vDesc({Tk, dHead}, Dt::bf16, {D, 1});
    auto scoresDesc = [&](int rows) { return memory::desc({rows, Tk}, Dt::f32, {Tk, 1}); };
    auto probsDesc = [&](int rows) { return memory::desc({rows, Tk}, Dt::bf16, {Tk, 1}); };
    auto outDesc = [&](int rows) { return memory::desc({rows, dHead}, Dt::f32, {ldo, 1}); };
    auto product = [&](int kind, int rows) -> dnnl::matmul& {
        const auto key = std::make_tuple(kind, rows, Tk, dHead, D, ldo);
        auto it = d.attentionProducts.find(key);
        if (it == d.attentionProducts.end()) {
            dnnl::primitive_attr attr;
            if (kind == 0) {
                attr.set_output_scales(0, {scale});
                it = d.attentionProducts
                         .emplace(key, dnnl::matmul(dnnl::matmul::primitive_desc(
                                           dnnl::matmul::desc(qDesc(rows), kT, scoresDesc(rows)),
                                           attr, d.eng)))
                         .first;
            } else {
                it = d.attentionProducts
                         .emplace(key, dnnl::matmul(dnnl::matmul::primitive_desc(
                                           dnnl::matmul::desc(probsDesc(rows), vDesc, outDesc(rows)),
                                           d.eng)))
                         .first;
            }
        }
        return it->second;
    };

    for (int h = 0; h < heads; ++h) {
        for (int i0 = 0; i0 < Tq; i0 += kBlock) {
            const int rows = std::min(kBlock, Tq - i0);
            memory qm(qDesc(rows), d.eng, d.q.data() + size_t(i0) * D + h * dHead);
            memory km(kT, d.eng, d.k.data() + h * dHead);
            memory sm(scoresDesc(rows), d.eng, d.scores.data());
            product(0, rows).execute(d.strm, {{DNNL_ARG_SRC, qm}, {DNNL_ARG_WEIGHTS, km}, {DNNL_ARG_DST, sm}});
            d.strm.wait();
            float* scores = d.scores.data();
            uint16_t* probs = d.probs.data();
#pragma omp parallel for schedule(static)
            for (int i = 0; i < rows; ++i) {
                float* sr = scores + size_t(i) * Tk;
                const int visible = causal ? std::min(Tk, causalOffset + i0 + i + 1) : Tk;
                std::fill(sr + visible, sr + Tk, -std::numeric_limits<float>::infinity());
                softmaxRow(sr, Tk);
                toBf16Rows(sr, 1, Tk, Tk, probs + size_t(i) * Tk);
            }
            memory pm(probsDesc(rows), d.eng, d.probs.data());
            memory vm(vDesc, d.eng, d.v.data() + h * dHead);
            memory om(outDesc(rows), d.eng, out + size_t(i0) * ldo + h * dHead);
            product(1, rows).execute(d.strm, {{DNNL_ARG_SRC, pm}, {DNNL_ARG_WEIGHTS, vm}, {DNNL_ARG_DST, om}});
            d.strm.wait();
        }
    }
}

}  // namespace engine
