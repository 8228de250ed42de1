// Cross-attention of a few queries straight from a window's encoder output X (S, D). With keys
// X Wk^T and values X Wv^T + bv, head h's scores are X (Wk_h^T q_h) and its output is
// (P_h X) Wv_h^T + bv_h, since each row of probabilities sums to one. Starting a window then
// only packs X; each query reads the layer's two weight matrices and X (which every layer
// shares, so it stays in the processor's cache) in place of the layer's keys and values.
#pragma once

#include <cstdint>

#include "AlignedVector.h"

namespace engine {

class ProjectedCrossAttention {
public:
    // Queries per call: the products over X grow with queries x heads.
    static constexpr int kMaxQueries = 8;
    // Needs the amx CPU level; heads must be 64 wide.

    // Keeps x (S, D), D a multiple of 64, as bf16 tiles.
    void setSource(const float* x, int S, int D);
    int sourceLength() const { return S_; }
    int width() const { return D_; }
    // The source as bf16 rows (S, D).
    const uint16_t* rows() const { return rows_.data(); }

    // out (Tq, ldo) = the cross-attention of q (Tq, ldq), Tq <= kMaxQueries, for the layer whose
    // key and value projections (D, D) are packed as PackedBf16Shape(D, D) lays them out, with
    // value bias (D) or null. Scores are scaled by 64^-1/2.
    void run(const uint16_t* keyWeights, const uint16_t* valueWeights, const float* valueBias,
             const float* q, int ldq, int Tq, int heads, float* out, int ldo);

private:
    int S_ = 0, paddedS_ = 0, D_ = 0;
    AlignedVector<uint16_t> rows_, keyTiles_, valueTiles_;
    AlignedVector<uint16_t> u_, probs_;    // (rows, D) projected queries, (rows, paddedS)
    AlignedVector<float> scores_, z_, sums_;
};

namespace reference {
// The same arithmetic in plain loops, in double, over fp32 x (S, D).
void projectedCrossAttention(const float* x, int S, int D, const uint16_t* keyWeights,
                             const uint16_t* valueWeights, const float* valueBias, const float* q,
                             int ldq, int Tq, int heads, float* out, int ldo);
}  // namespace reference

}  // namespace engine
