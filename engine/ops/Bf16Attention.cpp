// Per head and block of query rows: scores = scale Q K^T (bf16 in, fp32 out), softmax into
// bf16 probabilities, out = P V. Blocks keep the scores in the core's cache.
#include "Bf16Attention.h"

#include "Threads.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../cpu/CpuLevel.h"
#include "AmxAttention.h"
#include "Bfloat16.h"
#include "VectorMath.h"
#include "VectorMathAvx512.h"

namespace engine {

using dnnl::memory;
using Dt = memory::data_type;

namespace {

// Query rows per task: oneDNN's AMX kernels run Q K^T fastest on blocks of ~128 rows (head
// width 64 gives them short inner products), and the scores stay in the core's cache.
constexpr int kBlock = 128;
// Key counts pad to this: oneDNN's bf16 kernels run ~3x faster on K^T with a multiple of 32
// columns (1504 rather than 1500), and take the P V product off its generic gemm.
constexpr int kKeyPadding = 32;

// Rows (T, ld) of one head's columns -> contiguous bf16 (paddedT, dHead), zero rows past T,
// for every head.
void packHeads(StoredRows src, int T, int paddedT, int heads, int dHead, uint16_t* dst) {
#pragma omp parallel for schedule(static)
    for (int t = 0; t < paddedT; ++t)
        for (int h = 0; h < heads; ++h) {
            uint16_t* d = dst + (size_t(h) * paddedT + t) * dHead;
            if (t >= T) {
                std::fill(d, d + dHead, uint16_t(0));
                continue;
            }
            const size_t at = size_t(t) * src.ld + size_t(h) * dHead;
            if (src.type == StorageType::BF16) {
                const uint16_t* s = static_cast<const uint16_t*>(src.data) + at;
                std::copy(s, s + dHead, d);
            } else {
                vecmath::toBf16(static_cast<const float*>(src.data) + at, size_t(dHead), d);
            }
        }
}

}  // namespace

Bf16Attention::Bf16Attention(const dnnl::engine& eng) : eng_(eng) {
    workers_.resize(size_t(std::max(1, maxThreads())));
    for (auto& w : workers_) w.stream = dnnl::stream(eng_);
}

Bf16Attention::Product& Bf16Attention::product(int kind, int rows, int Tk, int dHead, int ldo,
                                               float scale) {
    const auto key = std::make_tuple(kind, rows, Tk, dHead, ldo, scale);
    auto it = products_.find(key);
    if (it != products_.end()) return it->second;
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    dnnl::matmul::primitive_desc pd;
    if (kind == 0) {  // (rows, dHead) x K^T (dHead, Tk) -> (rows, Tk) fp32
        attr.set_output_scales(0, {scale});
        pd = dnnl::matmul::primitive_desc(
            dnnl::matmul::desc(memory::desc({rows, dHead}, Dt::bf16, {dHead, 1}),
                               memory::desc({dHead, Tk}, Dt::bf16, {1, dHead}),
                               memory::desc({rows, Tk}, Dt::f32, {Tk, 1})),
            attr, eng_);
    } else {  // P (rows, Tk) x V (Tk, dHead) -> dense (rows, dHead): strided output rows would
              // send oneDNN to its generic gemm, 2-3x slower than the AMX kernels
        pd = dnnl::matmul::primitive_desc(
            dnnl::matmul::desc(memory::desc({rows, Tk}, Dt::bf16, {Tk, 1}),
                               memory::desc({Tk, dHead}, Dt::bf16, {dHead, 1}),
                               memory::desc({rows, dHead}, Dt::f32, {dHead, 1})),
            attr, eng_);
    }
    Product p{dnnl::matmul(pd), pd.scratchpad_desc().get_size()};
    return products_.emplace(key, std::move(p)).first->second;
}

void Bf16Attention::runAmx(const float* q, int ldq, StoredRows k, StoredRows v, int Tq, int Tk,
                           int heads, bool causal, int causalOffset, float* out, int ldo) {
    constexpr int W = amx::kHeadWidth, R = amx::kRows;
    const float scale = 1.0f / std::sqrt(float(W));
    const int Tkp = (Tk + amx::kKeyStep - 1) / amx::kKeyStep * amx::kKeyStep;
    const int Tqp = (Tq + R - 1) / R * R;
    auto grow = [](auto& buf, size_t n) {
        if (buf.size() < n) buf.resize(n);
    };
    grow(q_, size_t(Tqp) * heads * W);
    grow(k_, size_t(Tkp) * heads * W);
    grow(v_, size_t(Tkp) * heads * W);
    for (auto& w : workers_) {
        grow(w.scores, size_t(R) * Tkp);
        grow(w.probs, size_t(R) * Tkp);
        grow(w.out, size_t(R) * W);
        grow(w.inverseSums, size_t(R));
    }
    [[maybe_unused]] const int team = int(workers_.size());
    // Queries scaled (by a power of two for 64-wide heads: exact) and rounded, head-major,
    // zero rows up to a whole block; keys and values in the tiles' layouts.
#pragma omp parallel for schedule(static) num_threads(team)
    for (int t = 0; t < Tqp; ++t)
        for (int h = 0; h < heads; ++h) {
            uint16_t* d = q_.data() + (size_t(h) * Tqp + t) * W;
            if (t >= Tq) {
                std::fill(d, d + W, uint16_t(0));
                continue;
            }
            amx::headRowToBf16(q + size_t(t) * ldq + size_t(h) * W, scale, d);
        }
#pragma omp parallel for schedule(static) num_threads(team)
    for (int h = 0; h < heads; ++h) {
        amx::packKeys(k, Tk, Tkp, h * W, k_.data() + size_t(h) * Tkp * W);
        amx::packValues(v, Tk, Tkp, h * W, v_.data() + size_t(h) * Tkp * W);
    }
    const int blocks = Tqp / R;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int task = 0; task < heads * blocks; ++task) {
        const int h = task / blocks, i0 = (task % blocks) * R, rows = std::min(R, Tq - i0);
        auto& w = workers_[size_t(threadNumber())];
        amx::queryKeyScores(q_.data() + (size_t(h) * Tqp + i0) * W, k_.data() + size_t(h) * Tkp * W, Tkp,
                            w.scores.data());
        for (int i = 0; i < R; ++i) {
            uint16_t* probs = w.probs.data() + size_t(i) * Tkp;
            if (i >= rows) {
                std::fill(probs, probs + Tkp, uint16_t(0));
                continue;
            }
            const int visible = causal ? std::min(Tk, causalOffset + i0 + i + 1) : Tk;
            float* scores = w.scores.data() + size_t(i) * Tkp;
            float sum = vecmath::avx512::expRowToBf16(scores, visible, Tkp, probs);
            if (sum == 0.0f) {  // every visible score -inf
                vecmath::softmaxRowToBf16(scores, visible, Tkp, probs);
                sum = 1.0f;
            }
            w.inverseSums[size_t(i)] = 1.0f / sum;
        }
        amx::weightedValues(w.probs.data(), v_.data() + size_t(h) * Tkp * W, Tkp, w.out.data());
        for (int i = 0; i < rows; ++i) {
            const float inv = w.inverseSums[size_t(i)];
            const float* src = w.out.data() + size_t(i) * W;
            float* dst = out + size_t(i0 + i) * ldo + size_t(h) * W;
            for (int d = 0; d < W; ++d) dst[d] = src[d] * inv;
        }
    }
}

void Bf16Attention::run(const float* q, int ldq, StoredRows k, StoredRows v, int Tq, int Tk,
                        int heads, int dHead, bool causal, int causalOffset, float* out, int ldo) {
    if (dHead == amx::kHeadWidth && cpuLevel() >= CpuLevel::Amx) {
        runAmx(q, ldq, k, v, Tq, Tk, heads, causal, causalOffset, out, ldo);
        return;
    }
    const float scale = 1.0f / std::sqrt(float(dHead));
    auto grow = [](auto& buf, size_t n) {
        if (buf.size() < n) buf.resize(n);
    };
    // Keys and values padded with zero rows; padded scores get probability 0.
    const int Tkp = (Tk + kKeyPadding - 1) / kKeyPadding * kKeyPadding;
    grow(q_, size_t(Tq) * heads * dHead);
    grow(k_, size_t(Tkp) * heads * dHead);
    grow(v_, size_t(Tkp) * heads * dHead);
    packHeads({q, StorageType::F32, ldq}, Tq, Tq, heads, dHead, q_.data());
    packHeads(k, Tk, Tkp, heads, dHead, k_.data());
    packHeads(v, Tk, Tkp, heads, dHead, v_.data());

    // Primitives for the full block and the tail, created before the threads start.
    const int blocks = (Tq + kBlock - 1) / kBlock;
    size_t scratch = 0;
    for (int rows : {std::min(kBlock, Tq), Tq - (blocks - 1) * kBlock})
        for (int kind : {0, 1}) scratch = std::max(scratch, product(kind, rows, Tkp, dHead, ldo, scale).scratchBytes);
    for (auto& w : workers_) {
        grow(w.scores, size_t(kBlock) * Tkp);
        grow(w.probs, size_t(kBlock) * Tkp);
        grow(w.out, size_t(kBlock) * dHead);
        grow(w.inverseSums, size_t(kBlock));
        grow(w.scratch, std::max<size_t>(scratch, 64));
    }

    const bool avx512 = cpuLevel() >= CpuLevel::Avx512;
    // Inside the parallel loop oneDNN runs each product on the calling thread.
#pragma omp parallel for schedule(dynamic, 1) num_threads(int(workers_.size()))
    for (int task = 0; task < heads * blocks; ++task) {
        const int h = task / blocks, i0 = (task % blocks) * kBlock, rows = std::min(kBlock, Tq - i0);
        auto& w = workers_[size_t(threadNumber()) % workers_.size()];
        memory scratchMem({{int64_t(w.scratch.size())}, Dt::u8, {1}}, eng_, w.scratch.data());
        memory qm({{rows, dHead}, Dt::bf16, {dHead, 1}}, eng_, q_.data() + (size_t(h) * Tq + i0) * dHead);
        memory km({{dHead, Tkp}, Dt::bf16, {1, dHead}}, eng_, k_.data() + size_t(h) * Tkp * dHead);
        memory sm({{rows, Tkp}, Dt::f32, {Tkp, 1}}, eng_, w.scores.data());
        product(0, rows, Tkp, dHead, ldo, scale)
            .matmul.execute(w.stream, {{DNNL_ARG_SRC, qm}, {DNNL_ARG_WEIGHTS, km}, {DNNL_ARG_DST, sm},
                                       {DNNL_ARG_SCRATCHPAD, scratchMem}});
        w.stream.wait();
        // Unnormalised probabilities; each output row is divided by its sum afterwards.
        for (int i = 0; i < rows; ++i) {
            const int visible = causal ? std::min(Tk, causalOffset + i0 + i + 1) : Tk;
            float* scores = w.scores.data() + size_t(i) * Tkp;
            uint16_t* probs = w.probs.data() + size_t(i) * Tkp;
            float sum = avx512 ? vecmath::avx512::expRowToBf16(scores, visible, Tkp, probs) : 0.0f;
            if (sum == 0.0f) {  // below the avx512 level, or every visible score -inf
                vecmath::softmaxRowToBf16(scores, visible, Tkp, probs);
                sum = 1.0f;
            }
            w.inverseSums[size_t(i)] = 1.0f / sum;
        }
        memory pm({{rows, Tkp}, Dt::bf16, {Tkp, 1}}, eng_, w.probs.data());
        memory vm({{Tkp, dHead}, Dt::bf16, {dHead, 1}}, eng_, v_.data() + size_t(h) * Tkp * dHead);
        memory om({{rows, dHead}, Dt::f32, {dHead, 1}}, eng_, w.out.data());
        product(1, rows, Tkp, dHead, ldo, scale)
            .matmul.execute(w.stream, {{DNNL_ARG_SRC, pm}, {DNNL_ARG_WEIGHTS, vm}, {DNNL_ARG_DST, om},
                                       {DNNL_ARG_SCRATCHPAD, scratchMem}});
        w.stream.wait();
        for (int i = 0; i < rows; ++i) {
            const float inv = w.inverseSums[size_t(i)];
            const float* src = w.out.data() + size_t(i) * dHead;
            float* dst = out + size_t(i0 + i) * ldo + size_t(h) * dHead;
            for (int c = 0; c < dHead; ++c) dst[c] = src[c] * inv;
        }
    }
}

}  // namespace engine
