// One query against stored keys and values, every head: the decoder step's attention.
#pragma once

#include <cstdint>
#include <vector>

namespace engine {

// For each of `queries` query rows q_i (stride ldq): o_i (heads * dHead, stride ldo) = per head
// h, softmax(q_i,h . k_j,h * scale over j < visible[i]) v_j,h. q and o hold the heads side by
// side; k and v rows (strides ldk, ldv) likewise. Rows are read whole, in order, a few at a
// time for every query, split between the threads, so that memory streams once.
class QueryAttention {
public:
    void run(const float* q, int ldq, int queries, const float* k, int ldk, const float* v, int ldv,
             const int* visible, int heads, int dHead, float scale, float* o, int ldo);
    void run(const float* q, int ldq, int queries, const uint16_t* k, int ldk, const uint16_t* v, int ldv,
             const int* visible, int heads, int dHead, float scale, float* o, int ldo);

private:
    template <class T>
    void attend(const float* q, int ldq, int queries, const T* k, int ldk, const T* v, int ldv,
                const int* visible, int heads, int dHead, float scale, float* o, int ldo);

    std::vector<float> scores_;    // (queries, heads, rows)
    std::vector<float> partial_;   // per thread and query: (heads, dHead) sums, heads maxima, sums
};

}  // namespace engine
