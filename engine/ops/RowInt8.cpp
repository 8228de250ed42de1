// Per-output weight codes packed once for oneDNN, per-row input codes at run time, and the
// int32 sums scaled back.
#include "RowInt8.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "../cpu/CpuLevel.h"
#include "../cpu/PerLevel.h"

#include <immintrin.h>

namespace engine {

using dnnl::memory;
using Tag = memory::format_tag;
using Dt = memory::data_type;

namespace {

// Codes of a row: x ~= step * q, |q| <= limit, stored as bytes q + limit + 1; returns the step
// (1 for an all-zero row). The reference and the fast path share it, so both see the same codes.
LUMVO_PER_LEVEL(float, quantizeRow, (const float* x, int n, int limit, uint8_t* out),
                (x, n, limit, out)) {
    // The step maps the largest magnitude exactly to limit. Example: x = [0.5, -2, 1] with limit
    // 63 gives step 2/63 and codes 16, -63, 32 (31.5 rounds to even in the default mode), stored
    // as bytes 80, 1, 96. Bytes therefore span 1 .. 2 * limit + 1, which still fits uint8 for
    // limit 127.
    float largest = 0.f;
    for (int k = 0; k < n; ++k) largest = std::max(largest, std::fabs(x[k]));
    // An all-zero row keeps step 1 so the inverse stays finite; its codes all become limit + 1,
    // which is zero once the offset is removed.
    const float step = largest > 0.f ? largest / float(limit) : 1.f;
    const float inverse = 1.f / step;
    for (int k = 0; k < n; ++k) out[k] = uint8_t(int(std::nearbyint(x[k] * inverse)) + limit + 1);
    return step;
}

// A few rows' codes at 16 bits: x ~= step * p, |p| <= kRowInt8WideLimit; returns the step.
LUMVO_PER_LEVEL(float, quantizeRowWide, (const float* x, int n, int16_t* out), (x, n, out)) {
    // Same scheme as quantizeRow but signed and without an offset: the largest magnitude maps to
    // kRowInt8WideLimit, so inputs keep 15 bits of magnitude rather than 6 or 7.
    float largest = 0.f;
    for (int k = 0; k < n; ++k) largest = std::max(largest, std::fabs(x[k]));
    const float step = largest > 0.f ? largest / float(kRowInt8WideLimit) : 1.f;
    const float inverse = 1.f / step;
    for (int k = 0; k < n; ++k) out[k] = int16_t(std::nearbyint(x[k] * inverse));
    return step;
}

// y = (sum - compensation) * rowScale * scale + bias.
LUMVO_PER_LEVEL(void, scaleRow,
                (const int32_t* sums, const int32_t* compensation, const float* scales,
                 const float* bias, float rowScale, int n, float* y),
                (sums, compensation, scales, bias, rowScale, n, y)) {
    // compensation[o] is (limit + 1) times the sum of output o's codes, so subtracting it removes
    // the offset quantizeRow added to every input byte and leaves the signed dot product; e.g.
    // codes [2, -1] with limit 63 give compensation 64.
    for (int o = 0; o < n; ++o)
        y[o] = float(sums[o] - compensation[o]) * (rowScale * scales[o]) + (bias ? bias[o] : 0.f);
}

LUMVO_PER_LEVEL(void, scaleWideRow,
                (const float* sums, const float* scales, const float* bias, float rowScale, int n,
                 float* y),
                (sums, scales, bias, rowScale, n, y)) {
    // Wide sums come from signed 16-bit inputs with no offset, so nothing is subtracted before
    // scaling.
    for (int o = 0; o < n; ++o) y[o] = sums[o] * (rowScale * scales[o]) + (bias ? bias[o] : 0.f);
}

// Sums of a few rows of 16-bit inputs against outputs o0 .. o1 - 1 straight from the plain
// codes, widened to 16 bits (vpmovsxbw) and multiplied in pairs into int32 (vpmaddwd); every
// kChunk inputs the int32 lanes (at most kChunk / 8 products of 32767 * 127 each: they cannot
// overflow) are added into fp32. Memory-bound: each code is read once for all rows.
constexpr int kChunk = 2048;

// Scalar int32 sum over the inputs the vector loop leaves: fewer than 16 for AVX2, fewer than 32
// for AVX-512.
inline float fewRowsTail(const int8_t* w, const int16_t* x, int k0, int k1) {
    int32_t sum = 0;
    for (int k = k0; k < k1; ++k) sum += int(x[k]) * w[k];
    return float(sum);
}

LUMVO_TARGET_AVX2 void fewRowsSumsAvx2(const int8_t* codes, int in, const int16_t* x, int rows,
                                       int out, int o0, int o1, float* sums) {
    // Only whole groups of 16 inputs go through the vector loop; e.g. in = 1000 gives whole = 992,
    // and inputs 992 .. 999 go to fewRowsTail.
    const int whole = in / 16 * 16;
    for (int o = o0; o < o1; ++o) {
        const int8_t* w = codes + size_t(o) * in;
        // One fp32 accumulator per row of the group, sized for kRowInt8FewRows, so rows must not
        // exceed it.
        __m256 total[kRowInt8FewRows];
        for (int r = 0; r < rows; ++r) total[r] = _mm256_setzero_ps();
        for (int c = 0; c < whole; c += kChunk) {
            // Per chunk each int32 lane takes 2 products per 16 inputs: 2048 / 16 * 2 = 256
            // products of at most 32767 * 127, about 1.07e9, below 2^31.
            const int end = std::min(whole, c + kChunk);
            __m256i acc[kRowInt8FewRows];
            for (int r = 0; r < rows; ++r) acc[r] = _mm256_setzero_si256();
            for (int k = c; k < end; k += 16) {
                // One load of 16 codes, widened once, serves every row of the group.
                const __m256i wv =
                    _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k)));
                for (int r = 0; r < rows; ++r) {
                    const __m256i xv = _mm256_loadu_si256(
                        reinterpret_cast<const __m256i*>(x + size_t(r) * in + k));
                    // vpmaddwd multiplies 16 int16 pairs and adds neighbouring products into 8
                    // int32 lanes.
                    acc[r] = _mm256_add_epi32(acc[r], _mm256_madd_epi16(xv, wv));
                }
            }
            for (int r = 0; r < rows; ++r)
                total[r] = _mm256_add_ps(total[r], _mm256_cvtepi32_ps(acc[r]));
        }
        for (int r = 0; r < rows; ++r) {
            // Horizontal sum of the 8 floats: the two 128-bit halves, then the upper pair, then
            // the last two lanes.
            const __m128 h =
                _mm_add_ps(_mm256_castps256_ps128(total[r]), _mm256_extractf128_ps(total[r], 1));
            const __m128 q = _mm_add_ps(h, _mm_movehl_ps(h, h));
            const float sum = _mm_cvtss_f32(_mm_add_ss(q, _mm_shuffle_ps(q, q, 1)));
            // Each output lands at (r, o) of the (rows, out) sums, so blocks of different outputs
            // never overlap and threads need no locking.
            sums[size_t(r) * out + o] = sum + fewRowsTail(w, x + size_t(r) * in, whole, in);
        }
    }
}

__attribute__((target("avx512f,avx512bw"))) void fewRowsSumsAvx512(const int8_t* codes, int in,
                                                                   const int16_t* x, int rows,
                                                                   int out, int o0, int o1,
                                                                   float* sums) {
    // The AVX-512 twin takes 32 inputs per step; each of its 16 int32 lanes gets 2048 / 32 * 2 =
    // 128 products per chunk.
    const int whole = in / 32 * 32;
    for (int o = o0; o < o1; ++o) {
        const int8_t* w = codes + size_t(o) * in;
        __m512 total[kRowInt8FewRows];
        for (int r = 0; r < rows; ++r) total[r] = _mm512_setzero_ps();
        for (int c = 0; c < whole; c += kChunk) {
            const int end = std::min(whole, c + kChunk);
            __m512i acc[kRowInt8FewRows];
            for (int r = 0; r < rows; ++r) acc[r] = _mm512_setzero_si512();
            for (int k = c; k < end; k += 32) {
                const __m512i wv = _mm512_cvtepi8_epi16(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k)));
                for (int r = 0; r < rows; ++r) {
                    const __m512i xv = _mm512_loadu_si512(x + size_t(r) * in + k);
                    acc[r] = _mm512_add_epi32(acc[r], _mm512_madd_epi16(xv, wv));
                }
            }
            for (int r = 0; r < rows; ++r)
                total[r] = _mm512_add_ps(total[r], _mm512_cvtepi32_ps(acc[r]));
        }
        for (int r = 0; r < rows; ++r)
            sums[size_t(r) * out + o] =
                _mm512_reduce_add_ps(total[r]) + fewRowsTail(w, x + size_t(r) * in, whole, in);
    }
}

// The few-row sums in the level's instructions, split between threads in blocks of outputs
// (dynamic: when one thread stalls, the other takes its share).
void fewRowsSums(const RowInt8Weights& w, const int16_t* x, int rows, float* sums) {
    // Example: out = 384 gives 12 blocks; out = 100 gives 4, the last covering outputs 96 .. 99.
    constexpr int kBlock = 32;
    const int blocks = (w.out + kBlock - 1) / kBlock;
    // Read once per call; below the avx512 level the AVX2 kernel runs, so the level must be at
    // least avx2.
    const bool avx512 = cpuLevel() >= CpuLevel::Avx512;
#pragma omp parallel for schedule(dynamic, 1) if (size_t(w.out) * w.in * rows >= (1u << 20))
    // Threads start only at 2^20 multiply-adds or more; e.g. out = in = 384 with 4 rows is
    // 589,824, so that product runs on one thread.
    for (int b = 0; b < blocks; ++b) {
        const int o0 = b * kBlock, o1 = std::min(w.out, o0 + kBlock);
        if (avx512)
            fewRowsSumsAvx512(w.codes.data(), w.in, x, rows, w.out, o0, o1, sums);
        else
            fewRowsSumsAvx2(w.codes.data(), w.in, x, rows, w.out, o0, o1, sums);
    }
}

}  // namespace

int rowInt8InputLimit() {
    // From the avx512_bf16 level up, inputs span the full 127; below it they stay within 63, so
    // input bytes never exceed 127.
    return cpuLevel() >= CpuLevel::Avx512Bf16 ? 127 : 63;
}

RowInt8Weights::RowInt8Weights(const float* weight, const float* b, int outFeatures, int inFeatures,
                               int limit, bool forSteps, const dnnl::engine* eng,
                               dnnl::stream* strm)
    : in(inFeatures), out(outFeatures), inputLimit(limit), steps(forSteps) {
    // Everything starts at zero, so an all-zero weight row keeps scale 0, codes 0 and compensation
    // 0, and its outputs reduce to the bias.
    codes.assign(size_t(out) * in, 0);
    scales.assign(size_t(out), 0.f);
    compensation.assign(size_t(out), 0);
    if (b) bias.assign(b, b + out);
    const float codeMax = 127.f;
#pragma omp parallel for schedule(dynamic, 16)
    // Each output row is handled by one thread and writes only its own codes, scale and
    // compensation.
    for (int n = 0; n < out; ++n) {
        const float* row = weight + size_t(n) * in;
        float largest = 0.f;
        for (int k = 0; k < in; ++k) largest = std::max(largest, std::fabs(row[k]));
        if (largest == 0.f) continue;
        const float scale = largest / codeMax;
        scales[size_t(n)] = scale;
        int32_t sum = 0;
        int8_t* q = codes.data() + size_t(n) * in;
        for (int k = 0; k < in; ++k) {
            // Dividing by the scale maps the row's largest magnitude to 127; the clamp bounds any
            // rounding past the ends.
            q[k] = int8_t(std::clamp(std::nearbyint(row[k] / scale), -codeMax, codeMax));
            sum += q[k];
        }
        // Only the window path's scaleRow reads this; the step path uses signed inputs and ignores
        // it.
        compensation[size_t(n)] = (inputLimit + 1) * sum;
    }
    // Step weights keep the plain codes for fewRowsSums; weights built without an engine keep them
    // for the reference.
    if (steps || !eng) return;
    // Tag::any with a placeholder of 256 rows lets oneDNN choose its weight layout; oneDnnSums
    // later uses the packed memory with primitives for whatever row count arrives.
    const memory::desc any({in, out}, Dt::s8, Tag::any);
    const dnnl::matmul::primitive_desc pd(
        dnnl::matmul::desc(memory::desc({256, in}, Dt::u8, Tag::ab), any,
                           memory::desc({256, out}, Dt::s32, Tag::ab)),
        *eng);
    // The (out, in) row-major codes, read in ba order as an (in, out) matrix: the same bytes seen
    // transposed, with no copy.
    memory plain({{in, out}, Dt::s8, Tag::ba}, *eng, codes.data());
    packed = memory(pd.weights_desc(), *eng);
    dnnl::reorder(plain, packed).execute(*strm, plain, packed);
    // The wait must finish before the next line frees the codes that the plain memory wraps.
    strm->wait();
    codes = {};
}

namespace {
void oneDnnSums(RowInt8Weights& w, RowInt8Scratch& s, int rows, const dnnl::engine& eng,
                dnnl::stream& strm);
}  // namespace

void rowInt8Product(RowInt8Weights& w, const float* x, int rows, float* y, RowInt8Scratch& s,
                    const dnnl::engine& eng, dnnl::stream& strm) {
    const int in = w.in, out = w.out;
    // Scratch only grows, so later calls with fewer rows reuse the buffers as they are.
    if (s.rowScales.size() < size_t(rows)) s.rowScales.resize(size_t(rows));
    const float* bias = w.bias.empty() ? nullptr : w.bias.data();
    if (w.steps) {
        if (s.wide.size() < size_t(rows) * in) s.wide.resize(size_t(rows) * in);
        if (s.wideSums.size() < size_t(rows) * out) s.wideSums.resize(size_t(rows) * out);
        for (int r = 0; r < rows; ++r)
            s.rowScales[size_t(r)] =
                quantizeRowWide(x + size_t(r) * in, in, s.wide.data() + size_t(r) * in);
        // Rows go in groups of kRowInt8FewRows; e.g. rows = 6 makes one call with 4 rows and one
        // with 2.
        for (int r = 0; r < rows; r += kRowInt8FewRows)
            fewRowsSums(w, s.wide.data() + size_t(r) * in, std::min(kRowInt8FewRows, rows - r),
                        s.wideSums.data() + size_t(r) * out);
        for (int r = 0; r < rows; ++r)
            scaleWideRow(s.wideSums.data() + size_t(r) * out, w.scales.data(), bias,
                         s.rowScales[size_t(r)], out, y + size_t(r) * out);
        return;
    }
    // Window path: byte inputs offset by inputLimit + 1, oneDNN's integer product, then
    // compensation removed in scaleRow.
    if (s.sums.size() < size_t(rows) * out) s.sums.resize(size_t(rows) * out);
    if (s.inputs.size() < size_t(rows) * in) s.inputs.resize(size_t(rows) * in);
#pragma omp parallel for schedule(static) if (rows > 16)
    // Rows are quantized independently; threads are used only above 16 rows.
    for (int r = 0; r < rows; ++r)
        s.rowScales[size_t(r)] =
            quantizeRow(x + size_t(r) * in, in, w.inputLimit, s.inputs.data() + size_t(r) * in);
    // oneDnnSums waits on the stream, so the sums are complete before the scaling loop reads them.
    oneDnnSums(w, s, rows, eng, strm);
#pragma omp parallel for schedule(static) if (rows > 16)
    for (int r = 0; r < rows; ++r)
        scaleRow(s.sums.data() + size_t(r) * out, w.compensation.data(), w.scales.data(), bias,
                 s.rowScales[size_t(r)], out, y + size_t(r) * out);
}

namespace {

// The sums of many rows: oneDNN's u8 x s8 product over the packed codes.
void oneDnnSums(RowInt8Weights& w, RowInt8Scratch& s, int rows, const dnnl::engine& eng,
                dnnl::stream& strm) {
    const int in = w.in, out = w.out;
    // Primitives are cached per row count: the first call with a new count builds one and later
    // calls reuse it, which is why the weights are taken non-const.
    auto it = w.byRows.find(rows);
    if (it == w.byRows.end()) {
        const dnnl::matmul::primitive_desc pd(
            dnnl::matmul::desc(memory::desc({rows, in}, Dt::u8, Tag::ab), w.packed.get_desc(),
                               memory::desc({rows, out}, Dt::s32, Tag::ab)),
            eng);
        it = w.byRows.emplace(rows, dnnl::matmul(pd)).first;
    }
    // The memory objects wrap the scratch buffers directly; those may be longer than rows * in or
    // rows * out, and only the leading part is used.
    memory src({{rows, in}, Dt::u8, Tag::ab}, eng, s.inputs.data());
    memory dst({{rows, out}, Dt::s32, Tag::ab}, eng, s.sums.data());
    // w.packed exists only for window weights built with an engine; the other forms return from
    // the constructor before packing.
    it->second.execute(strm,
                       {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, w.packed}, {DNNL_ARG_DST, dst}});
    strm.wait();
}

}  // namespace

namespace reference {

// Reads w.codes, so it works only for weights that kept their plain codes: step weights, or
// weights built without an engine.
void rowInt8Product(const RowInt8Weights& w, const float* x, int rows, float* y) {
    const bool few = w.steps;
    std::vector<uint8_t> q(size_t(w.in));
    std::vector<int16_t> wide(size_t(w.in));
    for (int r = 0; r < rows; ++r) {
        const float* row = x + size_t(r) * w.in;
        // The X86_64 forms of the same quantizers give the codes the fast path quantizes to.
        const float step = few ? quantizeRowWideX86_64(row, w.in, wide.data())
                               : quantizeRowX86_64(row, w.in, w.inputLimit, q.data());
        for (int o = 0; o < w.out; ++o) {
            int64_t sum = 0;
            const int8_t* codes = w.codes.data() + size_t(o) * w.in;
            for (int k = 0; k < w.in; ++k)
                sum += (few ? int64_t(wide[size_t(k)]) : int64_t(q[size_t(k)]) - w.inputLimit - 1) *
                       codes[k];
            // The sum stays in int64 and the scaling runs in double, then rounds once to float.
            y[size_t(r) * w.out + o] =
                float(double(sum) * double(step) * double(w.scales[size_t(o)]) +
                      (w.bias.empty() ? 0.0 : double(w.bias[size_t(o)])));
        }
    }
}

}  // namespace reference

}  // namespace engine
