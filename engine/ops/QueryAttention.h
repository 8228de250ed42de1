// One query of one head against stored keys and values: the decoder step's attention.
#pragma once

#include <cstdint>

namespace engine {

// o (dHead) = softmax(q . k_j * scale over j < visible) v. k and v rows have strides ldk and
// ldv; scores holds `visible` floats of scratch.
void attendOneQuery(const float* q, const float* k, int ldk, const float* v, int ldv, int visible,
                    int dHead, float scale, float* scores, float* o);
void attendOneQuery(const float* q, const uint16_t* k, int ldk, const uint16_t* v, int ldv,
                    int visible, int dHead, float scale, float* scores, float* o);

}  // namespace engine
