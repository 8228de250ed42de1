// Greedy decoding of one 30 s window: prompt, language detection, timestamp rules, stop at EOT.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "DecodingSettings.h"

namespace engine {

class WhisperModel;
class Tokenizer;

struct WindowOptions {
    Task task = Task::Transcribe;
    std::optional<std::string> language;  // used when detection is off (or the model is English)
    bool detectLanguage = true;
    bool withoutTimestamps = false;
    int sampleLength = 224;
    int maxInitialTimestampIndex = -1;  // -1: no limit
    bool suppressBlank = false;
    std::vector<int> suppressTokens;
};

struct WindowResult {
    std::vector<int> prompt;
    std::vector<int> tokens;  // generated, end-of-text excluded
    std::string language;     // empty for English-only models
    double sumLogprob = 0.0;
    double avgLogprob = 0.0;  // sumLogprob / (tokens + 1), end-of-text's included in the sum
    double firstTokenLogprob = 0.0;
    double noSpeechProb = 0.0;
    bool endedWithEot = false;
};

// encoderOut: (1500, D) for this window.
WindowResult decodeWindowGreedy(WhisperModel& model, const Tokenizer& tokenizer,
                                const std::vector<float>& encoderOut, const WindowOptions& options);

}  // namespace engine
