// Scores for every head row by row, a max and exponentials per head, then the weighted values
// row by row; each thread takes a contiguous range of rows and its partial sums are added.
#include "QueryAttention.h"

#include <immintrin.h>
#include "Threads.h"

#include <algorithm>
#include <limits>

#include "../cpu/PerLevel.h"
#include "Bfloat16.h"
#include "VectorMath.h"

namespace engine {

namespace {

// The two overloads let the templated loops read fp32 rows and bf16 rows alike; the bf16 one
// widens each element to float.
inline float loadValue(const float* p, size_t i) { return p[i]; }
inline float loadValue(const uint16_t* p, size_t i) { return fromBf16Bits(p[i]); }

// scores[h * ld + j] = q_h . row_h * scale for every head of one row.
template <class T>
__attribute__((always_inline)) inline void rowScoresPortable(const float* q, const T* row, int heads, int dHead,
                                                             float scale, float* scores, size_t ld) {
    for (int h = 0; h < heads; ++h) {
        const float* qh = q + size_t(h) * dHead;
        const T* kh = row + size_t(h) * dHead;
        float acc = 0.f;
#pragma omp simd reduction(+ : acc)
        for (int d = 0; d < dHead; ++d) acc += qh[d] * loadValue(kh, size_t(d));
        scores[size_t(h) * ld] = acc * scale;
    }
}

// o_h += p_h * row_h for every head of one row.
template <class T>
__attribute__((always_inline)) inline void rowValuesPortable(const float* p, size_t ld, const T* row, int heads,
                                                             int dHead, float* o) {
    for (int h = 0; h < heads; ++h) {
        // The caller passes scores + j, so p[h * ld] is row j's weight for head h.
        const float w = p[size_t(h) * ld];
        float* oh = o + size_t(h) * dHead;
        const T* vh = row + size_t(h) * dHead;
#pragma omp simd
        for (int d = 0; d < dHead; ++d) oh[d] += w * loadValue(vh, size_t(d));
    }
}

// Compiled per instruction set of the CPU levels, one function per element type.
LUMVO_PER_LEVEL(void, scoresPortable,
                (const float* q, const float* k, int ldk, int j0, int j1, int heads, int dHead,
                 float scale, float* scores, size_t ld),
                (q, k, ldk, j0, j1, heads, dHead, scale, scores, ld)) {
    // Passing scores + j puts row j in column j of each head's line of ld scores.
    for (int j = j0; j < j1; ++j) rowScoresPortable(q, k + size_t(j) * ldk, heads, dHead, scale, scores + j, ld);
}
LUMVO_PER_LEVEL(void, scoresPortable,
                (const float* q, const uint16_t* k, int ldk, int j0, int j1, int heads, int dHead,
                 float scale, float* scores, size_t ld),
                (q, k, ldk, j0, j1, heads, dHead, scale, scores, ld)) {
    for (int j = j0; j < j1; ++j) rowScoresPortable(q, k + size_t(j) * ldk, heads, dHead, scale, scores + j, ld);
}
LUMVO_PER_LEVEL(void, valuesPortable,
                (const float* scores, size_t ld, const float* v, int ldv, int j0, int j1, int heads,
                 int dHead, float* o),
                (scores, ld, v, ldv, j0, j1, heads, dHead, o)) {
    for (int j = j0; j < j1; ++j) rowValuesPortable(scores + j, ld, v + size_t(j) * ldv, heads, dHead, o);
}
LUMVO_PER_LEVEL(void, valuesPortable,
                (const float* scores, size_t ld, const uint16_t* v, int ldv, int j0, int j1,
                 int heads, int dHead, float* o),
                (scores, ld, v, ldv, j0, j1, heads, dHead, o)) {
    for (int j = j0; j < j1; ++j) rowValuesPortable(scores + j, ld, v + size_t(j) * ldv, heads, dHead, o);
}

// The target attribute lets these functions use AVX-512 instructions without the whole file
// needing them. They may run only after bf16Kernels has checked the CPU level.
#define LUMVO_AVX512 __attribute__((target("avx512f")))

LUMVO_AVX512 inline __m512 load16(const uint16_t* p) {
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // A bf16 value is the upper half of an fp32 bit pattern. Zero-extending it to 32 bits and
    // shifting left by 16 gives the exact float.
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}

// q_h . k_h of one head as a vector of 16 partial sums.
LUMVO_AVX512 inline __m512 headProducts(const float* qh, const uint16_t* kh, int chunks) {
    // Two accumulators take alternate chunks, so back-to-back fused multiply-adds do not wait on
    // each other. For chunks = 4, acc0 takes chunks 0 and 2 and acc1 takes 1 and 3. Chunk 0 is
    // read unconditionally, so dHead must be at least 16.
    __m512 acc0 = _mm512_mul_ps(_mm512_loadu_ps(qh), load16(kh));
    __m512 acc1 = _mm512_setzero_ps();
    for (int c = 1; c < chunks; c += 2) {
        acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(qh + 16 * c), load16(kh + 16 * c), acc1);
        if (c + 1 < chunks) acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(qh + 16 * (c + 1)), load16(kh + 16 * (c + 1)), acc0);
    }
    return _mm512_add_ps(acc0, acc1);
}

LUMVO_AVX512 inline __m256 halves(__m512 v) {
    // Adds the upper 8 lanes onto the lower 8, which halves what the horizontal adds then have to
    // combine.
    return _mm256_add_ps(_mm512_castps512_ps256(v), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
}

// bf16 rows, dHead a multiple of 16 up to 256. Four heads' sums are reduced together: one
// horizontal reduction per head would cost more than the products.
LUMVO_AVX512 void scoresBf16(const float* q, const uint16_t* k, int ldk, int j0, int j1, int heads, int dHead,
                             float scale, float* scores, size_t ld) {
    const int chunks = dHead / 16;
    for (int j = j0; j < j1; ++j) {
        const uint16_t* row = k + size_t(j) * ldk;
        int h = 0;
        for (; h + 4 <= heads; h += 4) {
            const __m256 a = halves(headProducts(q + size_t(h) * dHead, row + size_t(h) * dHead, chunks));
            const __m256 b = halves(headProducts(q + size_t(h + 1) * dHead, row + size_t(h + 1) * dHead, chunks));
            const __m256 c = halves(headProducts(q + size_t(h + 2) * dHead, row + size_t(h + 2) * dHead, chunks));
            const __m256 d = halves(headProducts(q + size_t(h + 3) * dHead, row + size_t(h + 3) * dHead, chunks));
            // Two levels of pairwise adds leave the partial sums of heads a, b, c, d in order
            // within each 128-bit lane. Adding the two lanes gives the four full dot products.
            const __m256 abcd = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
            const __m128 sums = _mm_mul_ps(_mm_add_ps(_mm256_castps256_ps128(abcd), _mm256_extractf128_ps(abcd, 1)),
                                           _mm_set1_ps(scale));
            alignas(16) float out[4];
            _mm_store_ps(out, sums);
            // Scores are stored head-major: head h + i of row j goes to column j of that head's
            // line.
            for (int i = 0; i < 4; ++i) scores[size_t(h + i) * ld + j] = out[i];
        }
        // Leftover heads are reduced one at a time; with 6 heads, 4 go through the block above and
        // 2 come here.
        for (; h < heads; ++h)
            scores[size_t(h) * ld + j] =
                _mm512_reduce_add_ps(headProducts(q + size_t(h) * dHead, row + size_t(h) * dHead, chunks)) * scale;
    }
}

LUMVO_AVX512 void valuesBf16(const float* scores, size_t ld, const uint16_t* v, int ldv, int j0, int j1,
                             int heads, int dHead, float* o) {
    const int chunks = dHead / 16;
    for (int j = j0; j < j1; ++j) {
        const uint16_t* row = v + size_t(j) * ldv;
        for (int h = 0; h < heads; ++h) {
            // The weight is broadcast and added into o in place, so o must start at zero; attend
            // clears its partial sums before the value pass.
            const __m512 w = _mm512_set1_ps(scores[size_t(h) * ld + j]);
            float* oh = o + size_t(h) * dHead;
            const uint16_t* vh = row + size_t(h) * dHead;
            for (int c = 0; c < chunks; ++c)
                _mm512_storeu_ps(oh + 16 * c, _mm512_fmadd_ps(w, load16(vh + 16 * c), _mm512_loadu_ps(oh + 16 * c)));
        }
    }
}

// fp32 rows always take the per-level portable loops.
void scores(const float* q, const float* k, int ldk, int j0, int j1, int heads, int dHead, float scale,
            float* s, size_t ld) {
    scoresPortable(q, k, ldk, j0, j1, heads, dHead, scale, s, ld);
}
void values(const float* s, size_t ld, const float* v, int ldv, int j0, int j1, int heads, int dHead, float* o) {
    valuesPortable(s, ld, v, ldv, j0, j1, heads, dHead, o);
}

// The AVX-512 forms over bf16 rows: the avx512 level and above, dHead a multiple of 16 up to 256.
bool bf16Kernels(int dHead) {
    // The kernels step 16 elements per vector with no tail loop, so dHead must be a multiple of
    // 16. Other widths and lower CPU levels fall back to the portable loops.
    return cpuLevel() >= CpuLevel::Avx512 && dHead % 16 == 0 && dHead <= 256;
}

void scores(const float* q, const uint16_t* k, int ldk, int j0, int j1, int heads, int dHead, float scale,
            float* s, size_t ld) {
    if (bf16Kernels(dHead))
        scoresBf16(q, k, ldk, j0, j1, heads, dHead, scale, s, ld);
    else scoresPortable(q, k, ldk, j0, j1, heads, dHead, scale, s, ld);
}
void values(const float* s, size_t ld, const uint16_t* v, int ldv, int j0, int j1, int heads, int dHead,
            float* o) {
    if (bf16Kernels(dHead))
        valuesBf16(s, ld, v, ldv, j0, j1, heads, dHead, o);
    else valuesPortable(s, ld, v, ldv, j0, j1, heads, dHead, o);
}

}  // namespace

template <class T>
void QueryAttention::attend(const float* q, int ldq, int queries, const T* k, int ldk, const T* v, int ldv,
                            const int* visible, int heads, int dHead, float scale, float* o, int ldo) {
    const size_t width = size_t(heads) * dHead;
    // Scores are computed for every row up to the largest visible count. queries must be at least
    // 1, because the maximum of the range is dereferenced.
    const int rows = *std::max_element(visible, visible + queries);
    // Both threads only when the rows are large enough to pay for waking the other one.
    const int threads = size_t(rows) * width >= (1u << 18) ? std::max(1, maxThreads()) : 1;
    // Scores are laid out (queries, heads, rows) with ld = rows, so head h of query i starts at i
    // * perQuery + h * ld.
    const size_t ld = size_t(rows), perQuery = size_t(heads) * ld;
    if (scores_.size() < size_t(queries) * perQuery) scores_.resize(size_t(queries) * perQuery);
    // With 8 heads of 64 the stride is 512 + 16 = 528 floats: 512 value sums, then 8 maxima, then
    // 8 exponential sums.
    const size_t stride = width + 2 * size_t(heads);  // per thread and query: sums, maxima, exp sums
    // Both buffers only grow, so later calls with the same or smaller shapes reuse them without
    // allocating.
    if (partial_.size() < size_t(threads) * queries * stride) partial_.resize(size_t(threads) * queries * stride);
    float* s = scores_.data();
    float* partial = partial_.data();
    // Rows per step: every query uses them while they are in the first-level cache.
    constexpr int kStep = 8;
#pragma omp parallel num_threads(threads)
    {
        const int t = threadNumber(), n = threadCount();
        // Each thread takes a contiguous share of the rows; for example, 10 rows over 2 threads
        // gives 0..5 and 5..10. Every later phase uses the same range, so a thread only touches
        // its own columns of the scores.
        const int j0 = int(size_t(rows) * t / n), j1 = int(size_t(rows) * (t + 1) / n);
        auto mine = [&](int thread, int i) { return partial + (size_t(thread) * queries + size_t(i)) * stride; };
        // Rows go kStep at a time with every query inside the step, so the few rows just loaded
        // serve all queries before the next ones are read.
        for (int j = j0; j < j1; j += kStep)
            for (int i = 0; i < queries; ++i)
                scores(q + size_t(i) * ldq, k, ldk, j, std::min(j1, j + kStep), heads, dHead, scale,
                       s + size_t(i) * perQuery, ld);
        for (int i = 0; i < queries; ++i) {
            const float* si = s + size_t(i) * perQuery;
            // Keys at or past visible[i] are left out of the maximum. A thread whose range lies
            // wholly past visible[i] records negative infinity.
            const int end = std::min(j1, visible[i]);
            float* maxima = mine(t, i) + width;
            for (int h = 0; h < heads; ++h) {
                float m = -std::numeric_limits<float>::infinity();
                for (int j = j0; j < end; ++j) m = std::max(m, si[size_t(h) * ld + j]);
                maxima[h] = m;
            }
        }
#pragma omp barrier
        // After the barrier every thread's maxima are in place. Each thread then takes the same
        // global maximum per head, so all exponentials share one shift and their partial sums can
        // be added.
        for (int i = 0; i < queries; ++i) {
            float* si = s + size_t(i) * perQuery;
            const int end = std::min(j1, visible[i]);
            float* sums = mine(t, i);
            float* expSums = sums + width + heads;
            for (int h = 0; h < heads; ++h) {
                float m = -std::numeric_limits<float>::infinity();
                for (int other = 0; other < n; ++other) m = std::max(m, mine(other, i)[width + size_t(h)]);
                float* sh = si + size_t(h) * ld;
                // A thread with no visible rows contributes 0 to the denominator. Otherwise the
                // return is this thread's sum for head h, and the value pass then reads the
                // entries of sh as its weights.
                expSums[h] = end > j0 ? vecmath::expShifted(sh + j0, size_t(end - j0), m) : 0.0f;
                // Keys this query does not see weigh nothing in the value pass.
                std::fill(sh + std::max(j0, end), sh + j1, 0.0f);
            }
            // values adds into these sums, so they are cleared here, once this query's maxima are
            // no longer needed in the same slot.
            std::fill(sums, sums + width, 0.0f);
        }
        for (int j = j0; j < j1; j += kStep)
            for (int i = 0; i < queries; ++i)
                values(s + size_t(i) * perQuery, ld, v, ldv, j, std::min(j1, j + kStep), heads, dHead, mine(t, i));
#pragma omp barrier
#pragma omp for schedule(static)
        // The barrier guarantees that every thread's partials are complete. Each (query, head)
        // pair is then reduced by one thread: the exponential sums and value sums of all threads
        // are added, and the value sum is divided by the total.
        for (int ih = 0; ih < queries * heads; ++ih) {
            const int i = ih / heads, h = ih % heads;
            float total = 0.0f;
            for (int other = 0; other < n; ++other) total += mine(other, i)[width + size_t(heads) + size_t(h)];
            const float inv = 1.0f / total;
            float* oh = o + size_t(i) * ldo + size_t(h) * dHead;
            for (int d = 0; d < dHead; ++d) {
                float acc = 0.0f;
                for (int other = 0; other < n; ++other) acc += mine(other, i)[size_t(h) * dHead + size_t(d)];
                oh[d] = acc * inv;
            }
        }
    }
}

void QueryAttention::run(const float* q, int ldq, int queries, const float* k, int ldk, const float* v, int ldv,
                         const int* visible, int heads, int dHead, float scale, float* o, int ldo) {
    attend(q, ldq, queries, k, ldk, v, ldv, visible, heads, dHead, scale, o, ldo);
}

void QueryAttention::run(const float* q, int ldq, int queries, const uint16_t* k, int ldk, const uint16_t* v,
                         int ldv, const int* visible, int heads, int dHead, float scale, float* o, int ldo) {
    attend(q, ldq, queries, k, ldk, v, ldv, visible, heads, dHead, scale, o, ldo);
}

}  // namespace engine
