// Picks the next token: greedy at temperature 0, top-k sampling above it.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace engine {

class TokenSampler {
public:
    // topK < 1 samples from the whole distribution. The seed makes a transcription repeatable.
    TokenSampler(int topK, std::uint64_t seed) : topK_(topK), rng_(seed) {}

    // logits: (vocab), masked entries -inf. temperature 0: the first largest logit. Above 0:
    // one draw from softmax(logits / temperature) restricted to the topK largest finite logits.
    int choose(const std::vector<float>& logits, float temperature);

private:
    int topK_;
    std::mt19937_64 rng_;
    std::vector<int> candidates_;
    std::vector<double> weights_;
};

}  // namespace engine
