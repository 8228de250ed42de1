// Owner of the speech model: loads it by name and turns recordings into trimmed text.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "CustomWords.h"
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
    // An English-only model (its name ends in ".en") cannot translate: it transcribes, and
    // says so in the log.
    std::string transcribe(const AudioFrames& frames, bool translate) override;
    void setLanguage(const std::string& code) override;
    // Main thread. Given to every dictation as the previous text (CustomWords.h).
    void setCustomWords(const std::string& words) override;

    // Decoding settings of every dictation; only task and language depend on `translate`,
    // and the segment log on the --verbose log level.
    static engine::DecodingSettings decodingSettings(bool translate);
    // With a fixed `language` (not empty, not "auto"): that language, not detected, for the
    // task; an English-only model is always given English.
    static engine::DecodingSettings decodingSettings(bool translate, const std::string& language,
                                                     bool englishOnly);

    // The engine in use; replaced by a load while a transcription may run on another thread.
    std::shared_ptr<SpeechEngine> currentPipe() const;
    std::shared_ptr<SpeechEngine> pipe;
    bool isModelLoaded = false;

private:
    SpeechEngineFactory factory;
    // Guards pipe, the model name and the language; held by pointer so that the engine moves.
    std::unique_ptr<std::mutex> mutex = std::make_unique<std::mutex>();
    std::string modelName;
    std::string language;
    std::unique_ptr<CustomWords> customWords = std::make_unique<CustomWords>();
};
