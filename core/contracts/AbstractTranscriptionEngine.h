// Contract of the owner of the speech model. Both operations block and are called from
// worker threads, never from the main thread.
#pragma once

#include <functional>
#include <string>

#include "AudioTypes.h"

class AbstractTranscriptionEngine {
public:
    virtual ~AbstractTranscriptionEngine() = default;

    // Fetches the model when missing and loads it; throws the engine's own error.
    virtual void loadModel(const std::string& name) = 0;
    // Final trimmed text, possibly empty; English when `translate` is true. Throws
    // DictationError::modelNotLoaded, DictationError::emptyAudio or the engine's own error.
    virtual std::string transcribe(const AudioFrames& frames, bool translate) = 0;

    // Bytes done and total while loadModel downloads the model; called on the loading thread.
    std::function<void(long long done, long long total)> onDownloadProgress;
};
