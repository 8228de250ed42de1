// Every decoding setting of the dictation path, with the values the program passes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace engine {

enum class Task { Transcribe, Translate };
enum class ChunkingStrategy { None, VoiceActivity };

struct DecodingSettings {
    bool verbose = false;
    Task task = Task::Transcribe;
    std::optional<std::string> language;  // none: detected
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    int temperatureFallbackCount = 5;
    int sampleLength = 224;  // tokens decoded per window at most
    int topK = 5;
    bool usePrefillPrompt = false;
    bool usePrefillCache = true;
    std::optional<bool> detectLanguage;  // none: follows !usePrefillPrompt
    bool skipSpecialTokens = false;      // per-segment texts only
    bool withoutTimestamps = false;
    bool wordTimestamps = false;
    std::optional<float> maxInitialTimestamp;  // seconds; none: no limit
    std::optional<int> maxWindowSeek;          // frames; none: no limit
    std::vector<float> clipTimestamps;         // empty: the whole recording
    float windowClipTime = 1.0f;               // seconds
    std::vector<int> promptTokens;
    std::vector<int> prefixTokens;
    bool suppressBlank = false;
    std::vector<int> suppressTokens;
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;
    int concurrentWorkerCount = 16;
    ChunkingStrategy chunkingStrategy = ChunkingStrategy::None;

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
