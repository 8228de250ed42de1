// Per-output int8 quantization into VNNI-ordered blocks, and the few-row product over them.
#include "PackedInt8.h"

#include "../EngineError.h"
#include "../cpu/CpuLevel.h"
#include "HugePages.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace engine {

// Memory from aligned_alloc is released with std::free.
void PackedInt8::Free::operator()(int8_t* p) const { std::free(p); }

PackedInt8::PackedInt8(const float* weight, int out, int in) : in_(in), out_(out) {
    const int blocks = outBlocks();
    // At least 64 bytes, so an empty matrix still gets a non-null block; a null result is reported
    // as bad_alloc.
    auto* p = static_cast<int8_t*>(std::aligned_alloc(64, std::max<size_t>(64, bytes())));
    if (!p) throw std::bad_alloc();
    // The advice comes before the memsets below, since huge pages must be requested before the
    // memory is first written.
    adviseHugePages(p, bytes());
    data_.reset(p);
    // Scales and code sums cover the padded outputs too, and start at zero so that those outputs
    // come out as the bias alone.
    scales_.assign(size_t(blocks) * 64, 0.f);
    codeSums_.assign(size_t(blocks) * 64, 0);
#pragma omp parallel for schedule(dynamic, 1)
    for (int nb = 0; nb < blocks; ++nb) {
        // Each iteration zeroes its own block, so padded inputs and outputs carry code 0.
        std::memset(data_.get() + size_t(nb) * quads() * 256, 0, size_t(quads()) * 256);
        const int nEnd = std::min(out_, nb * 64 + 64);
        for (int n = nb * 64; n < nEnd; ++n) {
            const float* row = weight + size_t(n) * in_;
            float largest = 0.f;
            for (int k = 0; k < in_; ++k) largest = std::max(largest, std::fabs(row[k]));
            // An all-zero row keeps scale 0 and codes 0 and avoids dividing by zero.
            if (largest == 0.f) continue;  // scale 0, codes 0
            // Symmetric quantization: the largest magnitude maps to plus or minus 127; e.g.
            // largest 2.54 gives scale 0.02, and a weight of -1.0 gets code -50.
            const float scale = largest / 127.f;
            scales_[size_t(n)] = scale;
            int32_t sum = 0;
            for (int k = 0; k < in_; ++k) {
                const auto q = int8_t(std::clamp(std::nearbyint(row[k] / scale), -127.f, 127.f));
                data_[index(k, n)] = q;
                sum += q;
            }
            // The code sum lets productRows remove the 128 offset from the unsigned high bytes.
            codeSums_[size_t(n)] = sum;
        }
    }
}

namespace {

// An input row as 16-bit integers x ~= step * v, |v| <= 32767, split into unsigned bytes:
// v + 32768 = 256 * high + low. Padded to whole quads with v = 0.
struct QuantizedRows {
    // dpbusd multiplies unsigned bytes by signed bytes, so the inputs are offset to unsigned and
    // split into two bytes to keep 16-bit precision.
    std::vector<uint8_t> high, low;
    std::vector<float> steps;
    int stride = 0;
    void assign(const float* x, int ldx, int rows, int in, int quads) {
        stride = quads * 4;
        // Defaults of high 128 and low 0 encode v = 0, which covers the padded inputs and rows
        // that are skipped.
        high.assign(size_t(rows) * stride, 128);
        low.assign(size_t(rows) * stride, 0);
        steps.assign(size_t(rows), 0.f);
        for (int r = 0; r < rows; ++r) {
            const float* xr = x + size_t(r) * ldx;
            float largest = 0.f;
            bool finite = true;
            for (int k = 0; k < in; ++k) {
                const float a = std::fabs(xr[k]);
                // A comparison with NaN is false, so NaN and both infinities clear `finite`.
                finite = finite && a <= std::numeric_limits<float>::max();
                largest = std::max(largest, a);
            }
            if (!finite) {  // NaN or infinity: the row's outputs become NaN, as in fp32
                // A NaN step makes v * (scale * step) NaN for every output of the row.
                steps[size_t(r)] = std::numeric_limits<float>::quiet_NaN();
                continue;
            }
            // A step of 0 multiplies the integer sum to zero, leaving only the bias.
            if (largest == 0.f) continue;  // step 0: outputs are the bias
            const float step = largest / 32767.f;
            steps[size_t(r)] = step;
            for (int k = 0; k < in; ++k) {
                // E.g. largest 3.2767 gives step 0.0001; x = -1.0 gives v = -10000, offset to
                // 22768 = 256 * 88 + 240, so high 88 and low 240.
                const auto v = int32_t(std::clamp(std::nearbyint(xr[k] / step), -32767.f, 32767.f)) + 32768;
                high[size_t(r) * stride + k] = uint8_t(v >> 8);
                low[size_t(r) * stride + k] = uint8_t(v & 0xff);
            }
        }
    }
};

// Groups of 16 outputs g0 .. g0 + Groups - 1 of one block of 64: sums of codes times the high
// and the low bytes, per row. Fewer groups for more rows keep the sums in registers.
template <int Rows, int Groups>
__attribute__((target("avx512f,avx512vnni"))) inline void productBlock(const int8_t* block, int quads,
                                                                       const QuantizedRows& x, int g0,
                                                                       int32_t* high, int32_t* low) {
    // Two accumulator sets per row and group; Rows x Groups stays at most 8, so at most 16
    // vectors.
    __m512i sumHigh[Rows][Groups], sumLow[Rows][Groups];
    for (int r = 0; r < Rows; ++r)
        for (int j = 0; j < Groups; ++j) sumHigh[r][j] = sumLow[r][j] = _mm512_setzero_si512();
    // A quad is 4 inputs; a 256-byte line holds 64 outputs x 4 codes, and each 32-bit lane of
    // dpbusd multiplies 4 input bytes by 4 codes and adds them into one sum.
    for (int kq = 0; kq < quads; ++kq) {
        const int8_t* line = block + size_t(kq) * 256;
        __m512i xHigh[Rows], xLow[Rows];
        for (int r = 0; r < Rows; ++r) {
            int32_t h, l;
            // memcpy reads the row's 4 bytes for this quad as one 32-bit value without an aligned
            // or typed access, and the value is then broadcast to all 16 lanes.
            std::memcpy(&h, x.high.data() + size_t(r) * x.stride + 4 * kq, 4);
            std::memcpy(&l, x.low.data() + size_t(r) * x.stride + 4 * kq, 4);
            xHigh[r] = _mm512_set1_epi32(h);
            xLow[r] = _mm512_set1_epi32(l);
        }
        for (int j = 0; j < Groups; ++j) {
            // An aligned load: the buffer is 64-byte aligned and lines and groups are multiples of
            // 64 bytes.
            const __m512i w = _mm512_load_si512(line + (g0 + j) * 64);
            for (int r = 0; r < Rows; ++r) {
                sumHigh[r][j] = _mm512_dpbusd_epi32(sumHigh[r][j], xHigh[r], w);
                sumLow[r][j] = _mm512_dpbusd_epi32(sumLow[r][j], xLow[r], w);
            }
        }
    }
    for (int r = 0; r < Rows; ++r)
        for (int j = 0; j < Groups; ++j) {
            _mm512_storeu_si512(high + r * 64 + (g0 + j) * 16, sumHigh[r][j]);
            _mm512_storeu_si512(low + r * 64 + (g0 + j) * 16, sumLow[r][j]);
        }
}

template <int Rows>
__attribute__((target("avx512f,avx512vnni"))) void productRows(const PackedInt8& w, const float* bias,
                                                               const QuantizedRows& x, float* y, int ldy) {
    const int blocks = w.outBlocks(), quads = w.quads();
    // Parallel only when the weights pay for waking the other thread; dynamic chunks so that a
    // descheduled thread's share moves to the running one.
    [[maybe_unused]] const int chunk = std::max(1, blocks / 16);
#pragma omp parallel for schedule(dynamic, chunk) if (size_t(quads) * blocks >= 256)
    for (int nb = 0; nb < blocks; ++nb) {
        alignas(64) int32_t high[Rows * 64], low[Rows * 64];
        // One or two rows compute all 4 groups in a single pass; three or four rows use two passes
        // of 2 groups and read the block twice.
        constexpr int groups = Rows <= 2 ? 4 : 2;
        for (int g0 = 0; g0 < 4; g0 += groups)
            productBlock<Rows, groups>(w.data() + size_t(nb) * quads * 256, quads, x, g0, high, low);
        const int n0 = nb * 64, count = std::min(64, w.out() - n0);
        const float* scale = w.scales() + n0;
        const int32_t* codeSum = w.codeSums() + n0;
        for (int r = 0; r < Rows; ++r) {
            const float step = x.steps[size_t(r)];
            for (int i = 0; i < count; ++i) {
                // sum q * v = 256 * sum q * (high - 128) + sum q * low
                const float v = 256.f * float(high[r * 64 + i] - 128 * codeSum[i]) + float(low[r * 64 + i]);
                y[size_t(r) * ldy + n0 + i] = v * (scale[i] * step) + (bias ? bias[n0 + i] : 0.f);
            }
        }
    }
}

}  // namespace

void packedInt8Product(const PackedInt8& w, const float* bias, const float* x, int ldx, int rows,
                       float* y, int ldy) {
    // The kernels are compiled with target attributes, so the CPU level is checked before any of
    // them runs; an older level gets an ArgumentError instead of an illegal instruction.
    if (cpuLevel() < CpuLevel::Avx512Bf16)
        throw ArgumentError(
            std::string("the int8 product needs AVX-512 VNNI (the avx512_bf16 CPU level); the "
                        "level in use is ") +
            cpuLevelDescription());
    // A thread-local buffer reused across calls; the rows are quantized and multiplied in chunks
    // of at most 4, and zero rows do nothing.
    thread_local QuantizedRows quantized;
    for (int r0 = 0; r0 < rows; r0 += 4) {
        const int n = std::min(4, rows - r0);
        quantized.assign(x + size_t(r0) * ldx, ldx, n, w.in(), w.quads());
        float* yr = y + size_t(r0) * ldy;
        switch (n) {
            case 1: productRows<1>(w, bias, quantized, yr, ldy); break;
            case 2: productRows<2>(w, bias, quantized, yr, ldy); break;
            case 3: productRows<3>(w, bias, quantized, yr, ldy); break;
            // The default case is a chunk of 4 rows.
            default: productRows<4>(w, bias, quantized, yr, ldy); break;
        }
    }
}

namespace reference {

// Inputs are not quantized here, so a comparison with the fast kernel also measures its 16-bit
// input rounding.
void packedInt8Product(const PackedInt8& w, const float* bias, const float* x, int ldx, int rows,
                       float* y, int ldy) {
    for (int r = 0; r < rows; ++r)
        for (int n = 0; n < w.out(); ++n) {
            double acc = 0.0;
            for (int k = 0; k < w.in(); ++k) acc += double(w.code(k, n)) * x[size_t(r) * ldx + k];
            y[size_t(r) * ldy + n] = float(acc * w.scales()[n] + (bias ? bias[n] : 0.0));
        }
}

}  // namespace reference

}  // namespace engine
