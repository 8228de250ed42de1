// Tile registers 0-7, all 16 rows x 64 bytes. Q K^T: per 16 keys and 64 columns, four Q tiles
// and two key tiles into two score tiles (the Q tiles reload from L1). P V: per 32 output dimensions, both 16-row probability
// tiles and two value tiles per 32 keys into four output tiles.
#include "AmxAttention.h"

#include <immintrin.h>

#include <algorithm>

namespace engine::amx {

namespace {

struct alignas(64) TileConfig {
    uint8_t palette = 1;
    uint8_t startRow = 0;
    uint8_t reserved[14] = {};
    uint16_t bytesPerRow[16] = {};
    uint8_t rows[16] = {};
};

#define LUMVO_AMX __attribute__((target("amx-tile,amx-bf16,avx512f")))

LUMVO_AMX inline void configureTiles() {
    TileConfig config;
    for (int t = 0; t < 8; ++t) {
        config.bytesPerRow[t] = 64;
        config.rows[t] = 16;
    }
    _tile_loadconfig(&config);
}

}  // namespace

__attribute__((target("avx512f,avx512bf16"))) void headRowToBf16(const float* src, float scale, uint16_t* dst) {
    const __m512 s = _mm512_set1_ps(scale);
    for (int i = 0; i < kHeadWidth; i += 32) {
        const __m512 a = _mm512_mul_ps(_mm512_loadu_ps(src + i), s);
        const __m512 b = _mm512_mul_ps(_mm512_loadu_ps(src + i + 16), s);
        _mm512_storeu_si512(dst + i, __m512i(_mm512_cvtne2ps_pbh(b, a)));
    }
}

namespace {

// Row j's 64 values of the head as bf16.
inline void headRow(StoredRows s, int j, int col0, uint16_t* row) {
    const size_t at = size_t(j) * s.ld + size_t(col0);
    if (s.type == StorageType::BF16) {
        const uint16_t* p = static_cast<const uint16_t*>(s.data) + at;
        std::copy(p, p + kHeadWidth, row);
    } else {
        headRowToBf16(static_cast<const float*>(s.data) + at, 1.0f, row);
    }
}

#define LUMVO_AVX512BW __attribute__((target("avx512f,avx512bw")))

// 16 keys' rows (16 x 64 bf16, contiguous) -> the block's two K^T tiles: tile row p holds,
// for each key, its dimensions 2p and 2p + 1 (one 32-bit word of its row).
LUMVO_AVX512BW void keyBlock(const uint16_t* rows, uint16_t* block) {
    const __m512i offsets = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                               _mm512_set1_epi32(kHeadWidth / 2));
    const int* words = reinterpret_cast<const int*>(rows);
    for (int pair = 0; pair < kHeadWidth / 2; ++pair)  // tile (pair / 16), row (pair % 16)
        _mm512_storeu_si512(block + size_t(pair) * 32, _mm512_i32gather_epi32(offsets, words + pair, 4));
}

// Keys j and j + 1 (64 bf16 each) -> their row in each of the four value tiles of the chunk:
// dimension d's pair (v_j[d], v_j+1[d]).
LUMVO_AVX512BW void valuePair(const uint16_t* a, const uint16_t* b, uint16_t* chunkRow) {
    for (int t = 0; t < 4; ++t) {
        const __m512i lo = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 16 * t)));
        const __m512i hi = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 16 * t)));
        _mm512_storeu_si512(chunkRow + size_t(t) * 512, _mm512_or_si512(lo, _mm512_slli_epi32(hi, 16)));
    }
}

}  // namespace

void packKeys(StoredRows src, int T, int paddedT, int col0, uint16_t* dst, size_t blockStride) {
    // Key j, dimension d -> block j / 16, half d / 32, row (d % 32) / 2, column j % 16, d % 2.
    alignas(64) uint16_t rows[16 * kHeadWidth];
    for (int b = 0; b < paddedT / 16; ++b) {
        for (int i = 0; i < 16; ++i) {
            const int j = b * 16 + i;
            if (j < T) headRow(src, j, col0, rows + i * kHeadWidth);
            else std::fill(rows + i * kHeadWidth, rows + (i + 1) * kHeadWidth, uint16_t(0));
        }
        keyBlock(rows, dst + size_t(b) * blockStride);
    }
}

void packValues(StoredRows src, int T, int paddedT, int col0, uint16_t* dst) {
    // Key j, dimension d -> chunk j / 32, dimension tile d / 16, row (j % 32) / 2, column
    // d % 16, j % 2.
    alignas(64) uint16_t a[kHeadWidth], b[kHeadWidth];
    for (int j = 0; j < paddedT; j += 2) {
        if (j < T) headRow(src, j, col0, a);
        else std::fill(a, a + kHeadWidth, uint16_t(0));
        if (j + 1 < T) headRow(src, j + 1, col0, b);
        else std::fill(b, b + kHeadWidth, uint16_t(0));
        valuePair(a, b, dst + size_t(j / 32) * 2048 + size_t((j % 32) / 2) * 32);
    }
}

LUMVO_AMX void wideQueryKeyScores(const uint16_t* q, int width, const uint16_t* keys, int paddedT, int b0,
                                  int b1, float* scores) {
    configureTiles();
    const size_t rowBytes = size_t(paddedT) * 4, qBytes = size_t(width) * 2;
    const int chunks = width / kHeadWidth;
    for (int b = b0; b < b1; ++b) {
        _tile_zero(6);
        _tile_zero(7);
        for (int c = 0; c < chunks; ++c) {
            const uint16_t* qc = q + size_t(c) * kHeadWidth;
            const uint16_t* k = keys + (size_t(b) * chunks + size_t(c)) * 1024;
            _tile_loadd(0, qc, qBytes);
            _tile_loadd(1, qc + 32, qBytes);
            _tile_loadd(2, qc + 16 * size_t(width), qBytes);
            _tile_loadd(3, qc + 16 * size_t(width) + 32, qBytes);
            _tile_loadd(4, k, 64);
            _tile_loadd(5, k + 512, 64);
            _tile_dpbf16ps(6, 0, 4);
            _tile_dpbf16ps(6, 1, 5);
            _tile_dpbf16ps(7, 2, 4);
            _tile_dpbf16ps(7, 3, 5);
        }
        _tile_stored(6, scores + size_t(b) * 16, rowBytes);
        _tile_stored(7, scores + 16 * size_t(paddedT) + size_t(b) * 16, rowBytes);
    }
    _tile_release();
}

// One 64-column run: the wide product's layout with a block stride of 1024.
void queryKeyScores(const uint16_t* q, const uint16_t* keys, int paddedT, float* scores) {
    wideQueryKeyScores(q, kHeadWidth, keys, paddedT, 0, paddedT / 16, scores);
}

LUMVO_AMX void weightedValues(const uint16_t* probs, const uint16_t* values, int paddedT, float* out) {
    configureTiles();
    const size_t probBytes = size_t(paddedT) * 2;
    // Per 32 output dimensions: both 16-row halves of the probabilities against two value tiles,
    // so that every value tile is loaded once.
    for (int dims = 0; dims < 2; ++dims) {
        _tile_zero(4);
        _tile_zero(5);
        _tile_zero(6);
        _tile_zero(7);
        for (int c = 0; c < paddedT / 32; ++c) {
            const uint16_t* v = values + size_t(c) * 4 * 512 + size_t(dims) * 1024;
            _tile_loadd(0, probs + size_t(c) * 32, probBytes);
            _tile_loadd(1, probs + 16 * size_t(paddedT) + size_t(c) * 32, probBytes);
            _tile_loadd(2, v, 64);
            _tile_loadd(3, v + 512, 64);
            _tile_dpbf16ps(4, 0, 2);
            _tile_dpbf16ps(5, 0, 3);
            _tile_dpbf16ps(6, 1, 2);
            _tile_dpbf16ps(7, 1, 3);
        }
        float* o = out + size_t(dims) * 32;
        _tile_stored(4, o, kHeadWidth * 4);
        _tile_stored(5, o + 16, kHeadWidth * 4);
        _tile_stored(6, o + 16 * kHeadWidth, kHeadWidth * 4);
        _tile_stored(7, o + 16 * kHeadWidth + 16, kHeadWidth * 4);
    }
    _tile_release();
}

}  // namespace engine::amx
