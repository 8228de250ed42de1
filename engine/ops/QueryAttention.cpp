// Portable loops cloned per ISA, and an AVX-512 form for bf16 rows whose width is a multiple
// of 16 (reductions per key dominate otherwise).
#include "QueryAttention.h"

#include <immintrin.h>

#include <algorithm>

#include "Bfloat16.h"
#include "VectorMath.h"

namespace engine {

namespace {

inline float loadValue(const float* p, size_t i) { return p[i]; }
inline float loadValue(const uint16_t* p, size_t i) { return fromBf16Bits(p[i]); }

template <class T>
__attribute__((always_inline)) inline void attendPortable(const float* q, const T* k, int ldk,
                                                          const T* v, int ldv, int visible,
                                                          int dHead, float scale, float* scores,
                                                          float* o) {
    for (int j = 0; j < visible; ++j) {
        const T* kj = k + size_t(j) * ldk;
        float acc = 0.f;
#pragma omp simd reduction(+ : acc)
        for (int d = 0; d < dHead; ++d) acc += q[d] * loadValue(kj, size_t(d));
        scores[j] = acc * scale;
    }
    vecmath::softmaxRow(scores, visible, visible);
    std::fill(o, o + dHead, 0.f);
    for (int j = 0; j < visible; ++j) {
        const T* vj = v + size_t(j) * ldv;
        const float s = scores[j];
#pragma omp simd
        for (int d = 0; d < dHead; ++d) o[d] += s * loadValue(vj, size_t(d));
    }
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void attendF32(const float* q, const float* k, int ldk, const float* v, int ldv, int visible, int dHead,
               float scale, float* scores, float* o) {
    attendPortable(q, k, ldk, v, ldv, visible, dHead, scale, scores, o);
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void attendBf16(const float* q, const uint16_t* k, int ldk, const uint16_t* v, int ldv, int visible,
                int dHead, float scale, float* scores, float* o) {
    attendPortable(q, k, ldk, v, ldv, visible, dHead, scale, scores, o);
}

__attribute__((target("avx512f"))) inline __m512 load16(const uint16_t* p) {
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}

// dHead a multiple of 16, at most 256.
__attribute__((target("avx512f")))
void attendBf16Avx512(const float* q, const uint16_t* k, int ldk, const uint16_t* v, int ldv, int visible,
                      int dHead, float scale, float* scores, float* o) {
    const int chunks = dHead / 16;
    __m512 qv[16];
    for (int c = 0; c < chunks; ++c) qv[c] = _mm512_mul_ps(_mm512_loadu_ps(q + 16 * c), _mm512_set1_ps(scale));
    for (int j = 0; j < visible; ++j) {
        const uint16_t* kj = k + size_t(j) * ldk;
        __m512 acc0 = _mm512_mul_ps(qv[0], load16(kj));
        __m512 acc1 = _mm512_setzero_ps();
        for (int c = 1; c < chunks; c += 2) {
            acc1 = _mm512_fmadd_ps(qv[c], load16(kj + 16 * c), acc1);
            if (c + 1 < chunks) acc0 = _mm512_fmadd_ps(qv[c + 1], load16(kj + 16 * (c + 1)), acc0);
        }
        scores[j] = _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
    }
    vecmath::softmaxRow(scores, visible, visible);
    __m512 out[16];
    for (int c = 0; c < chunks; ++c) out[c] = _mm512_setzero_ps();
    for (int j = 0; j < visible; ++j) {
        const uint16_t* vj = v + size_t(j) * ldv;
        const __m512 s = _mm512_set1_ps(scores[j]);
        for (int c = 0; c < chunks; ++c) out[c] = _mm512_fmadd_ps(s, load16(vj + 16 * c), out[c]);
    }
    for (int c = 0; c < chunks; ++c) _mm512_storeu_ps(o + 16 * c, out[c]);
}

}  // namespace

void attendOneQuery(const float* q, const float* k, int ldk, const float* v, int ldv, int visible,
                    int dHead, float scale, float* scores, float* o) {
    attendF32(q, k, ldk, v, ldv, visible, dHead, scale, scores, o);
}

void attendOneQuery(const float* q, const uint16_t* k, int ldk, const uint16_t* v, int ldv,
                    int visible, int dHead, float scale, float* scores, float* o) {
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    if (avx512 && dHead % 16 == 0 && dHead <= 256)
        attendBf16Avx512(q, k, ldk, v, ldv, visible, dHead, scale, scores, o);
    else
        attendBf16(q, k, ldk, v, ldv, visible, dHead, scale, scores, o);
}

}  // namespace engine
