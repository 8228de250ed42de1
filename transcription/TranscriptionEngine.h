// Owner of the speech model: loads it by name and turns recordings into trimmed text.
#pragma once

#include <memory>
#include <string>

#include "SpeechEngine.h"
#include "contracts/AbstractTranscriptionEngine.h"

class TranscriptionEngine : public AbstractTranscriptionEngine {
public:
    // Creates engines with Lumvo's own Whisper engine and model store.
    TranscriptionEngine();
    explicit TranscriptionEngine(SpeechEngineFactory factory);

    // Worker thread. Prints "[Lumvo] Loading model: <name>", creates the engine and keeps
    // it in `pipe`, replacing any earlier one; rethrows the engine's error unchanged after
    // "[Lumvo] Model load error: ...", leaving `pipe` and `isModelLoaded` as they were.
    void loadModel(const std::string& name) override;
    // Worker thread. Throws modelNotLoaded (checked first), emptyAudio, or the engine's error.
    std::string transcribe(const AudioFrames& frames, bool translate) override;

    // Decoding settings of every dictation; only task and language depend on `translate`,
    // and the segment log on the --verbose log level.
    static engine::DecodingSettings decodingSettings(bool translate);

    std::shared_ptr<SpeechEngine> pipe;
    bool isModelLoaded = false;

private:
    SpeechEngineFactory factory;
};
