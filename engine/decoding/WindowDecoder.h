// Decoding of one 30 s window: language detection, the prompt, then token-by-token decoding
// at a given temperature; the prompt's cache is kept so that a fallback restarts after it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../model/WhisperModel.h"
#include "DecodingSettings.h"
#include "LogitsProcessor.h"

namespace engine {

class Tokenizer;
class TokenSampler;

struct WindowOptions {
    Task task = Task::Transcribe;
    std::optional<std::string> language;  // used when detection is off (or the model is English)
    bool detectLanguage = true;
    bool withoutTimestamps = false;
    int sampleLength = 224;
    int maxInitialTimestampIndex = -1;  // -1: no limit
    bool suppressBlank = false;
    std::vector<int> suppressTokens;  // ids as masked (no -1)
    bool usePrefillCache = true;  // the prompt in one batched pass (else one token per pass)
    std::vector<int> promptTokens;  // previous text: <|startofprev|> and these before the start
    std::vector<int> prefixTokens;  // forced after the start sequence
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
    float temperature = 0.0f;
};

class WindowDecoder {
public:
    // Throws ArgumentError for a language the vocabulary lacks or a task the model cannot do.
    // With `state`, its caches are reused (no fresh pages for each window); else owned here.
    WindowDecoder(WhisperModel& model, const Tokenizer& tokenizer, WindowOptions options,
                  DecoderState* state = nullptr);
    ~WindowDecoder();

    // encoderOut: (1500, D). Computes the cross-attention cache, the language from the
    // distribution after the start token alone, the no-speech probability from the one at the
    // start token (after the previous text, if any), and the prompt's self-attention cache.
    void start(const std::vector<float>& encoderOut);

    // Every token before the first generated one: [<|startofprev|>, previous text,]
    // <|startoftranscript|>[, language, task][, <|notimestamps|>][, prefix].
    const std::vector<int>& prompt() const { return prompt_; }
    const std::string& language() const { return language_; }
    // Softmax over the language tokens only, after the start token; (code, probability) in
    // vocabulary order. Empty for English-only models.
    const std::vector<std::pair<std::string, double>>& languageProbs() const { return languageProbs_; }
    double noSpeechProb() const { return noSpeechProb_; }

    // Decodes after the prompt, at most sampleLength tokens, stopping at end-of-text.
    // Log-probabilities are of the masked logits at temperature 1 (the sampler alone divides
    // by the temperature).
    WindowResult decode(float temperature, TokenSampler& sampler);

private:
    WhisperModel& model_;
    const Tokenizer& tokenizer_;
    WindowOptions options_;
    std::vector<std::unique_ptr<LogitsProcessor>> processors_;
    DecoderState ownState_;
    DecoderState& state_;
    std::vector<int> prompt_;
    std::vector<float> promptLogits_;  // predicts the first generated token
    std::string language_;
    std::vector<std::pair<std::string, double>> languageProbs_;
    double noSpeechProb_ = 0.0;
    bool started_ = false;
};

// One greedy window (temperature 0) with the options' prompt.
WindowResult decodeWindowGreedy(WhisperModel& model, const Tokenizer& tokenizer,
                                const std::vector<float>& encoderOut, const WindowOptions& options);

}  // namespace engine
