// Many-query attention (the encoder, batched prompts) on oneDNN's bf16 kernels: heads packed
// contiguously, each thread running whole heads with single-threaded products.
#pragma once

#include <oneapi/dnnl/dnnl.hpp>

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "AlignedVector.h"
#include "StoredMatrix.h"

namespace engine {

class Bf16Attention {
public:
    // 64-wide heads run on AMX tiles of our own at the amx CPU level; otherwise (and for other
    // widths) on oneDNN's bf16 products.
    explicit Bf16Attention(const dnnl::engine& eng);
    // As Backend::attention; k and v may be fp32 or bf16.
    void run(const float* q, int ldq, StoredRows k, StoredRows v, int Tq, int Tk, int heads,
             int dHead, bool causal, int causalOffset, float* out, int ldo);

private:
    void runAmx(const float* q, int ldq, StoredRows k, StoredRows v, int Tq, int Tk, int heads,
                bool causal, int causalOffset, float* out, int ldo);
    struct Product {
        dnnl::matmul matmul;
        size_t scratchBytes = 0;
    };
    Product& product(int kind, int rows, int Tk, int dHead, int ldo, float scale);

    dnnl::engine eng_;
    // Per head h: rows of dHead values at h * T * dHead.
    AlignedVector<uint16_t> q_, k_, v_;
    struct Worker {
        dnnl::stream stream;
        AlignedVector<float> scores;
        AlignedVector<uint16_t> probs;
        AlignedVector<float> out;  // one block's (rows, dHead) result
        std::vector<float> inverseSums;  // per row of the block: 1 / sum of its exponentials
        AlignedVector<uint8_t> scratch;
    };
    std::vector<Worker> workers_;
    std::map<std::tuple<int, int, int, int, int, float>, Product> products_;
};

}  // namespace engine
