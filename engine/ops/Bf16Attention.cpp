// Per head and block of query rows: scores = scale Q K^T (bf16 in, fp32 out), softmax into
// bf16 probabilities, out = P V. Blocks keep the scores in the core's cache.
#include "Bf16Attention.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Bfloat16.h"
#include "VectorMath.h"

namespace engine {

using dnnl::memory;
using Dt = memory::data_type;

namespace {

constexpr int kBlock = 256;

// Rows (T, ld) of one head's columns -> contiguous bf16 (T, dHead), for every head.
void packHeads(StoredRows src, int T, int heads, int dHead, uint16_t* dst) {
#pragma omp parallel for schedule(static)
    for (int t = 0; t < T; ++t)
        for (int h = 0; h < heads; ++h) {
            uint16_t* d = dst + (size_t(h) * T + t) * dHead;
            const size_t at = size_t(t) * src.ld + size_t(h) * dHead;
            if (src.type == StorageType::BF16) {
                const uint16_t* s = static_cast<const uint16_t*>(src.data) + at;
                std::copy(s, s + dHead, d);
            } else {
                const float* s = static_cast<const float*>(src.data) + at;
                for (int i = 0; i < dHead; ++i) d[i] = toBf16Bits(s[i]);
            }
        }
}

}  // namespace

Bf16Attention::Bf16Attention(const dnnl::engine& eng) : eng_(eng) {
    workers_.resize(size_t(std::max(1, omp_get_max_threads())));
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
    } else {  // P (rows, Tk) x V (Tk, dHead) -> out rows (stride ldo)
        pd = dnnl::matmul::primitive_desc(
            dnnl::matmul::desc(memory::desc({rows, Tk}, Dt::bf16, {Tk, 1}),
                               memory::desc({Tk, dHead}, Dt::bf16, {dHead, 1}),
                               memory::desc({rows, dHead}, Dt::f32, {ldo, 1})),
            attr, eng_);
    }
    Product p{dnnl::matmul(pd), pd.scratchpad_desc().get_size()};
    return products_.emplace(key, std::move(p)).first->second;
}

void Bf16Attention::run(const float* q, int ldq, StoredRows k, StoredRows v, int Tq, int Tk,
                        int heads, int dHead, bool causal, int causalOffset, float* out, int ldo) {
    const float scale = 1.0f / std::sqrt(float(dHead));
    auto grow = [](auto& buf, size_t n) {
        if (buf.size() < n) buf.resize(n);
    };
    grow(q_, size_t(Tq) * heads * dHead);
    grow(k_, size_t(Tk) * heads * dHead);
    grow(v_, size_t(Tk) * heads * dHead);
    packHeads({q, StorageType::F32, ldq}, Tq, heads, dHead, q_.data());
    packHeads(k, Tk, heads, dHead, k_.data());
    packHeads(v, Tk, heads, dHead, v_.data());

    // Primitives for the full block and the tail, created before the threads start.
    const int blocks = (Tq + kBlock - 1) / kBlock;
    size_t scratch = 0;
    for (int rows : {std::min(kBlock, Tq), Tq - (blocks - 1) * kBlock})
        for (int kind : {0, 1}) scratch = std::max(scratch, product(kind, rows, Tk, dHead, ldo, scale).scratchBytes);
    for (auto& w : workers_) {
        grow(w.scores, size_t(kBlock) * Tk);
        grow(w.probs, size_t(kBlock) * Tk);
        grow(w.scratch, std::max<size_t>(scratch, 64));
    }

    // Inside the parallel loop oneDNN runs each product on the calling thread.
#pragma omp parallel for schedule(dynamic, 1)
    for (int task = 0; task < heads * blocks; ++task) {
        const int h = task / blocks, i0 = (task % blocks) * kBlock, rows = std::min(kBlock, Tq - i0);
        auto& w = workers_[size_t(omp_get_thread_num()) % workers_.size()];
        memory scratchMem({{int64_t(w.scratch.size())}, Dt::u8, {1}}, eng_, w.scratch.data());
        memory qm({{rows, dHead}, Dt::bf16, {dHead, 1}}, eng_, q_.data() + (size_t(h) * Tq + i0) * dHead);
        memory km({{dHead, Tk}, Dt::bf16, {1, dHead}}, eng_, k_.data() + size_t(h) * Tk * dHead);
        memory sm({{rows, Tk}, Dt::f32, {Tk, 1}}, eng_, w.scores.data());
        product(0, rows, Tk, dHead, ldo, scale)
            .matmul.execute(w.stream, {{DNNL_ARG_SRC, qm}, {DNNL_ARG_WEIGHTS, km}, {DNNL_ARG_DST, sm},
                                       {DNNL_ARG_SCRATCHPAD, scratchMem}});
        w.stream.wait();
        for (int i = 0; i < rows; ++i) {
            const int visible = causal ? std::min(Tk, causalOffset + i0 + i + 1) : Tk;
            vecmath::softmaxRowToBf16(w.scores.data() + size_t(i) * Tk, visible, Tk,
                                      w.probs.data() + size_t(i) * Tk);
        }
        memory pm({{rows, Tk}, Dt::bf16, {Tk, 1}}, eng_, w.probs.data());
        memory vm({{Tk, dHead}, Dt::bf16, {dHead, 1}}, eng_, v_.data() + size_t(h) * Tk * dHead);
        memory om({{rows, dHead}, Dt::f32, {ldo, 1}}, eng_, out + size_t(i0) * ldo + size_t(h) * dHead);
        product(1, rows, Tk, dHead, ldo, scale)
            .matmul.execute(w.stream, {{DNNL_ARG_SRC, pm}, {DNNL_ARG_WEIGHTS, vm}, {DNNL_ARG_DST, om},
                                       {DNNL_ARG_SCRATCHPAD, scratchMem}});
        w.stream.wait();
    }
}

}  // namespace engine
