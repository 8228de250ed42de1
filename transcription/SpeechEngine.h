// The operations this program uses of a speech-recognition engine: creation from a model
// name, transcription of a whole 16 kHz recording, and the token ids of a prompt text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/WhisperEngine.h"

// One loaded model, ready to transcribe. One transcription at a time per instance.
class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;
    // The ordered results; throws the engine's own errors.
    virtual std::vector<engine::TranscriptionResult> transcribe(
        const std::vector<float>& samples16k, const engine::DecodingSettings& settings) = 0;
    // The model's token ids of `text` as ordinary text, for DecodingSettings::promptTokens.
    // Called on the dictation's thread before transcribe. An engine without a tokenizer takes
    // no prompt (empty).
    virtual std::vector<int> encodeText(const std::string& text) {
        (void)text;
        return {};
    }
};

// Progress of a model download: bytes done and the total, from the loading thread.
using DownloadProgress = std::function<void(long long done, long long total)>;

// Creates an instance for `name`, fetching the model first when it is not stored yet.
// Blocks; throws the engine's own error (download, storage or loading problem).
using SpeechEngineFactory =
    std::function<std::shared_ptr<SpeechEngine>(const std::string& name, const DownloadProgress&)>;
