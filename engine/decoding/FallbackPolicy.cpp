// Fallback triggers and the no-speech rule over one attempt's statistics.
#include "FallbackPolicy.h"

#include <cmath>

namespace engine {

FallbackPolicy::FallbackPolicy(const DecodingSettings& s)
    : compressionRatioThreshold_(s.compressionRatioThreshold),
      logProbThreshold_(s.logProbThreshold),
      firstTokenLogProbThreshold_(s.firstTokenLogProbThreshold),
      noSpeechThreshold_(s.noSpeechThreshold) {
    temperatures_.push_back(s.temperature);
    for (int k = 1; k <= s.temperatureFallbackCount; ++k) {
        // Computed from k rather than summed, so 0.2 * 5 is exactly 1.0 after rounding.
        const float t = float(std::round((s.temperature + k * double(s.temperatureIncrementOnFallback)) * 1e6) / 1e6);
        if (t > 1.0f + 1e-6f || s.temperatureIncrementOnFallback <= 0.0f) break;
        temperatures_.push_back(t);
    }
}

bool FallbackPolicy::isSilence(const WindowStats& w) const {
    if (!noSpeechThreshold_ || !(w.noSpeechProb > *noSpeechThreshold_)) return false;
    return !(logProbThreshold_ && w.avgLogprob > *logProbThreshold_);
}

Judgement FallbackPolicy::judge(const WindowStats& w) const {
    FallbackReason reason = FallbackReason::None;
    if (compressionRatioThreshold_ && w.compressionRatio > *compressionRatioThreshold_)
        reason = FallbackReason::CompressionRatio;
    else if (logProbThreshold_ && w.avgLogprob < *logProbThreshold_)
        reason = FallbackReason::AvgLogprob;
    else if (firstTokenLogProbThreshold_ && w.firstTokenLogprob < *firstTokenLogProbThreshold_)
        reason = FallbackReason::FirstTokenLogprob;
    // Silence overrides the triggers only when the log-probability one is configured.
    if (logProbThreshold_ && isSilence(w)) return {Verdict::Silence, FallbackReason::NoSpeech};
    if (reason != FallbackReason::None) return {Verdict::Fallback, reason};
    return {};
}

}  // namespace engine
