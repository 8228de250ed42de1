// Public facade of the speech engine: load a model directory, transcribe 16 kHz mono samples.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "EngineError.h"
#include "decoding/DecodingSettings.h"

namespace engine {

class Backend;
class Tokenizer;
class WhisperModel;
struct DecoderState;

struct Segment {
    double start = 0.0;  // seconds from the start of the audio
    double end = 0.0;
    std::string text;
    std::vector<int> tokens;  // timestamps included
    double avgLogprob = 0.0;
    double noSpeechProb = 0.0;
    double compressionRatio = 0.0;
    double temperature = 0.0;  // of the window's kept decoding attempt
};

struct Timings {
    double loadSeconds = 0.0;
    double featuresSeconds = 0.0;
    double encoderSeconds = 0.0;
    double decoderSeconds = 0.0;
    double totalSeconds = 0.0;
    int decodedTokens = 0;
    int windows = 0;
    int fallbacks = 0;  // extra decoding attempts at a higher temperature
};

struct TranscriptionResult {
    // Every decoded token below <|endoftext|>, leading/trailing spaces and tabs removed.
    std::string text;
    std::vector<Segment> segments;
    std::string language;
    // Language-token probabilities of the first window, (code, probability) in vocabulary
    // order; empty for English-only models.
    std::vector<std::pair<std::string, double>> languageProbs;
    Timings timings;
};

class WhisperEngine {
public:
    using Logger = std::function<void(const std::string&)>;
    struct Options {
        // A makeBackend name: "auto" (bf16 where the CPU level offers it, else fast), "fast"
        // (fp32), "bf16", "int8" or "reference".
        std::string backend = "auto";
        Logger logger;  // diagnostics, one line each; null: silent
        // Loading ends with one silent window through the encoder and a few decoder steps, so
        // that the backend's primitives, threads and buffers exist before the first dictation.
        bool warmUp = true;
    };

    // Reads dir/config.json, dir/tokenizer.json and dir/model.safetensors. Throws ModelError,
    // TokenizerError or ArgumentError naming the file and what was wrong (ArgumentError also for
    // a backend the CPU level in use does not offer, or an unusable LUMVO_CPU_ISA). Logs one
    // line with the backend and the CPU level.
    static std::unique_ptr<WhisperEngine> fromDirectory(const std::string& dir, const Options& options);
    ~WhisperEngine();

    // One transcription at a time per engine: concurrent calls on one instance wait for each
    // other; separate instances run in parallel. Sampling above temperature 0 is seeded per
    // call, so a transcription is repeatable.
    std::vector<TranscriptionResult> transcribe(const std::vector<float>& samples16k,
                                                const DecodingSettings& settings);

    void setLogger(Logger logger) { logger_ = std::move(logger); }
    const Tokenizer& tokenizer() const { return *tokenizer_; }
    WhisperModel& model() { return *model_; }
    // The key/value caches every window reuses (for benchmarks that drive the model directly).
    DecoderState& decoderState();
    double loadSeconds() const { return loadSeconds_; }

private:
    WhisperEngine() = default;
    // Options::warmUp: runs what a dictation runs once, on silence.
    void warmUp();
    // Decoding of the tokens below end-of-text.
    std::string windowText(const std::vector<int>& tokens) const;
    // The ids suppressTokens stands for (DecodingSettings), sorted.
    std::vector<int> suppressedTokens(const std::vector<int>& ids);
    void log(const std::string& line) const {
        if (logger_) logger_(line);
    }

    std::unique_ptr<Backend> backend_;
    std::unique_ptr<Tokenizer> tokenizer_;
    std::unique_ptr<WhisperModel> model_;
    std::unique_ptr<DecoderState> decoderState_;  // key/value caches reused by every window
    Logger logger_;
    std::mutex transcribing_;
    std::vector<int> nonSpeech_;  // the tokenizer's non-speech tokens, once asked for
    double loadSeconds_ = 0.0;
};

// Leading and trailing spaces and tabs removed.
std::string trimSpacesAndTabs(const std::string& s);

}  // namespace engine
