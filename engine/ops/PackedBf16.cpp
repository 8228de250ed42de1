// Packing into BA16a64b2a and the AVX-512 few-row product over it.
#include "PackedBf16.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Bfloat16.h"

namespace engine {

// Each iteration packs one block of 64 outputs, and blocks do not overlap, so they are packed in
// parallel; the memset zeroes the whole block first, which leaves outputs past `out` and inputs
// past `in` (up to paddedIn) at zero.
void packBf16(const float* weight, PackedBf16Shape s, uint16_t* packed) {
    const int outBlocks = s.outBlocks(), inBlocks = s.inBlocks();
#pragma omp parallel for schedule(dynamic, 1)
    for (int nb = 0; nb < outBlocks; ++nb) {
        uint16_t* block = packed + size_t(nb) * inBlocks * 1024;
        std::memset(block, 0, size_t(inBlocks) * 1024 * 2);
        const int nEnd = std::min(s.out, nb * 64 + 64);
        for (int n = nb * 64; n < nEnd; ++n) {
            const float* row = weight + size_t(n) * s.in;
            // Inside a 128-element pair line, output n's two inputs sit side by side; e.g. k = 19,
            // n = 70 lands in block 1 at 1 * 1024 + 1 * 128 + 12 + 1 = 1165, matching
            // PackedBf16Shape::index.
            const size_t column = size_t(n % 64) * 2;
            for (int k = 0; k < s.in; ++k)
                block[size_t(k / 16) * 1024 + size_t((k % 16) / 2) * 128 + column + size_t(k % 2)] =
                    toBf16Bits(row[k]);
        }
    }
}

namespace {

// One block of 64 outputs for `rows` input rows; xp holds the rows zero-padded to 16 inputs.
template <int Rows>
__attribute__((target("avx512f"))) inline void productBlock(const uint16_t* block, int inBlocks,
                                                            const float* xp, int ldxp, float* acc) {
    // Rows x 4 vectors of 16 lanes cover the block's 64 outputs for each row; with Rows = 4 that
    // is 16 accumulators.
    __m512 sum[Rows][4];
    for (int r = 0; r < Rows; ++r)
        for (int j = 0; j < 4; ++j) sum[r][j] = _mm512_setzero_ps();
    const __m512i highMask = _mm512_set1_epi32(int(0xffff0000u));
    for (int kb = 0; kb < inBlocks; ++kb) {
        const uint16_t* b = block + size_t(kb) * 1024;

        // A 16-input block is 8 pair lines; each line of 128 bf16 values is four 512-bit loads of
        // 16 outputs x 2 inputs.
        for (int p = 0; p < 8; ++p) {
            const int k = kb * 16 + 2 * p;
            __m512 xEven[Rows], xOdd[Rows];
            for (int r = 0; r < Rows; ++r) {
                // Each input value is broadcast to all lanes, because every lane of a load is a
                // different output using the same input.
                xEven[r] = _mm512_set1_ps(xp[size_t(r) * ldxp + k]);
                xOdd[r] = _mm512_set1_ps(xp[size_t(r) * ldxp + k + 1]);
            }
            for (int j = 0; j < 4; ++j) {
                const __m512i w = _mm512_loadu_si512(b + p * 128 + j * 32);
                // Lane = (input k, input k + 1) as bf16 halves: low half -> fp32 by a shift.
                const __m512 even = _mm512_castsi512_ps(_mm512_slli_epi32(w, 16));
                // The odd input is the high half of each 32-bit lane, already an fp32 bit pattern
                // once the low half is cleared, since bf16 is the top 16 bits of an fp32.
                const __m512 odd = _mm512_castsi512_ps(_mm512_and_si512(w, highMask));
                for (int r = 0; r < Rows; ++r) {
                    sum[r][j] = _mm512_fmadd_ps(even, xEven[r], sum[r][j]);
                    sum[r][j] = _mm512_fmadd_ps(odd, xOdd[r], sum[r][j]);
                }
            }
        }
    }
    // acc holds row r's 64 outputs at r * 64; the caller trims padded outputs and adds the bias.
    for (int r = 0; r < Rows; ++r)
        for (int j = 0; j < 4; ++j) _mm512_storeu_ps(acc + r * 64 + j * 16, sum[r][j]);
}

template <int Rows>
__attribute__((target("avx512f"))) void productRows(const uint16_t* packed, PackedBf16Shape s,
                                                    const float* bias, const float* xp, int ldxp,
                                                    float* y, int ldy) {
    const int outBlocks = s.outBlocks(), inBlocks = s.inBlocks();
    // Parallel only when the weights are large enough to pay for waking the other thread;
    // dynamic chunks so that a descheduled thread's share moves to the running one.
    [[maybe_unused]] const int chunk = std::max(1, outBlocks / 16);
#pragma omp parallel for schedule(dynamic, chunk) if (size_t(inBlocks) * outBlocks >= 256)
    for (int nb = 0; nb < outBlocks; ++nb) {
        alignas(64) float acc[Rows * 64];
        productBlock<Rows>(packed + size_t(nb) * inBlocks * 1024, inBlocks, xp, ldxp, acc);
        // The last block may be partial: with out = 100, block 1 starts at 64 and writes only 36
        // outputs.
        const int n0 = nb * 64, count = std::min(64, s.out - n0);
        for (int r = 0; r < Rows; ++r)
            for (int i = 0; i < count; ++i)
                y[size_t(r) * ldy + n0 + i] = acc[r * 64 + i] + (bias ? bias[n0 + i] : 0.f);
    }
}

// 16 vectors -> one: lane i = the sum of v[i]'s lanes.
__attribute__((target("avx512f"))) inline __m512 laneSums(const __m512 (&v)[16]) {
    __m512 pairs[8], quads[4];
    // unpacklo/unpackhi interleave v[2k] and v[2k+1] inside each 128-bit lane, so adding them
    // halves the number of vectors while keeping the sums separate.
    for (int k = 0; k < 8; ++k)  // per 128-bit lane: partial sums of (v[2k], v[2k+1], v[2k], v[2k+1])
        pairs[k] = _mm512_add_ps(_mm512_unpacklo_ps(v[2 * k], v[2 * k + 1]),
                                 _mm512_unpackhi_ps(v[2 * k], v[2 * k + 1]));
    for (int k = 0; k < 4; ++k)  // per 128-bit lane: partial sums of v[4k] .. v[4k + 3]
        quads[k] = _mm512_add_ps(_mm512_shuffle_ps(pairs[2 * k], pairs[2 * k + 1], 0x44),
                                 _mm512_shuffle_ps(pairs[2 * k], pairs[2 * k + 1], 0xEE));
    // The last levels work across 128-bit lanes with shuffle_f32x4, folding the four 128-bit lanes
    // so that each lane i ends up holding the total of v[i].
    const __m512 a = _mm512_add_ps(_mm512_shuffle_f32x4(quads[0], quads[1], 0x44),
                                   _mm512_shuffle_f32x4(quads[0], quads[1], 0xEE));
    const __m512 b = _mm512_add_ps(_mm512_shuffle_f32x4(quads[2], quads[3], 0x44),
                                   _mm512_shuffle_f32x4(quads[2], quads[3], 0xEE));
    return _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x88), _mm512_shuffle_f32x4(a, b, 0xDD));
}

}  // namespace

__attribute__((target("avx512f"))) void packedBf16Block(const uint16_t* block, int inBlocks,
                                                        const float* x, float* out64) {
    // A single row, so the row stride is never used and 0 is passed.
    productBlock<1>(block, inBlocks, x, 0, out64);
}

__attribute__((target("avx512f"))) void packedBf16BlockTransposed(const uint16_t* block, int inBlocks,
                                                                  const float* x64, float scale,
                                                                  float* out) {
    const __m512i highMask = _mm512_set1_epi32(int(0xffff0000u));
    __m512 x[4];
    // Scaling the 64 inputs once up front applies `scale` to every output k without a multiply per
    // result.
    for (int j = 0; j < 4; ++j) x[j] = _mm512_mul_ps(_mm512_loadu_ps(x64 + 16 * j), _mm512_set1_ps(scale));
    for (int kb = 0; kb < inBlocks; ++kb) {
        const uint16_t* b = block + size_t(kb) * 1024;
        // sum[2p + e]: lanes over outputs, for input kb * 16 + 2p + e.
        __m512 sum[16];
        // For pair p, `even` accumulates over the 64 outputs for input 2p and `odd` for input 2p +
        // 1; the 16 vectors are then reduced to one sum per input.
        for (int p = 0; p < 8; ++p) {
            __m512 even = _mm512_setzero_ps(), odd = _mm512_setzero_ps();
            for (int j = 0; j < 4; ++j) {
                const __m512i w = _mm512_loadu_si512(b + p * 128 + j * 32);
                even = _mm512_fmadd_ps(_mm512_castsi512_ps(_mm512_slli_epi32(w, 16)), x[j], even);
                odd = _mm512_fmadd_ps(_mm512_castsi512_ps(_mm512_and_si512(w, highMask)), x[j], odd);
            }
            sum[2 * p] = even;
            sum[2 * p + 1] = odd;
        }
        // Each 16-input block yields 16 results, written for every input up to inBlocks * 16,
        // including the padded ones.
        _mm512_storeu_ps(out + size_t(kb) * 16, laneSums(sum));
    }
}

void packedBf16Product(const uint16_t* packed, PackedBf16Shape s, const float* bias, const float* x,
                       int ldx, int rows, float* y, int ldy) {
    // The padded inputs must be zero: padded weights are zero, but 0 * garbage may be NaN.
    const int ldxp = s.inBlocks() * 16;
    // The thread-local buffer is reused across calls; assign refills it with zeros each time, so
    // the padding never holds an earlier call's data.
    thread_local std::vector<float> padded;
    padded.assign(size_t(rows) * ldxp, 0.f);
    for (int r = 0; r < rows; ++r) std::copy(x + size_t(r) * ldx, x + size_t(r) * ldx + s.in, padded.begin() + long(r) * ldxp);
    // Rows 1 to 4 map to compiled kernels; more rows are split into chunks of at most 4 by
    // recursion, e.g. 6 rows become 4 and then 2, each chunk padding its own rows again. Zero rows
    // fall into the default and do nothing.
    switch (rows) {
        case 1: return productRows<1>(packed, s, bias, padded.data(), ldxp, y, ldy);
        case 2: return productRows<2>(packed, s, bias, padded.data(), ldxp, y, ldy);
        case 3: return productRows<3>(packed, s, bias, padded.data(), ldxp, y, ldy);
        case 4: return productRows<4>(packed, s, bias, padded.data(), ldxp, y, ldy);
        default:
            for (int r0 = 0; r0 < rows; r0 += 4)
                packedBf16Product(packed, s, bias, x + size_t(r0) * ldx, ldx, std::min(4, rows - r0),
                                  y + size_t(r0) * ldy, ldy);
    }
}

namespace reference {

// Reads each weight through s.index and accumulates in double, so it checks both the packing and
// the fast kernel.
void packedBf16Product(const uint16_t* packed, PackedBf16Shape s, const float* bias, const float* x,
                       int ldx, int rows, float* y, int ldy) {
    for (int r = 0; r < rows; ++r)
        for (int n = 0; n < s.out; ++n) {
            double acc = bias ? bias[n] : 0.0;
            for (int k = 0; k < s.in; ++k)
                acc += double(fromBf16Bits(packed[s.index(k, n)])) * x[size_t(r) * ldx + k];
            y[size_t(r) * ldy + n] = float(acc);
        }
}

void packedBf16Block(const uint16_t* block, int inBlocks, const float* x, float* out64) {
    // The shape covers exactly inBlocks * 16 inputs and 64 outputs, so paddedIn equals in and
    // index addresses this one block.
    const PackedBf16Shape s(inBlocks * 16, 64);
    for (int n = 0; n < 64; ++n) {
        double acc = 0;
        for (int k = 0; k < s.in; ++k) acc += double(fromBf16Bits(block[s.index(k, n)])) * x[k];
        out64[n] = float(acc);
    }
}

void packedBf16BlockTransposed(const uint16_t* block, int inBlocks, const float* x64, float scale,
                               float* out) {
    const PackedBf16Shape s(inBlocks * 16, 64);
    for (int k = 0; k < s.in; ++k) {
        double acc = 0;
        for (int n = 0; n < 64; ++n) acc += double(fromBf16Bits(block[s.index(k, n)])) * x64[n];
        out[k] = float(acc * scale);
    }
}

}  // namespace reference

}  // namespace engine
