// Rows are (query, head) pairs, in blocks of 32 for the AMX products: scores against X's key
// tiles, exponentials as bf16, their products with X's value tiles, then each head's value
// projection over the normalised sums.
#include "ProjectedCrossAttention.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "../EngineError.h"
#include "AmxAttention.h"
#include "Bfloat16.h"
#include "PackedBf16.h"
#include "StoredMatrix.h"
#include "VectorMathAvx512.h"

namespace engine {

namespace {
constexpr int W = amx::kHeadWidth;
// Each key-score task covers this many 16-key blocks, and run caps the last task at keyBlocks. A
// source of 20 key blocks gives tasks over blocks 0-8, 8-16 and 16-20.
constexpr int kKeyBlocksPerTask = 8;  // 128 keys
}  // namespace

void ProjectedCrossAttention::setSource(const float* x, int S, int D) {
    // Keys and values are packed one W-wide column chunk at a time, so the width must split into
    // whole chunks. S and D must be positive so that the tile buffers are not empty.
    if (S <= 0 || D <= 0 || D % W != 0)
        throw ArgumentError("cross-attention source of " + std::to_string(S) + " x " + std::to_string(D) +
                            " values: the width must be a positive multiple of 64");
    S_ = S;
    D_ = D;
    // Keys pad up to a multiple of amx::kKeyStep. The tile buffers hold paddedS keys per chunk,
    // while rows_ holds only the S real ones.
    paddedS_ = (S + amx::kKeyStep - 1) / amx::kKeyStep * amx::kKeyStep;
    rows_.resize(size_t(S) * D);
    const size_t run = size_t(paddedS_) * W;
    // Key tiles of the D / W chunks are interleaved in 1024-element pieces: chunk c starts at c *
    // 1024, and its pieces lie D / W * 1024 apart. Each chunk's value tiles instead take one
    // contiguous run of paddedS * W.
    keyTiles_.resize(run * size_t(D / W));
    valueTiles_.resize(run * size_t(D / W));
#pragma omp parallel
    {
#pragma omp for schedule(static)
        // The implicit barrier at the end of this loop finishes every row's conversion before any
        // packing starts. Without it, packKeys and packValues could read rows that another thread
        // has not written yet.
        for (int t = 0; t < S; ++t) vecmath::avx512::toBf16(x + size_t(t) * D, size_t(D), rows_.data() + size_t(t) * D);
        const StoredRows src{rows_.data(), StorageType::BF16, D};
#pragma omp for schedule(static)
        for (int c = 0; c < D / W; ++c) {
            amx::packKeys(src, S, paddedS_, c * W, keyTiles_.data() + size_t(c) * 1024, size_t(D / W) * 1024);
            amx::packValues(src, S, paddedS_, c * W, valueTiles_.data() + size_t(c) * run);
        }
    }
}

void ProjectedCrossAttention::run(const uint16_t* keyWeights, const uint16_t* valueWeights,
                                  const float* valueBias, const float* q, int ldq, int Tq, int heads,
                                  float* out, int ldo) {
    // setSource must have run, and heads * W must equal the source width exactly. Tq is capped by
    // kMaxQueries because the scratch sizes below grow with it.
    if (Tq < 1 || Tq > kMaxQueries || heads * W != D_ || S_ == 0)
        throw ArgumentError("projected cross-attention of " + std::to_string(Tq) + " queries and " +
                            std::to_string(heads) + " heads does not fit its source");
    const int D = D_, S = S_, paddedS = paddedS_;
    // Each (query, head) pair is one row, ordered query-major as t * heads + h. Rows pad up to the
    // next multiple of amx::kRows so that the AMX products work on whole blocks.
    const int rows = Tq * heads, paddedRows = (rows + amx::kRows - 1) / amx::kRows * amx::kRows;
    const int inBlocks = D / 16, keyBlocks = paddedS / 16, chunks = D / W;
    const int rowBlocks = paddedRows / amx::kRows;
    const int keyTasks = (keyBlocks + kKeyBlocksPerTask - 1) / kKeyBlocksPerTask;
    const size_t weightBlock = size_t(inBlocks) * 1024, run = size_t(paddedS) * W;
    // The 1 / sqrt(W) factor is folded into the projected queries u, so the scores come out
    // already scaled.
    const float scale = 1.0f / std::sqrt(float(W));
    u_.resize(size_t(paddedRows) * D);
    probs_.resize(size_t(paddedRows) * paddedS);
    scores_.resize(size_t(paddedRows) * paddedS);
    z_.resize(size_t(rows) * D);
    sums_.resize(size_t(rows));
    // The projection and exponential loops never write padding rows, yet the AMX calls read whole
    // row blocks. Zeroing those rows on each call keeps stale values from an earlier call with
    // more rows out of the products.
    std::fill(u_.begin() + long(rows) * D, u_.end(), uint16_t(0));
    std::fill(probs_.begin() + long(rows) * paddedS, probs_.end(), uint16_t(0));
#pragma omp parallel
    {
        std::vector<float> projected(static_cast<size_t>(D));
        alignas(64) float block[amx::kRows * W];
        // Row (t, h): u = 64^-1/2 Wk_h^T q_h. One head per task, so its weights are read once.
#pragma omp for schedule(dynamic, 1)
        for (int h = 0; h < heads; ++h)
            for (int t = 0; t < Tq; ++t) {
                packedBf16BlockTransposed(keyWeights + size_t(h) * weightBlock, inBlocks,
                                          q + size_t(t) * ldq + size_t(h) * W, scale, projected.data());
                vecmath::avx512::toBf16(projected.data(), size_t(D), u_.data() + size_t(t * heads + h) * D);
            }
#pragma omp for schedule(dynamic, 1) collapse(2)
        for (int rb = 0; rb < rowBlocks; ++rb)
            for (int task = 0; task < keyTasks; ++task)
                amx::wideQueryKeyScores(u_.data() + size_t(rb) * amx::kRows * D, D, keyTiles_.data(), paddedS,
                                        task * kKeyBlocksPerTask,
                                        std::min(keyBlocks, (task + 1) * kKeyBlocksPerTask),
                                        scores_.data() + size_t(rb) * amx::kRows * paddedS);
#pragma omp for schedule(static)
        // Only the S real keys enter the exponentials. The returned sum is each row's softmax
        // denominator, used when z is normalised; padding rows get no sum.
        for (int r = 0; r < rows; ++r)
            sums_[size_t(r)] = vecmath::avx512::expRowToBf16(scores_.data() + size_t(r) * paddedS, S, paddedS,
                                                             probs_.data() + size_t(r) * paddedS);
        // z = P X / sum per row, 64 columns per task.
#pragma omp for schedule(dynamic, 1) collapse(2)
        for (int rb = 0; rb < rowBlocks; ++rb)
            for (int c = 0; c < chunks; ++c) {
                // block receives a full kRows x W tile. The copy below keeps only rows below rows
                // and drops the padding.
                amx::weightedValues(probs_.data() + size_t(rb) * amx::kRows * paddedS,
                                    valueTiles_.data() + size_t(c) * run, paddedS, block);
                for (int i = 0; i < amx::kRows && rb * amx::kRows + i < rows; ++i) {
                    const int r = rb * amx::kRows + i;
                    // One reciprocal per row, then 64 multiplies, in place of a division for each
                    // element.
                    const float inverse = 1.0f / sums_[size_t(r)];
                    float* z = z_.data() + size_t(r) * D + size_t(c) * W;
                    for (int j = 0; j < W; ++j) z[j] = block[i * W + j] * inverse;
                }
            }
        // out (t, head h) = Wv_h z + bv_h.
#pragma omp for schedule(dynamic, 1)
        for (int h = 0; h < heads; ++h)
            for (int t = 0; t < Tq; ++t) {
                alignas(64) float o[W];
                packedBf16Block(valueWeights + size_t(h) * weightBlock, inBlocks,
                                z_.data() + size_t(t * heads + h) * D, o);
                float* dst = out + size_t(t) * ldo + size_t(h) * W;
                // A null valueBias adds zero.
                for (int j = 0; j < W; ++j) dst[j] = o[j] + (valueBias ? valueBias[h * W + j] : 0.f);
            }
    }
}

namespace reference {

// Follows the same route as run: project the query, score against x, take the softmax, weight x,
// then project the values. It works on fp32 x rather than its bf16 copy and reads the packed
// weights one element at a time through PackedBf16Shape(D, D).
void projectedCrossAttention(const float* x, int S, int D, const uint16_t* keyWeights,
                             const uint16_t* valueWeights, const float* valueBias, const float* q,
                             int ldq, int Tq, int heads, float* out, int ldo) {
    const PackedBf16Shape shape(D, D);
    auto weight = [&](const uint16_t* packed, int k, int n) { return double(fromBf16Bits(packed[shape.index(k, n)])); };
    const double scale = 1.0 / std::sqrt(double(W));
    std::vector<double> u(static_cast<size_t>(D)), p(static_cast<size_t>(S)), z(static_cast<size_t>(D));
    for (int t = 0; t < Tq; ++t)
        for (int h = 0; h < heads; ++h) {
            const float* qh = q + size_t(t) * ldq + size_t(h) * W;
            // u[k] = scale * sum over n of Wk(k, h * W + n) * q_h[n]. This gives one value for
            // each of the D source columns, so scores need no per-key projection.
            for (int k = 0; k < D; ++k) {
                double acc = 0;
                for (int n = 0; n < W; ++n) acc += weight(keyWeights, k, h * W + n) * qh[n];
                u[size_t(k)] = acc * scale;
            }
            // Subtracting the largest score before exp makes the biggest term exp(0) = 1, so no
            // exponential can overflow.
            double top = -HUGE_VAL;
            for (int s = 0; s < S; ++s) {
                double acc = 0;
                for (int k = 0; k < D; ++k) acc += double(x[size_t(s) * D + k]) * u[size_t(k)];
                p[size_t(s)] = acc;
                top = std::max(top, acc);
            }
            double sum = 0;
            for (double& v : p) sum += (v = std::exp(v - top));
            std::fill(z.begin(), z.end(), 0.0);
            // p / sum adds up to one over the S keys, so z is a weighted average of the source
            // rows. The value projection plus bias below therefore equals attending over X Wv^T +
            // bv.
            for (int s = 0; s < S; ++s)
                for (int k = 0; k < D; ++k) z[size_t(k)] += p[size_t(s)] / sum * x[size_t(s) * D + k];
            for (int n = 0; n < W; ++n) {
                double acc = valueBias ? valueBias[h * W + n] : 0.0;
                for (int k = 0; k < D; ++k) acc += weight(valueWeights, k, h * W + n) * z[size_t(k)];
                out[size_t(t) * ldo + size_t(h) * W + n] = float(acc);
            }
        }
}

}  // namespace reference

}  // namespace engine
