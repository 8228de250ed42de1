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

    // Main thread. The language spoken, as a Whisper language code; empty or "auto": detected.
    // A fixed language skips detection and is passed to the model as the prompt language.
    virtual void setLanguage(const std::string& code) { (void)code; }
    // Main thread. Names and jargon the model should prefer, given to it as the text that
    // came before; empty: none.
    virtual void setCustomWords(const std::string& words) { (void)words; }

    // Bytes done and total while loadModel downloads the model; called on the loading thread.
    std::function<void(long long done, long long total)> onDownloadProgress;
};
