// AMX tiles for many-query attention with 64-wide heads: blocks of 32 query rows against all
// keys, with keys and values packed once per head into the tiles' pair-interleaved layout.
#pragma once

#include <cstdint>

#include "StoredMatrix.h"

namespace engine::amx {

constexpr int kHeadWidth = 64;
constexpr int kRows = 32;  // query rows per block
constexpr int kKeyStep = 32;  // key counts must be a multiple of this

// Every function here needs the amx CPU level.

// 64 values times `scale` as bf16, rounded to nearest even by vcvtne2ps2bf16 (subnormals
// flush to zero: nothing an attention score can tell apart).
void headRowToBf16(const float* src, float scale, uint16_t* dst);

// One head's keys (columns col0 .. col0 + 63 of `src`, T rows) as K^T tiles for paddedT keys
// (zero past T): 16 keys' two tiles (1024 values) every blockStride values from dst.
void packKeys(StoredRows src, int T, int paddedT, int col0, uint16_t* dst, size_t blockStride = 1024);
// The same head's values as tiles over pairs of keys.
void packValues(StoredRows src, int T, int paddedT, int col0, uint16_t* dst);

// scores (32, paddedT) fp32 = q (32, 64, bf16, already scaled) . keys^T.
void queryKeyScores(const uint16_t* q, const uint16_t* keys, int paddedT, float* scores);
// The same over `width` columns (a multiple of 64) for key blocks b0 .. b1 - 1 (16 keys each):
// scores (32, paddedT) columns 16 b0 .. 16 b1 - 1 = q (32, width) . keys^T. The keys are packed
// by packKeys for each 64 columns c with blockStride width / 64 * 1024 from keys + c * 1024, so
// that one block's tiles for every column run lie together.
void wideQueryKeyScores(const uint16_t* q, int width, const uint16_t* keys, int paddedT, int b0,
                        int b1, float* scores);
// out (32, 64) fp32 = probs (32, paddedT, bf16) . values.
void weightedValues(const uint16_t* probs, const uint16_t* values, int paddedT, float* out);

}  // namespace engine::amx
