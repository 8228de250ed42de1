// Every decoding setting of a transcription, with the values the dictation passes; each one
// takes effect in WhisperEngine::transcribe.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace engine {

enum class Task { Transcribe, Translate };

struct DecodingSettings {
    bool verbose = false;  // the engine's logger gets each segment's times and text
    Task task = Task::Transcribe;
    std::optional<std::string> language;  // none: detected
    // Temperature fallback: attempts at temperature, + increment, ... up to 1.0, at most
    // temperatureFallbackCount after the first.
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    int temperatureFallbackCount = 5;
    int sampleLength = 224;  // tokens decoded per window at most
    int topK = 5;            // sampling above temperature 0 draws from the k likeliest tokens
    // The start, language and task tokens are always given to the decoder; here this only
    // decides whether the language is detected when detectLanguage is not set (off: detected).
    bool usePrefillPrompt = false;
    bool usePrefillCache = true;         // the prompt in one batched pass (else one token per pass)
    std::optional<bool> detectLanguage;  // none: follows !usePrefillPrompt; no language given: on
    bool skipSpecialTokens = false;      // per-segment texts only
    bool withoutTimestamps = false;
    std::optional<float> maxInitialTimestamp;  // seconds; none: no limit
    // Mel frames (100 per second): no window starts at or after this one; none: no limit.
    std::optional<int> maxWindowSeek;
    // Seconds, as start, end, start, end, ...: only these clips are decoded, each in windows of
    // its own (an odd count's last clip runs to the end). Empty: the whole recording.
    std::vector<float> clipTimestamps;
    float windowClipTime = 1.0f;  // seconds: the window-end margin of WindowSeeker
    // Text tokens before every window, as the reference does with a previous text: the window's
    // tokens start with <|startofprev|> and the last (text context / 2 - 1) of these.
    std::vector<int> promptTokens;
    // Text tokens forced at the start of every window's text, after the start, language, task
    // (and no-timestamps) tokens; what follows them is decoded. Not part of the results.
    std::vector<int> prefixTokens;
    bool suppressBlank = false;  // at a window's first step: no blank and no end-of-text
    // Masked at every step. -1 stands for the vocabulary's non-speech symbols
    // (text/NonSpeechTokens.h); a list that is not empty also masks the task, start, previous
    // text and no-speech tokens, as the reference does.
    std::vector<int> suppressTokens;
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;

    // The settings of every dictation: task translate with language "en" when `translate`.
    static DecodingSettings forDictation(bool translate) {
        DecodingSettings s;
        if (translate) {
            s.task = Task::Translate;
            s.language = "en";
        }
        return s;
    }
    bool operator==(const DecodingSettings&) const = default;
    bool detectsLanguage() const { return detectLanguage.value_or(!usePrefillPrompt); }
};

}  // namespace engine
