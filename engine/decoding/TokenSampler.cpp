// Greedy choice and top-k sampling over one logits row.
#include "TokenSampler.h"

#include <algorithm>
#include <cmath>

#include "../EngineError.h"

namespace engine {

int TokenSampler::choose(const std::vector<float>& logits, float temperature) {
    if (logits.empty()) throw ArgumentError("cannot choose a token from an empty logits row");
    const int best = int(std::max_element(logits.begin(), logits.end()) - logits.begin());
    // Greedy below or at temperature 0, and also when the largest logit is not finite (for
    // instance every entry masked to -inf), so sampling only ever sees finite logits.
    if (temperature <= 0.0f || !std::isfinite(logits[size_t(best)])) return best;
    candidates_.clear();
    for (int i = 0; i < int(logits.size()); ++i)
        if (std::isfinite(logits[size_t(i)])) candidates_.push_back(i);
    // topK below 1 keeps every finite logit; otherwise at most topK. k is at least 1 because the
    // best logit is finite.
    const size_t k = topK_ < 1 ? candidates_.size() : std::min(candidates_.size(), size_t(topK_));
    // Largest logits first; equal logits keep the lower id first.
    std::partial_sort(candidates_.begin(), candidates_.begin() + std::ptrdiff_t(k), candidates_.end(),
                      [&](int a, int b) {
                          return logits[size_t(a)] > logits[size_t(b)] ||
                                 (logits[size_t(a)] == logits[size_t(b)] && a < b);
                      });
    candidates_.resize(k);
    weights_.resize(k);
    // Weights are relative to the top logit so the largest is exactly 1; logits 2 and 1 at
    // temperature 0.5 give weights 1 and about 0.135.
    const double top = logits[size_t(candidates_[0])];
    for (size_t i = 0; i < k; ++i)
        weights_[i] = std::exp((double(logits[size_t(candidates_[i])]) - top) / temperature);
    std::discrete_distribution<size_t> draw(weights_.begin(), weights_.end());
    return candidates_[draw(rng_)];
}

}  // namespace engine
