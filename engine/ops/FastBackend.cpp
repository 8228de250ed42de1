// oneDNN matmuls (fp32, or bf16 with weights packed once), bandwidth-bound kernels for few
// rows (over fp32, bf16 or int8 weights), attention blocked so that score rows stay in cache,
// OpenMP loops over vector kernels.
#include "FastBackend.h"

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <vector>

#include "../EngineError.h"
#include "AmxAttention.h"
#include "Bf16Attention.h"
#include "Bfloat16.h"
#include "HugePages.h"
#include "PackedBf16.h"
#include "PackedInt8.h"
#include "ProjectedCrossAttention.h"
#include "QueryAttention.h"
#include "VectorMath.h"

namespace engine {

using dnnl::memory;

namespace {

using Tag = memory::format_tag;
using Dt = memory::data_type;

// 64-byte aligned array for packed weights.
struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
std::unique_ptr<T[], AlignedFree> alignedArray(size_t n) {
    const size_t bytes = std::max<size_t>(64, (n * sizeof(T) + 63) / 64 * 64);
    auto* p = static_cast<T*>(std::aligned_alloc(64, bytes));
    if (!p) throw std::bad_alloc();
    adviseHugePages(p, bytes);
    return std::unique_ptr<T[], AlignedFree>(p);
}

struct FastLinear : PreparedLinear {
    // fp32: (out, in) row-major, read directly by the few-row kernel and by oneDNN as the
    // (in, out) matrix in "ba" order.
    std::vector<float> weight;
    // bf16: packed once; `packed` holds it when the layout is the one packedBf16Product reads,
    // otherwise `weights` owns oneDNN's own reorder.
    std::unique_ptr<uint16_t[], AlignedFree> packed;
    PackedBf16Shape shape;
    // int8 decoder-step weights: the only copy; every product goes through the few-row kernel.
    std::unique_ptr<PackedInt8> int8;
    std::vector<float> biasValues;
    memory weights;
    memory bias;  // (1, out) f32 or empty
    bool hasBias = false;
    std::map<int, dnnl::matmul> byRows;  // one primitive per row count seen
    // bf16 feed-forward: fc1 with GELU into bf16, or fc2 adding onto its output; under
    // negative row counts, products with bf16 output.
    std::map<int, dnnl::matmul> fusedByRows;
};

// Few rows (decoder steps), fp32: bandwidth-bound, so each weight row is read once for every
// input row, in one parallel region. Cloned per ISA because the library is built for generic
// x86-64.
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

// Row count the packed bf16 weight layout is chosen for; oneDNN picks the same layout for
// one row and for an encoder window, so one packed copy serves both.
constexpr int kPackRows = 256;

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

void checkStatus(dnnl_status_t status) {
    if (status != dnnl_success)
        throw EngineError("oneDNN sgemm failed with status " + std::to_string(int(status)));
}

}  // namespace

struct FastBackend::Dnnl {
    dnnl::engine eng{dnnl::engine::kind::cpu, 0};
    dnnl::stream strm{eng};
    AlignedVector<uint16_t> src;  // bf16 copy of the current linear's input, grown as needed
    AlignedVector<float> scores;  // fp32 attention block
    AlignedVector<float> keys, values;  // bf16 keys/values widened for the fp32 attention
    AlignedVector<uint16_t> hidden;     // bf16 feed-forward activations
    AlignedVector<float> hidden32, out32;
    std::unique_ptr<Bf16Attention> bf16Attention;
    QueryAttention queryAttention;
    std::vector<int> visible;  // per query of a few-query attention
};

FastBackend::FastBackend(ComputeType type) : type_(type), dnnl_(std::make_unique<Dnnl>()) {}
FastBackend::~FastBackend() = default;

std::unique_ptr<PreparedLinear> FastBackend::prepareLinear(const float* weight, const float* bias,
                                                           int out, int in, LinearUse use) {
    auto p = std::make_unique<FastLinear>();
    p->outFeatures = out;
    p->inFeatures = in;
    p->hasBias = bias != nullptr;
    if (type_ == ComputeType::INT8 && use == LinearUse::Step) {
        p->int8 = std::make_unique<PackedInt8>(weight, out, in);
    } else if (bf16()) {
        const auto pd = matmulDesc(dnnl_->eng, kPackRows, in, out, {{in, out}, Dt::bf16, Tag::any},
                                   p->hasBias);
        const memory::desc ours({in, out}, Dt::bf16, Tag::BA16a64b2a);
        const size_t paddedOut = size_t(out + 63) / 64 * 64;
        const size_t paddedIn = pd.weights_desc().get_size() / 2 / paddedOut;
        if (pd.weights_desc() == ours && paddedIn % 16 == 0 && paddedIn >= size_t(in)) {
            // Our own parallel packing into the layout oneDNN chose; the few-row kernel reads it too.
            p->shape = PackedBf16Shape(in, out, int(paddedIn));
            p->packed = alignedArray<uint16_t>(p->shape.elements());
            packBf16(weight, p->shape, p->packed.get());
            p->weights = memory(ours, dnnl_->eng, p->packed.get());
        } else {
            memory user({{in, out}, Dt::f32, Tag::ba}, dnnl_->eng, const_cast<float*>(weight));
            p->weights = memory(pd.weights_desc(), dnnl_->eng);
            dnnl::reorder(user, p->weights).execute(dnnl_->strm, user, p->weights);
            dnnl_->strm.wait();
        }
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
    const bool bf16 = this->bf16();
    const float* bias = p.hasBias ? p.biasValues.data() : nullptr;
    if (p.int8) {
        packedInt8Product(*p.int8, bias, x, p.inFeatures, rows, y, p.outFeatures);
        return;
    }
    if (!bf16 && rows <= kFewRows) {
        fewRowsLinear(p.weight.data(), bias, p.outFeatures, p.inFeatures, x, rows, y);
        return;
    }
    if (bf16 && p.packed && rows <= kPackedProductMaxRows) {
        packedBf16Product(p.packed.get(), p.shape, bias, x, p.inFeatures, rows, y, p.outFeatures);
        return;
    }
    dnnlLinear(w, bf16 ? bf16Source(x, size_t(rows) * p.inFeatures) : nullptr, x, rows, y);
}

void FastBackend::dnnlLinear(const PreparedLinear& w, const uint16_t* src16, const float* x, int rows, float* y) {
    auto& p = const_cast<FastLinear&>(static_cast<const FastLinear&>(w));
    auto it = p.byRows.find(rows);
    if (it == p.byRows.end()) {
        auto pd = matmulDesc(dnnl_->eng, rows, p.inFeatures, p.outFeatures, p.weights.get_desc(), p.hasBias);
        it = p.byRows.emplace(rows, dnnl::matmul(pd)).first;
    }
    memory src;
    if (src16) {
        src = memory({{rows, p.inFeatures}, Dt::bf16, Tag::ab}, dnnl_->eng, const_cast<uint16_t*>(src16));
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

const uint16_t* FastBackend::bf16Source(const float* x, size_t n) {
    auto& buf = dnnl_->src;
    if (buf.size() < n) buf.resize(n);
    constexpr size_t kChunk = 1 << 16;
#pragma omp parallel for schedule(static) if (n > 4 * kChunk)
    for (size_t i = 0; i < n; i += kChunk) vecmath::toBf16(x + i, std::min(kChunk, n - i), buf.data() + i);
    return buf.data();
}

const uint16_t* FastBackend::normalizedBf16(const float* x, int rows, int cols, const float* gamma,
                                            const float* beta, float eps) {
    auto& buf = dnnl_->src;
    if (buf.size() < size_t(rows) * cols) buf.resize(size_t(rows) * cols);
#pragma omp parallel if (rows > 16)
    {
        std::vector<float> row(static_cast<size_t>(cols));  // stays in L1 between the two kernels
#pragma omp for schedule(static)
        for (int r = 0; r < rows; ++r) {
            vecmath::layerNormRow(x + size_t(r) * cols, cols, gamma, beta, eps, row.data());
            vecmath::toBf16(row.data(), size_t(cols), buf.data() + size_t(r) * cols);
        }
    }
    return buf.data();
}

void FastBackend::normalizedLinear(const float* x, int rows, int cols, const float* gamma,
                                   const float* beta, float eps, const PreparedLinear& w, float* normed,
                                   float* y) {
    const auto& p = static_cast<const FastLinear&>(w);
    if (!bf16() || p.int8 || rows <= kFewRows) {
        Backend::normalizedLinear(x, rows, cols, gamma, beta, eps, w, normed, y);
        return;
    }
    dnnlLinear(w, normalizedBf16(x, rows, cols, gamma, beta, eps), nullptr, rows, y);
}

void FastBackend::normalizedFeedForward(const float* x, int rows, int cols, const float* gamma,
                                        const float* beta, float eps, const PreparedLinear& fc1,
                                        const PreparedLinear& fc2, float* normed, float* y) {
    if (!fusedFeedForward(fc1, fc2, rows)) {
        Backend::normalizedFeedForward(x, rows, cols, gamma, beta, eps, fc1, fc2, normed, y);
        return;
    }
    feedForwardBf16(fc1, fc2, normalizedBf16(x, rows, cols, gamma, beta, eps), rows, y);
}

bool FastBackend::fusedFeedForward(const PreparedLinear& fc1, const PreparedLinear& fc2, int rows) const {
    const auto& p1 = static_cast<const FastLinear&>(fc1);
    const auto& p2 = static_cast<const FastLinear&>(fc2);
    return bf16() && rows > kFewRows && !p1.int8 && !p2.int8 && p1.hasBias && p2.hasBias;
}

void FastBackend::linearStored(const float* x, int rows, const std::vector<StoredProduct>& products) {
    // The input goes to bf16 once for every product that writes bf16 rows through oneDNN.
    const uint16_t* src16 = nullptr;
    for (const auto& product : products) {
        auto& p = const_cast<FastLinear&>(static_cast<const FastLinear&>(*product.w));
        StoredMatrix& dst = *product.dst;
        if (!bf16() || p.int8 || dst.type() != StorageType::BF16 || rows <= kFewRows ||
            dst.cols() != p.outFeatures) {
            if (dnnl_->out32.size() < size_t(rows) * p.outFeatures)
                dnnl_->out32.resize(size_t(rows) * p.outFeatures);
            linear(p, x, rows, dnnl_->out32.data());
            dst.write(0, dnnl_->out32.data(), rows);
            src16 = nullptr;  // linear may have reused the bf16 buffer
            continue;
        }
        if (!src16) src16 = bf16Source(x, size_t(rows) * p.inFeatures);
        storedBf16(p, src16, rows, dst);
    }
}

// oneDNN writes bf16 straight into the cache rows (cross-attention keys and values).
void FastBackend::storedBf16(const PreparedLinear& w, const uint16_t* src16, int rows, StoredMatrix& dst) {
    auto& p = const_cast<FastLinear&>(static_cast<const FastLinear&>(w));
    auto& d = *dnnl_;
    auto it = p.fusedByRows.find(-rows);  // negative keys: bf16 output
    if (it == p.fusedByRows.end()) {
        const memory::desc src({rows, p.inFeatures}, Dt::bf16, Tag::ab);
        const memory::desc out({rows, p.outFeatures}, Dt::bf16, Tag::ab);
        dnnl::matmul::primitive_desc pd =
            p.hasBias ? dnnl::matmul::primitive_desc(
                            dnnl::matmul::desc(src, p.weights.get_desc(), {{1, p.outFeatures}, Dt::f32, Tag::ab}, out),
                            d.eng)
                      : dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, p.weights.get_desc(), out), d.eng);
        it = p.fusedByRows.emplace(-rows, dnnl::matmul(pd)).first;
    }
    memory src({{rows, p.inFeatures}, Dt::bf16, Tag::ab}, d.eng, const_cast<uint16_t*>(src16));
    memory out({{rows, p.outFeatures}, Dt::bf16, Tag::ab}, d.eng, dst.rowData(0));
    std::unordered_map<int, memory> args{{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, p.weights}, {DNNL_ARG_DST, out}};
    if (p.hasBias) args[DNNL_ARG_BIAS] = p.bias;
    it->second.execute(d.strm, args);
    d.strm.wait();
}

void FastBackend::feedForward(const PreparedLinear& fc1, const PreparedLinear& fc2, const float* x,
                              int rows, float* y) {
    if (fusedFeedForward(fc1, fc2, rows)) {
        feedForwardBf16(fc1, fc2, bf16Source(x, size_t(rows) * fc1.inFeatures), rows, y);
        return;
    }
    // One kernel after another, in buffers kept across calls.
    const int ffn = fc1.outFeatures, out = fc2.outFeatures;
    auto& d = *dnnl_;
    if (d.hidden32.size() < size_t(rows) * ffn) d.hidden32.resize(size_t(rows) * ffn);
    if (d.out32.size() < size_t(rows) * out) d.out32.resize(size_t(rows) * out);
    linear(fc1, x, rows, d.hidden32.data());
    gelu(d.hidden32.data(), size_t(rows) * ffn);
    linear(fc2, d.hidden32.data(), rows, d.out32.data());
    addInPlace(y, d.out32.data(), size_t(rows) * out);
}

// GELU fused into fc1, whose bf16 output is fc2's input as is; fc2 adds onto y.
void FastBackend::feedForwardBf16(const PreparedLinear& fc1, const PreparedLinear& fc2, const uint16_t* x,
                                  int rows, float* y) {
    auto& p1 = const_cast<FastLinear&>(static_cast<const FastLinear&>(fc1));
    auto& p2 = const_cast<FastLinear&>(static_cast<const FastLinear&>(fc2));
    const int in = p1.inFeatures, ffn = p1.outFeatures, out = p2.outFeatures;
    auto& d = *dnnl_;
    auto primitive = [&](FastLinear& p, bool first) -> dnnl::matmul& {
        auto it = p.fusedByRows.find(rows);
        if (it != p.fusedByRows.end()) return it->second;
        dnnl::post_ops ops;
        if (first) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
        else ops.append_sum(1.0f);
        dnnl::primitive_attr attr;
        attr.set_post_ops(ops);
        const memory::desc src({rows, p.inFeatures}, Dt::bf16, Tag::ab);
        const memory::desc dst({rows, p.outFeatures}, first ? Dt::bf16 : Dt::f32, Tag::ab);
        const memory::desc bias({1, p.outFeatures}, Dt::f32, Tag::ab);
        dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, p.weights.get_desc(), bias, dst), attr, d.eng);
        return p.fusedByRows.emplace(rows, dnnl::matmul(pd)).first->second;
    };
    if (d.hidden.size() < size_t(rows) * ffn) d.hidden.resize(size_t(rows) * ffn);
    memory src({{rows, in}, Dt::bf16, Tag::ab}, d.eng, const_cast<uint16_t*>(x));
    memory hidden({{rows, ffn}, Dt::bf16, Tag::ab}, d.eng, d.hidden.data());
    primitive(p1, true).execute(d.strm, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, p1.weights},
                                         {DNNL_ARG_BIAS, p1.bias}, {DNNL_ARG_DST, hidden}});
    memory dst({{rows, out}, Dt::f32, Tag::ab}, d.eng, y);
    primitive(p2, false).execute(d.strm, {{DNNL_ARG_SRC, hidden}, {DNNL_ARG_WEIGHTS, p2.weights},
                                          {DNNL_ARG_BIAS, p2.bias}, {DNNL_ARG_DST, dst}});
    d.strm.wait();
}

namespace {

// The encoder output for projected attention of a few queries, and every layer's keys and
// values once more queries than that come (a long prompt).
struct ProjectedCross : CrossSource {
    ProjectedCrossAttention projected;
    std::vector<CrossProjection> layers;
    StoredCross stored;
    bool storedCurrent = false;
};

}  // namespace

bool FastBackend::projectsCross(const std::vector<CrossProjection>& layers, int cols) const {
    if (!bf16() || cols % amx::kHeadWidth != 0 || !ProjectedCrossAttention::available()) return false;
    auto packedSquare = [cols](const PreparedLinear* w) {
        const auto& p = static_cast<const FastLinear&>(*w);
        return p.packed && !p.int8 && p.shape.in == cols && p.shape.out == cols && p.shape.paddedIn == cols;
    };
    return std::all_of(layers.begin(), layers.end(),
                       [&](const CrossProjection& l) { return packedSquare(l.k) && packedSquare(l.v); });
}

void FastBackend::startCross(const float* x, int S, int cols, const std::vector<CrossProjection>& layers,
                             std::unique_ptr<CrossSource>& source) {
    if (!projectsCross(layers, cols)) {
        Backend::startCross(x, S, cols, layers, source);
        return;
    }
    auto* cross = dynamic_cast<ProjectedCross*>(source.get());
    if (!cross) {
        source = std::make_unique<ProjectedCross>();
        cross = static_cast<ProjectedCross*>(source.get());
    }
    cross->projected.setSource(x, S, cols);
    cross->layers = layers;
    cross->storedCurrent = false;
}

void FastBackend::crossAttention(CrossSource& source, int layer, const float* q, int ldq, int Tq, int heads,
                                 int dHead, float* out, int ldo) {
    auto* cross = dynamic_cast<ProjectedCross*>(&source);
    if (!cross) {
        Backend::crossAttention(source, layer, q, ldq, Tq, heads, dHead, out, ldo);
        return;
    }
    if (layer < 0 || size_t(layer) >= cross->layers.size())
        throw ArgumentError("cross-attention layer " + std::to_string(layer) + " is outside the source's " +
                            std::to_string(cross->layers.size()));
    const auto& k = static_cast<const FastLinear&>(*cross->layers[size_t(layer)].k);
    const auto& v = static_cast<const FastLinear&>(*cross->layers[size_t(layer)].v);
    if (Tq <= ProjectedCrossAttention::kMaxQueries && dHead == amx::kHeadWidth) {
        cross->projected.run(k.packed.get(), v.packed.get(), v.hasBias ? v.biasValues.data() : nullptr, q, ldq, Tq,
                             heads, out, ldo);
        return;
    }
    auto& stored = cross->stored;
    if (!cross->storedCurrent) {
        const int S = cross->projected.sourceLength(), cols = cross->projected.width();
        stored.fit(cross->layers.size(), StorageType::BF16, S, cols);
        for (size_t li = 0; li < cross->layers.size(); ++li) {
            storedBf16(*cross->layers[li].k, cross->projected.rows(), S, stored.keys[li]);
            storedBf16(*cross->layers[li].v, cross->projected.rows(), S, stored.values[li]);
        }
        cross->storedCurrent = true;
    }
    Backend::crossAttention(stored, layer, q, ldq, Tq, heads, dHead, out, ldo);
}

void FastBackend::gemm(bool transB, int M, int N, int K, float alpha, const float* A, int lda,
                       const float* B, int ldb, float* C, int ldc) {
    checkStatus(dnnl_sgemm('N', transB ? 'T' : 'N', M, N, K, alpha, A, lda, B, ldb, 0.0f, C, ldc));
}

void FastBackend::layerNorm(const float* x, int rows, int cols, const float* gamma,
                            const float* beta, float eps, float* y) {
#pragma omp parallel for schedule(static) if (rows > 16)
    for (int r = 0; r < rows; ++r)
        vecmath::layerNormRow(x + size_t(r) * cols, cols, gamma, beta, eps, y + size_t(r) * cols);
}

void FastBackend::gelu(float* x, size_t n) {
    constexpr size_t kChunk = 1 << 14;
#pragma omp parallel for schedule(static) if (n > 4 * kChunk)
    for (size_t i = 0; i < n; i += kChunk) vecmath::gelu(x + i, std::min(kChunk, n - i));
}

void FastBackend::softmaxRows(float* x, int rows, int cols) {
#pragma omp parallel for schedule(static) if (size_t(rows) * cols > 16384)
    for (int r = 0; r < rows; ++r) vecmath::softmaxRow(x + size_t(r) * cols, cols, cols);
}

void FastBackend::addInPlace(float* y, const float* x, size_t n) {
    const long count = long(n);
#pragma omp parallel for simd schedule(static) if (count > 65536)
    for (long i = 0; i < count; ++i) y[i] += x[i];
}

void FastBackend::attention(const float* q, int ldq, StoredRows k, StoredRows v, int Tq, int Tk,
                            int heads, int dHead, bool causal, int causalOffset, float* out, int ldo) {
    // A few queries (decoder steps, a prompt) read the keys and values once, in fp32 arithmetic;
    // padding them to a tile's 16 or 32 rows and packing every head would cost more.
    constexpr int kFewQueries = 8;
    if (Tq <= kFewQueries || size_t(Tq) * Tk <= 4096) {
        fewQueryAttention(q, ldq, k, v, Tq, Tk, heads, dHead, causal, causalOffset, out, ldo);
        return;
    }
    if (bf16()) {
        if (!dnnl_->bf16Attention) dnnl_->bf16Attention = std::make_unique<Bf16Attention>(dnnl_->eng);
        dnnl_->bf16Attention->run(q, ldq, k, v, Tq, Tk, heads, dHead, causal, causalOffset, out, ldo);
        return;
    }
    // fp32 products: bf16 keys and values are widened first.
    auto widen = [&](StoredRows s, AlignedVector<float>& buf) -> const float* {
        if (s.type == StorageType::F32) return static_cast<const float*>(s.data);
        buf.resize(size_t(Tk) * heads * dHead);
        for (int t = 0; t < Tk; ++t)
            vecmath::fromBf16(static_cast<const uint16_t*>(s.data) + size_t(t) * s.ld, size_t(heads) * dHead,
                              buf.data() + size_t(t) * heads * dHead);
        return buf.data();
    };
    const float* kf = widen(k, dnnl_->keys);
    const float* vf = widen(v, dnnl_->values);
    const int ldk = k.type == StorageType::F32 ? k.ld : heads * dHead;
    const int ldv = v.type == StorageType::F32 ? v.ld : heads * dHead;
    fp32Attention(q, ldq, kf, ldk, vf, ldv, Tq, Tk, heads, dHead, causal, causalOffset, out, ldo);
}

void FastBackend::fewQueryAttention(const float* q, int ldq, StoredRows k, StoredRows v, int Tq,
                                    int Tk, int heads, int dHead, bool causal, int causalOffset,
                                    float* out, int ldo) {
    if (k.type != v.type) throw ArgumentError("attention keys and values must share one storage type");
    const float scale = 1.0f / std::sqrt(float(dHead));
    auto& visible = dnnl_->visible;
    visible.resize(size_t(Tq));
    for (int i = 0; i < Tq; ++i) visible[size_t(i)] = causal ? std::min(Tk, causalOffset + i + 1) : Tk;
    if (k.type == StorageType::BF16)
        dnnl_->queryAttention.run(q, ldq, Tq, static_cast<const uint16_t*>(k.data), k.ld,
                                  static_cast<const uint16_t*>(v.data), v.ld, visible.data(), heads, dHead, scale,
                                  out, ldo);
    else
        dnnl_->queryAttention.run(q, ldq, Tq, static_cast<const float*>(k.data), k.ld,
                                  static_cast<const float*>(v.data), v.ld, visible.data(), heads, dHead, scale,
                                  out, ldo);
}

// Many queries (the encoder, a prompt) in fp32: score blocks of a few hundred rows stay in cache.
void FastBackend::fp32Attention(const float* q, int ldq, const float* k, int ldk, const float* v,
                                int ldv, int Tq, int Tk, int heads, int dHead, bool causal,
                                int causalOffset, float* out, int ldo) {
    const float scale = 1.0f / std::sqrt(float(dHead));
    constexpr int kBlock = 256;
    auto& scores = dnnl_->scores;
    if (scores.size() < size_t(kBlock) * Tk) scores.resize(size_t(kBlock) * Tk);
    for (int h = 0; h < heads; ++h) {
        for (int i0 = 0; i0 < Tq; i0 += kBlock) {
            const int rows = std::min(kBlock, Tq - i0);
            gemm(true, rows, Tk, dHead, scale, q + size_t(i0) * ldq + h * dHead, ldq, k + h * dHead, ldk,
                 scores.data(), Tk);
#pragma omp parallel for schedule(static) if (size_t(rows) * Tk > 16384)
            for (int i = 0; i < rows; ++i) {
                const int visible = causal ? std::min(Tk, causalOffset + i0 + i + 1) : Tk;
                vecmath::softmaxRow(scores.data() + size_t(i) * Tk, visible, Tk);
            }
            checkStatus(dnnl_sgemm('N', 'N', rows, dHead, Tk, 1.0f, scores.data(), Tk, v + h * dHead, ldv,
                                   0.0f, out + size_t(i0) * ldo + h * dHead, ldo));
        }
    }
}

}  // namespace engine
