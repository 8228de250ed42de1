// One query against stored keys and values, every head: the decoder step's attention.
#pragma once

#include <cstdint>
#include <vector>

namespace engine {

// o (heads * dHead) = per head h, softmax(q_h . k_j,h * scale over j < visible) v_j,h. q and o
// hold the heads side by side; k and v rows (strides ldk, ldv) likewise. Rows are read whole,
// in order, split between the threads, so that memory streams.
class QueryAttention {
public:
    void run(const float* q, const float* k, int ldk, const float* v, int ldv, int visible, int heads,
             int dHead, float scale, float* o);
    void run(const float* q, const uint16_t* k, int ldk, const uint16_t* v, int ldv, int visible,
             int heads, int dHead, float scale, float* o);

private:
    template <class T>
    void attend(const float* q, const T* k, int ldk, const T* v, int ldv, int visible, int heads,
                int dHead, float scale, float* o);

    std::vector<float> scores_;    // (heads, visible)
    std::vector<float> partial_;   // per thread: (heads, dHead) sums, then heads maxima and sums
};

}  // namespace engine
