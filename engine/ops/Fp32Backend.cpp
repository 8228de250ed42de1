// The weights kept as given, read by oneDNN in "ba" order and by the few-row kernel by rows.
#include "Fp32Backend.h"

#include <algorithm>

#include "../cpu/PerLevel.h"

namespace engine {

namespace {

struct Fp32Linear : DnnlLinear {
    std::vector<float> weight;  // (out, in) row-major: oneDNN's (in, out) matrix in "ba" order
};

// Rows up to this go to the few-row kernel.
constexpr int kFewRows = 4;

// Outputs o0 .. o1 - 1 of a product over a few rows: each weight row is read once for every
// input row. Per level; the parallel loop stays outside, since OpenMP outlines a parallel
// region before the function is compiled per instruction set.
LUMVO_PER_LEVEL(void, fewRowsOutputs,
                (const float* w, const float* b, int out, int in, const float* x, int rows,
                 float* y, int o0, int o1),
                (w, b, out, in, x, rows, y, o0, o1)) {
    for (int o = o0; o < o1; ++o) {
        const float* wr = w + size_t(o) * in;
        for (int r = 0; r < rows; ++r) {
            const float* xr = x + size_t(r) * in;
            float acc = 0.f;
#pragma omp simd reduction(+ : acc)
            for (int i = 0; i < in; ++i) acc += wr[i] * xr[i];
            y[size_t(r) * out + o] = acc + (b ? b[o] : 0.f);
        }
    }
}

// Few rows (decoder steps): bandwidth-bound, so each weight row is read once for every input
// row, in one parallel region.
void fewRowsLinear(const float* w, const float* b, int out, int in, const float* x, int rows,
                   float* y) {
    // Parallel only from ~1 M multiply-adds (4 MB of weights): a parallel region costs
    // milliseconds when the host deschedules a thread, so small products stay on one thread.
    // Dynamic blocks of 32 outputs: when one thread stalls, the other takes its share.
    constexpr int kBlock = 32;
    const int blocks = (out + kBlock - 1) / kBlock;
#pragma omp parallel for schedule(dynamic, 1) if (size_t(out) * in * rows >= (1u << 20))
    for (int block = 0; block < blocks; ++block)
        fewRowsOutputs(w, b, out, in, x, rows, y, block * kBlock,
                       std::min(out, (block + 1) * kBlock));
}

}  // namespace

std::unique_ptr<PreparedLinear> Fp32Backend::prepareLinear(const float* weight, const float* bias,
                                                           int out, int in, LinearUse) {
    auto p = std::make_unique<Fp32Linear>();
    p->outFeatures = out;
    p->inFeatures = in;
    p->weight.assign(weight, weight + size_t(out) * in);
    p->weights =
        dnnl::memory({{in, out}, dnnl::memory::data_type::f32, dnnl::memory::format_tag::ba},
                     dnnlEngine(), p->weight.data());
    p->setBias(bias, out, dnnlEngine());
    return p;
}

void Fp32Backend::linear(const PreparedLinear& w, const float* x, int rows, float* y) {
    auto& p = const_cast<Fp32Linear&>(static_cast<const Fp32Linear&>(w));
    if (rows <= kFewRows)
        fewRowsLinear(p.weight.data(), p.biasData(), p.outFeatures, p.inFeatures, x, rows, y);
    else
        dnnlLinear(p, dnnl::memory::data_type::f32, x, rows, y);
}

}  // namespace engine
