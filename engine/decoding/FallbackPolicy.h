// The temperature-fallback decision for one decoded window, and the temperatures to try.
#pragma once

#include <optional>
#include <vector>

#include "DecodingSettings.h"

namespace engine {

// What one decoding attempt of a window measured.
struct WindowStats {
    double compressionRatio = 0.0;   // zlib ratio of the window's text bytes
    double avgLogprob = 0.0;         // sum of token log-probabilities / (tokens + 1)
    double firstTokenLogprob = 0.0;  // log-probability of the first generated token
    double noSpeechProb = 0.0;       // probability of the no-speech token after the start token
};

enum class Verdict {
    Accept,    // keep this attempt's tokens
    Fallback,  // decode the window again at the next temperature
    Silence,   // the window is silence: keep no text, move past it
};

// The first rule that decided a verdict (None for a plain Accept).
enum class FallbackReason { None, CompressionRatio, AvgLogprob, FirstTokenLogprob, NoSpeech };

struct Judgement {
    Verdict verdict = Verdict::Accept;
    FallbackReason reason = FallbackReason::None;
    bool operator==(const Judgement&) const = default;
};

class FallbackPolicy {
public:
    explicit FallbackPolicy(const DecodingSettings& settings);

    // Temperatures in order: initial, then initial + k * increment for k = 1..fallbackCount,
    // stopping after 1.0 (so 0.0 to 1.0 by 0.2 for the dictation settings).
    const std::vector<float>& temperatures() const { return temperatures_; }

    // Triggers, in this order: compression ratio above its threshold, average log-probability
    // below its threshold, first-token log-probability below its threshold. A window whose
    // no-speech probability is above its threshold while its average log-probability is below
    // the log-probability threshold is silence, whatever the triggers say.
    Judgement judge(const WindowStats& stats) const;
    // The no-speech rule alone: no-speech probability above its threshold and the average
    // log-probability not above its threshold (used on the attempt finally kept).
    bool isSilence(const WindowStats& stats) const;

private:
    std::vector<float> temperatures_;
    std::optional<float> compressionRatioThreshold_, logProbThreshold_, firstTokenLogProbThreshold_,
        noSpeechThreshold_;
};

}  // namespace engine
