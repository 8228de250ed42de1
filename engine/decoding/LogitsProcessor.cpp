// The masking rules; -inf marks a token that must not be chosen.
#include "LogitsProcessor.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace engine {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Clamps the half-open range to the row, so a range that starts below 0 or runs past the
// vocabulary is cut short, and an empty range masks nothing.
void mask(std::vector<float>& logits, int begin, int end) {
    begin = std::max(begin, 0);
    end = std::min(end, int(logits.size()));
    for (int i = begin; i < end; ++i) logits[size_t(i)] = kNegInf;
}

}  // namespace

// Subtracts the largest logit before exponentiating so exp cannot overflow; for logits {0, 0}, lse
// is log 2 and each output is about -0.693.
void logSoftmax(const std::vector<float>& logits, std::vector<float>& out) {
    out.resize(logits.size());
    float mx = kNegInf;
    for (float v : logits) mx = std::max(mx, v);
    double sum = 0.0;
    for (float v : logits) sum += std::exp(double(v) - mx);
    const double lse = mx + std::log(sum);
    for (size_t i = 0; i < logits.size(); ++i) out[i] = float(logits[i] - lse);
}

void TimestampRules::apply(const std::vector<int>& tokens, int sampleBegin,
                           std::vector<float>& logits) {
    const int vocab = int(logits.size());
    if (noTimestamps_ >= 0 && noTimestamps_ < vocab) logits[size_t(noTimestamps_)] = kNegInf;
    // Only the generated tokens are examined; a sampleBegin past the end gives an empty sequence.
    const std::vector<int> seq(tokens.begin() + std::min<size_t>(sampleBegin, tokens.size()), tokens.end());
    const size_t n = seq.size();
    const bool lastWasTimestamp = n >= 1 && seq[n - 1] >= timestampBegin_;
    // With fewer than two generated tokens the penultimate counts as a timestamp, so a lone
    // opening timestamp is treated as a closed pair and text must follow it.
    const bool penultimateWasTimestamp = n < 2 || seq[n - 2] >= timestampBegin_;
    if (lastWasTimestamp) {
        if (penultimateWasTimestamp)
            mask(logits, timestampBegin_, vocab);  // a pair is closed: text must follow
        else
            mask(logits, 0, endOfText_);  // close the pair (or end): no text token
    }
    int lastTimestamp = -1;
    for (size_t i = n; i-- > 0;)
        if (seq[i] >= timestampBegin_) {
            lastTimestamp = seq[i];
            break;
        }
    if (lastTimestamp >= 0) {
        // Timestamps never decrease; after a single one, the next must be strictly later.
        const int limit = lastWasTimestamp && !penultimateWasTimestamp ? lastTimestamp : lastTimestamp + 1;
        mask(logits, timestampBegin_, limit);
    }
    // At the first step only timestamps are allowed; with maxInitialTimestampIndex 50, the last
    // one left open is timestampBegin + 50.
    if (n == 0) {
        mask(logits, 0, timestampBegin_);  // the text opens with a timestamp
        if (maxInitialTimestampIndex_ >= 0) mask(logits, timestampBegin_ + maxInitialTimestampIndex_ + 1, vocab);
    }
    std::vector<float> logprobs;
    logSoftmax(logits, logprobs);
    double maxText = -std::numeric_limits<double>::infinity();
    for (int i = 0; i < std::min(timestampBegin_, vocab); ++i) maxText = std::max(maxText, double(logprobs[size_t(i)]));
    double mx = -std::numeric_limits<double>::infinity();
    for (int i = timestampBegin_; i < vocab; ++i) mx = std::max(mx, double(logprobs[size_t(i)]));
    // Every timestamp is already masked, so there is no probability mass to compare.
    if (mx == -std::numeric_limits<double>::infinity()) return;
    double sum = 0.0;
    for (int i = timestampBegin_; i < vocab; ++i) sum += std::exp(double(logprobs[size_t(i)]) - mx);
    // Log of the total timestamp probability; if it beats the single likeliest text token, all
    // text is masked and a timestamp must be chosen.
    const double timestampLogprob = mx + std::log(sum);
    if (timestampLogprob > maxText) mask(logits, 0, timestampBegin_);
}

void SuppressTokens::apply(const std::vector<int>&, int, std::vector<float>& logits) {
    for (int id : ids_)
        if (id >= 0 && size_t(id) < logits.size()) logits[size_t(id)] = kNegInf;
}

void SuppressBlank::apply(const std::vector<int>& tokens, int sampleBegin, std::vector<float>& logits) {
    // Fires only at the first generated position, where the sequence length still equals
    // sampleBegin; out-of-range ids are skipped.
    if (int(tokens.size()) != sampleBegin) return;
    for (int id : blankIds_)
        if (id >= 0 && size_t(id) < logits.size()) logits[size_t(id)] = kNegInf;
    if (endOfText_ >= 0 && size_t(endOfText_) < logits.size()) logits[size_t(endOfText_)] = kNegInf;
}

}  // namespace engine
