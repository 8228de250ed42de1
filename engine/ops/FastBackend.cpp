// oneDNN's sgemm and matmuls with one primitive per row count, OpenMP loops over the vector
// kernels, and attention: few queries over whole rows, many in score blocks that stay in cache.
#include "FastBackend.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "../EngineError.h"
#include "../cpu/CpuLevel.h"
#include "VectorMath.h"

namespace engine {

using dnnl::memory;
using Tag = memory::format_tag;
using Dt = memory::data_type;

namespace {

// dnnl_sgemm returns a status rather than throwing; any status other than success becomes an
// EngineError carrying its numeric value.
void checkStatus(dnnl_status_t status) {
    if (status != dnnl_success)
        throw EngineError("oneDNN sgemm failed with status " + std::to_string(int(status)));
}

// The CPU level is fixed (and oneDNN capped to it) before oneDNN's first use.
dnnl::engine cappedEngine() {
    cpuLevel();
    return dnnl::engine(dnnl::engine::kind::cpu, 0);
}

}  // namespace

dnnl::matmul::primitive_desc matmulDesc(const dnnl::engine& eng, int rows, int in, int out,
                                        const memory::desc& weights, bool hasBias) {
    // The source takes the weights' data type (fp32, or bf16 from bf16Source), while the
    // destination is always fp32. The row count is fixed in the descriptor, which is why products
    // are cached per row count.
    memory::desc src({rows, in}, weights.data_type(), Tag::ab);
    memory::desc dst({rows, out}, Dt::f32, Tag::ab);
    if (hasBias) {
        // A {1, out} bias broadcasts over every row.
        memory::desc b({1, out}, Dt::f32, Tag::ab);
        return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, weights, b, dst), eng);
    }
    return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, weights, dst), eng);
}

void DnnlLinear::setBias(const float* b, int out, const dnnl::engine& eng) {
    // With a null b, hasBias is false and bias is left unset, so callers must check hasBias before
    // binding it.
    hasBias = b != nullptr;
    if (!hasBias) return;
    biasValues.assign(b, b + out);
    // The memory wraps biasValues' storage, so the bias stays valid as long as this object lives
    // and biasValues is not reassigned.
    bias = memory({{1, out}, Dt::f32, Tag::ab}, eng, biasValues.data());
}

FastBackend::FastBackend() : eng_(cappedEngine()), strm_(eng_) {}
FastBackend::~FastBackend() = default;

void FastBackend::dnnlLinear(DnnlLinear& p, Dt srcType, const void* src, int rows, float* y) {
    // The first call for a new row count builds a primitive and later calls reuse it; for example,
    // single-row decoding and a 1500-row window cache two entries.
    auto it = p.byRows.find(rows);
    if (it == p.byRows.end()) {
        auto pd =
            matmulDesc(eng_, rows, p.inFeatures, p.outFeatures, p.weights.get_desc(), p.hasBias);
        it = p.byRows.emplace(rows, dnnl::matmul(pd)).first;
    }
    // srcType lets the same path read fp32 input or bf16 input from the bf16 backend.
    memory srcMemory({{rows, p.inFeatures}, srcType, Tag::ab}, eng_, const_cast<void*>(src));
    memory dst({{rows, p.outFeatures}, Dt::f32, Tag::ab}, eng_, y);
    std::unordered_map<int, memory> args{
        {DNNL_ARG_SRC, srcMemory}, {DNNL_ARG_WEIGHTS, p.weights}, {DNNL_ARG_DST, dst}};
    if (p.hasBias) args[DNNL_ARG_BIAS] = p.bias;
    it->second.execute(strm_, args);
    // The wait ensures y is complete when this returns.
    strm_.wait();
}

void FastBackend::feedForward(const PreparedLinear& fc1, const PreparedLinear& fc2, const float* x,
                              int rows, float* y) {
    // This is the unfused form of the same result the bf16 path fuses: y += fc2(gelu(fc1(x))),
    // with the GELU applied in place on hidden32_.
    const int ffn = fc1.outFeatures, out = fc2.outFeatures;
    if (hidden32_.size() < size_t(rows) * ffn) hidden32_.resize(size_t(rows) * ffn);
    if (out32_.size() < size_t(rows) * out) out32_.resize(size_t(rows) * out);
    linear(fc1, x, rows, hidden32_.data());
    gelu(hidden32_.data(), size_t(rows) * ffn);
    linear(fc2, hidden32_.data(), rows, out32_.data());
    addInPlace(y, out32_.data(), size_t(rows) * out);
}

void FastBackend::gemm(bool transB, int M, int N, int K, float alpha, const float* A, int lda,
                       const float* B, int ldb, float* C, int ldc) {
    // Beta is zero, so C is overwritten rather than accumulated; transB gives the Q·Kᵀ form
    // attention needs.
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
    // Chunks of 16384 values, run in parallel only above 65536.
    for (size_t i = 0; i < n; i += kChunk) vecmath::gelu(x + i, std::min(kChunk, n - i));
}

void FastBackend::softmaxRows(float* x, int rows, int cols) {
#pragma omp parallel for schedule(static) if (size_t(rows) * cols > 16384)
    // Each row is softmaxed over all cols, with no causal limit.
    for (int r = 0; r < rows; ++r) vecmath::softmaxRow(x + size_t(r) * cols, cols, cols);
}

void FastBackend::addInPlace(float* y, const float* x, size_t n) {
    const long count = long(n);
#pragma omp parallel for simd schedule(static) if (count > 65536)
    // A signed count serves as the OpenMP loop index; the loop runs in parallel only above 65536
    // values.
    for (long i = 0; i < count; ++i) y[i] += x[i];
}

void FastBackend::attention(const float* q, int ldq, StoredRows k, StoredRows v, int Tq, int Tk,
                            int heads, int dHead, bool causal, int causalOffset, float* out,
                            int ldo) {
    // A few queries (decoder steps, a prompt) read the keys and values once, in fp32 arithmetic;
    // padding them to a tile's 16 or 32 rows and packing every head would cost more.
    constexpr int kFewQueries = 8;
    // For example, Tq = 4 takes the few-query path, Tq = Tk = 60 (3600 scores) also does, and Tq =
    // Tk = 1500 takes the blocked path.
    if (Tq <= kFewQueries || size_t(Tq) * Tk <= 4096)
        fewQueryAttention(q, ldq, k, v, Tq, Tk, heads, dHead, causal, causalOffset, out, ldo);
    else
        manyQueryAttention(q, ldq, k, v, Tq, Tk, heads, dHead, causal, causalOffset, out, ldo);
}

void FastBackend::fewQueryAttention(const float* q, int ldq, StoredRows k, StoredRows v, int Tq,
                                    int Tk, int heads, int dHead, bool causal, int causalOffset,
                                    float* out, int ldo) {
    if (k.type != v.type)
        throw ArgumentError("attention keys and values must share one storage type");
    const float scale = 1.0f / std::sqrt(float(dHead));
    visible_.resize(size_t(Tq));
    // Query i sees keys up to causalOffset + i inclusive, capped at Tk; with offset 10, query 0
    // sees 11 keys.
    for (int i = 0; i < Tq; ++i)
        visible_[size_t(i)] = causal ? std::min(Tk, causalOffset + i + 1) : Tk;
    if (k.type == StorageType::BF16)
        queryAttention_.run(q, ldq, Tq, static_cast<const uint16_t*>(k.data), k.ld,
                            static_cast<const uint16_t*>(v.data), v.ld, visible_.data(), heads,
                            dHead, scale, out, ldo);
    else
        queryAttention_.run(q, ldq, Tq, static_cast<const float*>(k.data), k.ld,
                            static_cast<const float*>(v.data), v.ld, visible_.data(), heads, dHead,
                            scale, out, ldo);
}

// Many queries (the encoder, a prompt) in fp32: score blocks of a few hundred rows stay in cache.
void FastBackend::manyQueryAttention(const float* q, int ldq, StoredRows k, StoredRows v, int Tq,
                                     int Tk, int heads, int dHead, bool causal, int causalOffset,
                                     float* out, int ldo) {
    // bf16 keys and values are widened first.
    auto widen = [&](StoredRows s, AlignedVector<float>& buf) -> StoredRows {
        // fp32 rows pass through with their own stride. bf16 rows are widened into a dense buffer
        // whose stride is heads × dHead, whatever the source's ld was.
        if (s.type == StorageType::F32) return s;
        buf.resize(size_t(Tk) * heads * dHead);
        for (int t = 0; t < Tk; ++t)
            vecmath::fromBf16(static_cast<const uint16_t*>(s.data) + size_t(t) * s.ld,
                              size_t(heads) * dHead, buf.data() + size_t(t) * heads * dHead);
        return {buf.data(), StorageType::F32, heads * dHead};
    };
    k = widen(k, keys_);
    v = widen(v, values_);
    const float* kf = static_cast<const float*>(k.data);
    const float* vf = static_cast<const float*>(v.data);
    const float scale = 1.0f / std::sqrt(float(dHead));
    // Blocks of 256 query rows bound the score buffer to 256 × Tk floats; with Tk = 1500 that is
    // 384000 floats, about 1.5 MB.
    constexpr int kBlock = 256;
    if (scores_.size() < size_t(kBlock) * Tk) scores_.resize(size_t(kBlock) * Tk);
    for (int h = 0; h < heads; ++h) {
        for (int i0 = 0; i0 < Tq; i0 += kBlock) {
            const int rows = std::min(kBlock, Tq - i0);
            // For head h, scores = scale · Q_h K_hᵀ, reading the head's columns at offset h ×
            // dHead through the row strides.
            gemm(true, rows, Tk, dHead, scale, q + size_t(i0) * ldq + h * dHead, ldq,
                 kf + h * dHead, k.ld, scores_.data(), Tk);
#pragma omp parallel for schedule(static) if (size_t(rows) * Tk > 16384)
            for (int i = 0; i < rows; ++i) {
                // Under causal attention, row i0 + i passes only its visible key count to
                // softmaxRow, together with the full row width Tk.
                const int visible = causal ? std::min(Tk, causalOffset + i0 + i + 1) : Tk;
                vecmath::softmaxRow(scores_.data() + size_t(i) * Tk, visible, Tk);
            }
            // The block's output is the probabilities times V_h, written with beta zero into the
            // head's columns of out.
            checkStatus(dnnl_sgemm('N', 'N', rows, dHead, Tk, 1.0f, scores_.data(), Tk,
                                   vf + h * dHead, v.ld, 0.0f, out + size_t(i0) * ldo + h * dHead,
                                   ldo));
        }
    }
}

}  // namespace engine
