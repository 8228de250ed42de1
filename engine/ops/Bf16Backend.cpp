// Weights packed once into oneDNN's BA16a64b2a layout (or oneDNN's own reorder where it picks
// another); products over bf16 inputs; cross-attention projected onto the encoder output at the
// amx level.
#include "Bf16Backend.h"

#include <algorithm>
#include <cstdlib>

#include "../EngineError.h"
#include "../cpu/CpuLevel.h"
#include "AmxAttention.h"
#include "HugePages.h"
#include "PackedBf16.h"
#include "ProjectedCrossAttention.h"
#include "VectorMath.h"

namespace engine {

using dnnl::memory;
using Tag = memory::format_tag;
using Dt = memory::data_type;

namespace {

// 64-byte aligned array for packed weights.
struct AlignedFree {
    // Frees blocks from std::aligned_alloc in alignedArray; std::free is the matching release for
    // them.
    void operator()(void* p) const { std::free(p); }
};
template <class T>
std::unique_ptr<T[], AlignedFree> alignedArray(size_t n) {
    // std::aligned_alloc needs a size that is a multiple of the alignment, so bytes round up to
    // 64, with at least 64 when n is zero; for example 100 uint16_t values (200 bytes) take 256.
    const size_t bytes = std::max<size_t>(64, (n * sizeof(T) + 63) / 64 * 64);
    auto* p = static_cast<T*>(std::aligned_alloc(64, bytes));
    // std::aligned_alloc reports failure with null; this turns it into the same std::bad_alloc
    // that new would throw.
    if (!p) throw std::bad_alloc();
    adviseHugePages(p, bytes);
    return std::unique_ptr<T[], AlignedFree>(p);
}

// Every PreparedLinear this backend creates is a Bf16Linear, which is what the unchecked
// static_cast in bf16Linear relies on.
struct Bf16Linear : DnnlLinear {
    // `packed` holds the weights when oneDNN's layout is the one packedBf16Product reads;
    // otherwise `weights` owns oneDNN's own reorder.
    std::unique_ptr<uint16_t[], AlignedFree> packed;
    // The in, out and paddedIn sizes of the self-packed buffer, which packedBf16Product and
    // projectsCross read.
    PackedBf16Shape shape;
    // fc1 with GELU into bf16, or fc2 adding onto its output; under negative row counts,
    // products with bf16 output.
    std::map<int, dnnl::matmul> fusedByRows;
};

// The downcast is unchecked, so w must come from Bf16Backend::prepareLinear. The const_cast lets
// products built on first use be cached in fusedByRows through the const references the Backend
// interface passes.
Bf16Linear& bf16Linear(const PreparedLinear& w) {
    return const_cast<Bf16Linear&>(static_cast<const Bf16Linear&>(w));
}

// Rows up to this take the few-row paths.
constexpr int kFewRows = 4;

// Row count the packed layout is chosen for; oneDNN picks the same layout for one row and for
// an encoder window, so one packed copy serves both.
constexpr int kPackRows = 256;

// The encoder output for projected attention of a few queries, and every layer's keys and
// values once more queries than that come (a long prompt).
struct ProjectedCross : CrossSource {
    // Holds the encoder output that startCross sets; its rows() also feed storedBf16 when keys and
    // values are built.
    ProjectedCrossAttention projected;
    // Copy of the per-layer key and value projections; crossAttention indexes it by layer and
    // checks the range first.
    std::vector<CrossProjection> layers;
    // Every layer's bf16 keys and values, filled only by crossAttention's many-query path.
    StoredCross stored;
    // False after each startCross; set once stored holds keys and values for the current encoder
    // output.
    bool storedCurrent = false;
};

}  // namespace

// FastBackend's constructor has already run by this point, so the oneDNN engine exists even when
// this check throws.
Bf16Backend::Bf16Backend() {
    if (cpuLevel() < CpuLevel::Avx512Bf16)
        throw ArgumentError(
            "the bf16 and int8 compute types need the avx512_bf16 CPU level (AVX-512 BF16 and "
            "VNNI) or above; the level in use is " +
            cpuLevelDescription());
}

Bf16Backend::~Bf16Backend() = default;

std::unique_ptr<PreparedLinear> Bf16Backend::prepareLinear(const float* weight, const float* bias,
                                                           int out, int in, LinearUse) {
    auto p = std::make_unique<Bf16Linear>();
    p->outFeatures = out;
    p->inFeatures = in;
    const auto& eng = dnnlEngine();
    // Weights of format Tag::any let oneDNN pick its preferred layout for a kPackRows-row product;
    // that choice decides whether the packing is done here or by oneDNN.
    const auto pd =
        matmulDesc(eng, kPackRows, in, out, {{in, out}, Dt::bf16, Tag::any}, bias != nullptr);
    const memory::desc ours({in, out}, Dt::bf16, Tag::BA16a64b2a);
    // Outputs round up to blocks of 64, for example out = 1000 gives 1024.
    const size_t paddedOut = size_t(out + 63) / 64 * 64;
    // The padded input count comes from oneDNN's weight size: bytes / 2 per bf16 value /
    // paddedOut. For example, 384 × 1024 × 2 bytes gives paddedIn = 384.
    const size_t paddedIn = pd.weights_desc().get_size() / 2 / paddedOut;
    // Self-packing needs oneDNN's layout to equal BA16a64b2a, a padded input that is a multiple of
    // 16, and padding that covers every input; otherwise oneDNN reorders the weights itself.
    if (pd.weights_desc() == ours && paddedIn % 16 == 0 && paddedIn >= size_t(in)) {
        // Our own parallel packing into the layout oneDNN chose; the few-row kernel reads it too.
        p->shape = PackedBf16Shape(in, out, int(paddedIn));
        p->packed = alignedArray<uint16_t>(p->shape.elements());
        packBf16(weight, p->shape, p->packed.get());
        // The memory wraps the packed buffer, so it must outlive p->weights; both live in the same
        // Bf16Linear.
        p->weights = memory(ours, eng, p->packed.get());
    } else {
        // Dims {in, out} with Tag::ba read weight as a row-major (out, in) matrix; the const_cast
        // is needed only because the reorder reads through a non-const handle.
        memory user({{in, out}, Dt::f32, Tag::ba}, eng, const_cast<float*>(weight));
        p->weights = memory(pd.weights_desc(), eng);
        // The wait ensures the reorder has finished reading weight before this returns, since the
        // caller's fp32 array is not kept.
        dnnl::reorder(user, p->weights).execute(dnnlStream(), user, p->weights);
        dnnlStream().wait();
    }
    p->setBias(bias, out, eng);
    return p;
}

void Bf16Backend::linear(const PreparedLinear& w, const float* x, int rows, float* y) {
    auto& p = bf16Linear(w);
    // The few-row kernel reads the self-packed buffer directly. Larger row counts, or weights
    // oneDNN reordered, convert x into src_ and use the oneDNN product cached for that row count.
    if (p.packed && rows <= kPackedProductMaxRows)
        packedBf16Product(p.packed.get(), p.shape, p.biasData(), x, p.inFeatures, rows, y,
                          p.outFeatures);
    else
        dnnlLinear(p, Dt::bf16, bf16Source(x, size_t(rows) * p.inFeatures), rows, y);
}

const uint16_t* Bf16Backend::bf16Source(const float* x, size_t n) {
    // src_ only grows. The returned pointer stays valid until the next bf16Source or
    // normalizedBf16 call overwrites src_.
    if (src_.size() < n) src_.resize(n);
    constexpr size_t kChunk = 1 << 16;
#pragma omp parallel for schedule(static) if (n > 4 * kChunk)
    for (size_t i = 0; i < n; i += kChunk)
        vecmath::toBf16(x + i, std::min(kChunk, n - i), src_.data() + i);
    return src_.data();
}

const uint16_t* Bf16Backend::normalizedBf16(const float* x, int rows, int cols, const float* gamma,
                                            const float* beta, float eps) {
    if (src_.size() < size_t(rows) * cols) src_.resize(size_t(rows) * cols);
    uint16_t* dst = src_.data();
#pragma omp parallel if (rows > 16)
    {
        // Each thread allocates its row buffer once and reuses it for all its rows, so rows need
        // no fp32 copy of the whole matrix.
        std::vector<float> row(static_cast<size_t>(cols));  // stays in L1 between the two kernels
#pragma omp for schedule(static)
        for (int r = 0; r < rows; ++r) {
            vecmath::layerNormRow(x + size_t(r) * cols, cols, gamma, beta, eps, row.data());
            vecmath::toBf16(row.data(), size_t(cols), dst + size_t(r) * cols);
        }
    }
    return dst;
}

void Bf16Backend::normalizedLinear(const float* x, int rows, int cols, const float* gamma,
                                   const float* beta, float eps, const PreparedLinear& w,
                                   float* normed, float* y) {
    // Up to four rows take Backend's version; the many-row path below never writes normed.
    if (rows <= kFewRows) {
        Backend::normalizedLinear(x, rows, cols, gamma, beta, eps, w, normed, y);
        return;
    }
    dnnlLinear(bf16Linear(w), Dt::bf16, normalizedBf16(x, rows, cols, gamma, beta, eps), rows, y);
}

void Bf16Backend::normalizedFeedForward(const float* x, int rows, int cols, const float* gamma,
                                        const float* beta, float eps, const PreparedLinear& fc1,
                                        const PreparedLinear& fc2, float* normed, float* y) {
    // Like normalizedLinear, the fused path leaves normed unwritten.
    if (!fusedFeedForward(fc1, fc2, rows)) {
        Backend::normalizedFeedForward(x, rows, cols, gamma, beta, eps, fc1, fc2, normed, y);
        return;
    }
    feedForwardBf16(fc1, fc2, normalizedBf16(x, rows, cols, gamma, beta, eps), rows, y);
}

bool Bf16Backend::fusedFeedForward(const PreparedLinear& fc1, const PreparedLinear& fc2,
                                   int rows) const {
    // Both products need biases because feedForwardBf16 builds its primitives with a bias
    // descriptor and always binds DNNL_ARG_BIAS.
    return rows > kFewRows && bf16Linear(fc1).hasBias && bf16Linear(fc2).hasBias;
}

void Bf16Backend::linearStored(const float* x, int rows,
                               const std::vector<StoredProduct>& products) {
    // The input goes to bf16 once for every product that writes bf16 rows through oneDNN.
    const uint16_t* src16 = nullptr;
    for (const auto& product : products) {
        const PreparedLinear& p = *product.w;
        StoredMatrix& dst = *product.dst;
        // Falls back to fp32 when the destination is not bf16, when there are four rows or fewer,
        // or when the destination width differs from the outputs; storedBf16 writes rows ×
        // outFeatures contiguously from rowData(0).
        if (dst.type() != StorageType::BF16 || rows <= kFewRows || dst.cols() != p.outFeatures) {
            if (out32_.size() < size_t(rows) * p.outFeatures)
                out32_.resize(size_t(rows) * p.outFeatures);
            linear(p, x, rows, out32_.data());
            // dst.write takes the fp32 rows and stores them in dst's own type.
            dst.write(0, out32_.data(), rows);
            src16 = nullptr;  // linear may have reused the bf16 buffer
            continue;
        }
        // The first bf16 product converts x, sized by its inFeatures, and later bf16 products
        // reuse that conversion, so every product in the list reads x at the same width.
        if (!src16) src16 = bf16Source(x, size_t(rows) * p.inFeatures);
        storedBf16(p, src16, rows, dst);
    }
}

// oneDNN writes bf16 straight into the cache rows (cross-attention keys and values).
void Bf16Backend::storedBf16(const PreparedLinear& w, const uint16_t* src16, int rows,
                             StoredMatrix& dst) {
    auto& p = bf16Linear(w);
    const auto& eng = dnnlEngine();
    // Negative keys keep the bf16-output primitives apart from feedForwardBf16's primitives, which
    // use positive row counts in the same map; 1500 rows are cached under -1500.
    auto it = p.fusedByRows.find(-rows);  // negative keys: bf16 output
    if (it == p.fusedByRows.end()) {
        const memory::desc src({rows, p.inFeatures}, Dt::bf16, Tag::ab);
        const memory::desc out({rows, p.outFeatures}, Dt::bf16, Tag::ab);
        dnnl::matmul::primitive_desc pd =
            p.hasBias ? dnnl::matmul::primitive_desc(
                            dnnl::matmul::desc(src, p.weights.get_desc(),
                                               {{1, p.outFeatures}, Dt::f32, Tag::ab}, out),
                            eng)
                      : dnnl::matmul::primitive_desc(
                            dnnl::matmul::desc(src, p.weights.get_desc(), out), eng);
        // Built once per row count and reused on later calls with the same count.
        it = p.fusedByRows.emplace(-rows, dnnl::matmul(pd)).first;
    }
    memory src({{rows, p.inFeatures}, Dt::bf16, Tag::ab}, eng, const_cast<uint16_t*>(src16));
    // The product writes straight into the cache storage, with no fp32 staging buffer.
    memory out({{rows, p.outFeatures}, Dt::bf16, Tag::ab}, eng, dst.rowData(0));
    std::unordered_map<int, memory> args{
        {DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, p.weights}, {DNNL_ARG_DST, out}};
    if (p.hasBias) args[DNNL_ARG_BIAS] = p.bias;
    it->second.execute(dnnlStream(), args);
    // The wait ensures dst's rows are written before the caller reads them or src_ is overwritten.
    dnnlStream().wait();
}

void Bf16Backend::feedForward(const PreparedLinear& fc1, const PreparedLinear& fc2, const float* x,
                              int rows, float* y) {
    // With four rows or fewer, or without both biases, FastBackend's fp32 path runs fc1, GELU and
    // fc2 and then adds onto y.
    if (fusedFeedForward(fc1, fc2, rows))
        feedForwardBf16(fc1, fc2, bf16Source(x, size_t(rows) * fc1.inFeatures), rows, y);
    else
        FastBackend::feedForward(fc1, fc2, x, rows, y);
}

// GELU fused into fc1, whose bf16 output is fc2's input as is; fc2 adds onto y.
void Bf16Backend::feedForwardBf16(const PreparedLinear& fc1, const PreparedLinear& fc2,
                                  const uint16_t* x, int rows, float* y) {
    auto& p1 = bf16Linear(fc1);
    auto& p2 = bf16Linear(fc2);
    const int in = p1.inFeatures, ffn = p1.outFeatures, out = p2.outFeatures;
    const auto& eng = dnnlEngine();
    // Caches one primitive per row count in each linear. fc1 gets an erf GELU post-op and bf16
    // output; fc2 gets a sum post-op, so its result is added to what dst already holds.
    auto primitive = [&](Bf16Linear& p, bool first) -> dnnl::matmul& {
        auto it = p.fusedByRows.find(rows);
        if (it != p.fusedByRows.end()) return it->second;
        dnnl::post_ops ops;
        if (first)
            ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
        else
            ops.append_sum(1.0f);
        dnnl::primitive_attr attr;
        attr.set_post_ops(ops);
        const memory::desc src({rows, p.inFeatures}, Dt::bf16, Tag::ab);
        const memory::desc dst({rows, p.outFeatures}, first ? Dt::bf16 : Dt::f32, Tag::ab);
        const memory::desc bias({1, p.outFeatures}, Dt::f32, Tag::ab);
        dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, p.weights.get_desc(), bias, dst),
                                        attr, eng);
        return p.fusedByRows.emplace(rows, dnnl::matmul(pd)).first->second;
    };
    // hidden_ only grows and holds rows × ffn bf16 activations between the two products.
    if (hidden_.size() < size_t(rows) * ffn) hidden_.resize(size_t(rows) * ffn);
    memory src({{rows, in}, Dt::bf16, Tag::ab}, eng, const_cast<uint16_t*>(x));
    memory hidden({{rows, ffn}, Dt::bf16, Tag::ab}, eng, hidden_.data());
    auto& strm = dnnlStream();
    // Both products go on the same stream, and the single wait at the end covers them both.
    primitive(p1, true).execute(strm, {{DNNL_ARG_SRC, src},
                                       {DNNL_ARG_WEIGHTS, p1.weights},
                                       {DNNL_ARG_BIAS, p1.bias},
                                       {DNNL_ARG_DST, hidden}});
    // dst wraps y itself, so the sum post-op makes y += gelu(x W1ᵀ + b1) W2ᵀ + b2.
    memory dst({{rows, out}, Dt::f32, Tag::ab}, eng, y);
    primitive(p2, false).execute(strm, {{DNNL_ARG_SRC, hidden},
                                        {DNNL_ARG_WEIGHTS, p2.weights},
                                        {DNNL_ARG_BIAS, p2.bias},
                                        {DNNL_ARG_DST, dst}});
    strm.wait();
}

bool Bf16Backend::projectsCross(const std::vector<CrossProjection>& layers, int cols) const {
    // The projected path needs the amx level and a width that divides into whole heads.
    if (cpuLevel() < CpuLevel::Amx || cols % amx::kHeadWidth != 0) return false;
    // Each projection must be self-packed, square (cols × cols) and without input padding, because
    // projected.run reads the packed buffers directly. An empty layer list passes, since all_of is
    // true on an empty range.
    auto packedSquare = [cols](const PreparedLinear* w) {
        const auto* p = dynamic_cast<const Bf16Linear*>(w);
        return p && p->packed && p->shape.in == cols && p->shape.out == cols &&
               p->shape.paddedIn == cols;
    };
    return std::all_of(layers.begin(), layers.end(), [&](const CrossProjection& l) {
        return packedSquare(l.k) && packedSquare(l.v);
    });
}

void Bf16Backend::startCross(const float* x, int S, int cols,
                             const std::vector<CrossProjection>& layers,
                             std::unique_ptr<CrossSource>& source) {
    if (!projectsCross(layers, cols)) {
        Backend::startCross(x, S, cols, layers, source);
        return;
    }
    // A ProjectedCross from an earlier window is reused, so its buffers persist; any other kind of
    // source is replaced.
    auto* cross = dynamic_cast<ProjectedCross*>(source.get());
    if (!cross) {
        source = std::make_unique<ProjectedCross>();
        cross = static_cast<ProjectedCross*>(source.get());
    }
    cross->projected.setSource(x, S, cols);
    cross->layers = layers;
    // Cached keys and values belong to the previous encoder output and are rebuilt on the next
    // many-query call.
    cross->storedCurrent = false;
}

void Bf16Backend::crossAttention(CrossSource& source, int layer, const float* q, int ldq, int Tq,
                                 int heads, int dHead, float* out, int ldo) {
    // Sources built by Backend::startCross, when projectsCross refused, go to Backend's own
    // attention.
    auto* cross = dynamic_cast<ProjectedCross*>(&source);
    if (!cross) {
        Backend::crossAttention(source, layer, q, ldq, Tq, heads, dHead, out, ldo);
        return;
    }
    if (layer < 0 || size_t(layer) >= cross->layers.size())
        throw ArgumentError("cross-attention layer " + std::to_string(layer) +
                            " is outside the source's " + std::to_string(cross->layers.size()));
    const auto& k = bf16Linear(*cross->layers[size_t(layer)].k);
    const auto& v = bf16Linear(*cross->layers[size_t(layer)].v);
    // A few queries with 64-wide heads are projected onto the encoder output directly, with no
    // per-layer keys or values.
    if (Tq <= ProjectedCrossAttention::kMaxQueries && dHead == amx::kHeadWidth) {
        cross->projected.run(k.packed.get(), v.packed.get(), v.biasData(), q, ldq, Tq, heads, out,
                             ldo);
        return;
    }
    auto& stored = cross->stored;
    // The first call with more queries builds keys and values for every layer at once. Later calls
    // reuse them until startCross marks them stale.
    if (!cross->storedCurrent) {
        const int S = cross->projected.sourceLength(), cols = cross->projected.width();
        stored.fit(cross->layers.size(), StorageType::BF16, S, cols);
        for (size_t li = 0; li < cross->layers.size(); ++li) {
            // The encoder rows from projected serve as the bf16 source of S rows; stored was
            // fitted to S × cols, which matches the square projections, so storedBf16 writes
            // contiguous rows.
            storedBf16(*cross->layers[li].k, cross->projected.rows(), S, stored.keys[li]);
            storedBf16(*cross->layers[li].v, cross->projected.rows(), S, stored.values[li]);
        }
        cross->storedCurrent = true;
    }
    Backend::crossAttention(stored, layer, q, ldq, Tq, heads, dHead, out, ldo);
}

void Bf16Backend::manyQueryAttention(const float* q, int ldq, StoredRows k, StoredRows v, int Tq,
                                     int Tk, int heads, int dHead, bool causal, int causalOffset,
                                     float* out, int ldo) {
    // Created on the first many-query call and then kept, with its per-thread workers and cached
    // products.
    if (!attention_) attention_ = std::make_unique<Bf16Attention>(dnnlEngine());
    attention_->run(q, ldq, k, v, Tq, Tk, heads, dHead, causal, causalOffset, out, ldo);
}

}  // namespace engine
