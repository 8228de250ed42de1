// e^x by Cody-Waite reduction, a degree-7 polynomial and vscalefps; erfc by the Chebyshev
// form t exp(-z^2 + P(t)); bf16 rounding to nearest even in integer lanes.
#include "VectorMathAvx512.h"

#include <immintrin.h>

#include <algorithm>
#include <limits>

#include "../cpu/CpuLevel.h"

#define LUMVO_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))

namespace engine::vecmath::avx512 {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

LUMVO_AVX512 inline __mmask16 tailMask(int remaining) {
    return remaining >= 16 ? __mmask16(0xffff) : __mmask16((1u << remaining) - 1u);
}

// e^x, exactly 0 below ln(FLT_MIN) and for -inf, x clamped at 88 above.
LUMVO_AVX512 inline __m512 exp512(__m512 x) {
    const __m512 low = _mm512_set1_ps(-87.33654f);
    const __mmask16 under = _mm512_cmp_ps_mask(x, low, _CMP_LT_OQ);
    x = _mm512_min_ps(_mm512_max_ps(x, low), _mm512_set1_ps(88.0f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    const __m512 er = _mm512_add_ps(_mm512_fmadd_ps(_mm512_mul_ps(p, r), r, r), _mm512_set1_ps(1.0f));
    return _mm512_maskz_mov_ps(__mmask16(~under), _mm512_scalef_ps(er, n));
}

// 2^t for the bf16 softmax: t clamped at -126 (results there are far below what bf16 keeps
// next to the row's maximum), a degree-5 polynomial on the fraction (relative error < 3e-6,
// far under bf16's 2^-9 rounding).
LUMVO_AVX512 inline __m512 exp2Coarse(__m512 t) {
    t = _mm512_max_ps(t, _mm512_set1_ps(-126.0f));
    const __m512 n = _mm512_roundscale_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512 f = _mm512_sub_ps(t, n);
    __m512 p = _mm512_set1_ps(1.3333558e-3f);
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(9.6181291e-3f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(5.5504109e-2f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(2.4022651e-1f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(6.9314718e-1f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
    return _mm512_scalef_ps(p, n);
}

// fp32 bits -> bf16 bits in the low half of each lane, round to nearest even (no NaN care).
LUMVO_AVX512 inline __m512i roundedBf16(__m512i u) {
    const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
    return _mm512_srli_epi32(_mm512_add_epi32(u, _mm512_add_epi32(lsb, _mm512_set1_epi32(0x7fff))), 16);
}

// fp32 -> bf16, for finite values (probabilities).
LUMVO_AVX512 inline __m256i bf16Of(__m512 v) {
    return _mm512_cvtepi32_epi16(roundedBf16(_mm512_castps_si512(v)));
}

// Max of x[0..n), -inf when every value is.
LUMVO_AVX512 inline float rowMax(const float* x, int n) {
    __m512 m = _mm512_set1_ps(kNegInf);
    for (int i = 0; i < n; i += 16)
        m = _mm512_max_ps(m, _mm512_mask_loadu_ps(_mm512_set1_ps(kNegInf), tailMask(n - i), x + i));
    return _mm512_reduce_max_ps(m);
}

// e^(x - max), accurate.
struct NaturalExp {
    __m512 shift;
    LUMVO_AVX512 __m512 operator()(__m512 x) const { return exp512(_mm512_sub_ps(x, shift)); }
};

// 2^(x log2e - max log2e), to well beyond bf16's precision.
struct CoarseExp {
    __m512 log2e, offset;
    LUMVO_AVX512 __m512 operator()(__m512 x) const {
        return exp2Coarse(_mm512_fmadd_ps(x, log2e, offset));
    }
};

LUMVO_AVX512 inline CoarseExp coarseExp(float mx) {
    return {_mm512_set1_ps(1.44269504f), _mm512_set1_ps(-mx * 1.44269504f)};
}

// x[0..n) <- exp(x[i]); returns the sum. Two vectors per step, a masked tail.
template <class Exp>
LUMVO_AVX512 inline float expInPlace(float* x, int n, const Exp& exp) {
    __m512 sum0 = _mm512_setzero_ps(), sum1 = _mm512_setzero_ps();
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512 a = exp(_mm512_loadu_ps(x + i));
        const __m512 b = exp(_mm512_loadu_ps(x + i + 16));
        _mm512_storeu_ps(x + i, a);
        _mm512_storeu_ps(x + i + 16, b);
        sum0 = _mm512_add_ps(sum0, a);
        sum1 = _mm512_add_ps(sum1, b);
    }
    for (; i < n; i += 16) {
        const __mmask16 k = tailMask(n - i);
        const __m512 a = _mm512_maskz_mov_ps(k, exp(_mm512_maskz_loadu_ps(k, x + i)));
        _mm512_mask_storeu_ps(x + i, k, a);
        sum0 = _mm512_add_ps(sum0, a);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(sum0, sum1));
}

// y[from..visible) <- bf16 of the coarse exponentials of x there, 16 at a time; adds them to sum.
LUMVO_AVX512 inline __m512 expToBf16Masked(const float* x, int from, int visible, const CoarseExp& exp,
                                           uint16_t* y, __m512 sum) {
    for (int i = from; i < visible; i += 16) {
        const __mmask16 k = tailMask(visible - i);
        const __m512 a = _mm512_maskz_mov_ps(k, exp(_mm512_maskz_loadu_ps(k, x + i)));
        _mm256_mask_storeu_epi16(y + i, k, bf16Of(a));
        sum = _mm512_add_ps(sum, a);
    }
    return sum;
}

// y[from..visible) <- bf16 of x * scale there, 16 at a time.
LUMVO_AVX512 inline void scaleToBf16Masked(const float* x, int from, int visible, __m512 scale, uint16_t* y) {
    for (int i = from; i < visible; i += 16) {
        const __mmask16 k = tailMask(visible - i);
        _mm256_mask_storeu_epi16(y + i, k, bf16Of(_mm512_mul_ps(_mm512_maskz_loadu_ps(k, x + i), scale)));
    }
}

// The same with vcvtne2ps2bf16 for whole pairs of vectors: it rounds to nearest even as
// bf16Of does, 32 values per instruction.
#define LUMVO_AVX512_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16")))

LUMVO_AVX512_BF16 float expToBf16Native(const float* x, int visible, const CoarseExp& exp, uint16_t* y) {
    __m512 sum0 = _mm512_setzero_ps(), sum1 = _mm512_setzero_ps();
    int i = 0;
    for (; i + 32 <= visible; i += 32) {
        const __m512 a = exp(_mm512_loadu_ps(x + i));
        const __m512 b = exp(_mm512_loadu_ps(x + i + 16));
        _mm512_storeu_si512(y + i, __m512i(_mm512_cvtne2ps_pbh(b, a)));
        sum0 = _mm512_add_ps(sum0, a);
        sum1 = _mm512_add_ps(sum1, b);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(expToBf16Masked(x, i, visible, exp, y, sum0), sum1));
}

LUMVO_AVX512_BF16 void scaleToBf16Native(const float* x, int visible, __m512 scale, uint16_t* y) {
    int i = 0;
    for (; i + 32 <= visible; i += 32) {
        const __m512 a = _mm512_mul_ps(_mm512_loadu_ps(x + i), scale);
        const __m512 b = _mm512_mul_ps(_mm512_loadu_ps(x + i + 16), scale);
        _mm512_storeu_si512(y + i, __m512i(_mm512_cvtne2ps_pbh(b, a)));
    }
    scaleToBf16Masked(x, i, visible, scale, y);
}

bool hasNativeBf16() {
    return cpuLevel() >= CpuLevel::Avx512Bf16;
}

}  // namespace

LUMVO_AVX512 float expShifted(float* x, size_t n, float shift) {
    return expInPlace(x, int(n), NaturalExp{_mm512_set1_ps(shift)});
}

LUMVO_AVX512 bool softmaxRow(float* x, int visible, int n) {
    const float mx = rowMax(x, visible);
    if (mx == kNegInf) return false;
    const __m512 scale = _mm512_set1_ps(1.0f / expInPlace(x, visible, NaturalExp{_mm512_set1_ps(mx)}));
    for (int i = 0; i < visible; i += 16) {
        const __mmask16 k = tailMask(visible - i);
        _mm512_mask_storeu_ps(x + i, k, _mm512_mul_ps(_mm512_maskz_loadu_ps(k, x + i), scale));
    }
    for (int i = visible; i < n; ++i) x[i] = 0.0f;
    return true;
}

LUMVO_AVX512 bool softmaxRowToBf16(float* x, int visible, int n, uint16_t* y) {
    const float mx = rowMax(x, visible);
    if (mx == kNegInf) return false;
    const __m512 scale = _mm512_set1_ps(1.0f / expInPlace(x, visible, coarseExp(mx)));
    if (hasNativeBf16()) scaleToBf16Native(x, visible, scale, y);
    else scaleToBf16Masked(x, 0, visible, scale, y);
    for (int i = visible; i < n; ++i) y[i] = 0;
    return true;
}

LUMVO_AVX512 float expRowToBf16(const float* x, int visible, int n, uint16_t* y) {
    const float mx = rowMax(x, visible);
    if (mx == kNegInf) return 0.0f;
    const CoarseExp exp = coarseExp(mx);
    const float sum = hasNativeBf16() ? expToBf16Native(x, visible, exp, y)
                                      : _mm512_reduce_add_ps(expToBf16Masked(x, 0, visible, exp, y, _mm512_setzero_ps()));
    for (int i = visible; i < n; ++i) y[i] = 0;
    return sum;
}

// Integer rounding rather than vcvtneps2bf16, which flushes subnormals to zero; NaN keeps
// its sign and high payload with the quiet bit set.
LUMVO_AVX512 void toBf16(const float* x, size_t n, uint16_t* y) {
    const __m512i absMask = _mm512_set1_epi32(0x7fffffff), infBits = _mm512_set1_epi32(0x7f800000);
    for (size_t i = 0; i < n; i += 16) {
        const __mmask16 k = tailMask(int(std::min<size_t>(16, n - i)));
        const __m512i u = _mm512_castps_si512(_mm512_maskz_loadu_ps(k, x + i));
        const __mmask16 nan = _mm512_cmpgt_epi32_mask(_mm512_and_si512(u, absMask), infBits);
        const __m512i r = _mm512_mask_mov_epi32(roundedBf16(u), nan,
                                                _mm512_or_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(0x40)));
        _mm256_mask_storeu_epi16(y + i, k, _mm512_cvtepi32_epi16(r));
    }
}

// GELU(x) = x Phi(x): Phi = 1 - q for x >= 0, q otherwise, q = erfc(|x| / sqrt 2) / 2.
LUMVO_AVX512 void gelu(float* x, size_t n) {
    const __m512 one = _mm512_set1_ps(1.0f), half = _mm512_set1_ps(0.5f);
    for (size_t i = 0; i < n; i += 16) {
        const __mmask16 k = tailMask(int(std::min<size_t>(16, n - i)));
        const __m512 v = _mm512_maskz_loadu_ps(k, x + i);
        const __m512 z = _mm512_mul_ps(_mm512_abs_ps(v), _mm512_set1_ps(0.70710678f));
        // 1 / d by the 14-bit reciprocal and one Newton step (a division costs several times more).
        const __m512 d = _mm512_fmadd_ps(half, z, one);
        const __m512 r = _mm512_rcp14_ps(d);
        const __m512 t = _mm512_mul_ps(r, _mm512_fnmadd_ps(d, r, _mm512_set1_ps(2.0f)));
        __m512 p = _mm512_set1_ps(0.17087277f);
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.82215223f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.48851587f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-1.13520398f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.27886807f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.18628806f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.09678418f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.37409196f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.00002368f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-1.26551223f));
        const __m512 q = _mm512_mul_ps(_mm512_mul_ps(half, t), exp512(_mm512_fnmadd_ps(z, z, p)));
        const __m512 xq = _mm512_mul_ps(v, q);
        const __mmask16 positive = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_GE_OQ);
        _mm512_mask_storeu_ps(x + i, k, _mm512_mask_blend_ps(positive, xq, _mm512_sub_ps(v, xq)));
    }
}

}  // namespace engine::vecmath::avx512
