/*
 * Loads a speech engine through a factory and turns recorded frames into the one line of text that
 * is delivered. loadModel builds the new engine outside the lock and only then swaps it in under
 * the mutex together with the model name. transcribe copies the engine pointer, language and model
 * name under that same mutex and then works on its own shared_ptr, so a load on another thread
 * cannot destroy the engine mid-call. A recording passes a silence check, decoding settings, the
 * engine, speechTexts filtering, joining, control-character replacement and trimming, in that
 * order.
 */
#include "TranscriptionEngine.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "DictationError.h"
#include "Log.h"
#include "SpeechFilter.h"
#include "TextJoining.h"
#include "WhisperSpeechEngine.h"

TranscriptionEngine::TranscriptionEngine() : TranscriptionEngine(makeWhisperSpeechEngine) {}

TranscriptionEngine::TranscriptionEngine(SpeechEngineFactory factory)
    : factory(std::move(factory)) {}

void TranscriptionEngine::loadModel(const std::string& name) {
    logLine("[Lumvo] Loading model: " + name);
    std::shared_ptr<SpeechEngine> created;
    try {
        // onDownloadProgress is checked at each report, so an unset handler just drops the
        // reports.
        created = factory(name, [this](long long done, long long total) {
            if (onDownloadProgress) onDownloadProgress(done, total);
        });
    } catch (const std::exception& e) {
        logLine(std::string("[Lumvo] Model load error: ") + e.what());
        throw;
    }
    {
        // Reached only after creation succeeded, so a failed load keeps the earlier engine; any
        // transcription that already copied the old engine keeps it alive until it ends.
        std::lock_guard lock(*mutex);
        pipe = std::move(created);
        modelName = name;
        isModelLoaded = true;
    }
    logLine("[Lumvo] Speech engine ready with model " + name);
}

engine::DecodingSettings TranscriptionEngine::decodingSettings(bool translate) {
    engine::DecodingSettings settings = engine::DecodingSettings::forDictation(translate);
    // --verbose: the engine's logger gets each segment's times and text.
    settings.verbose = verboseLog();
    return settings;
}

engine::DecodingSettings TranscriptionEngine::decodingSettings(bool translate,
                                                               const std::string& language,
                                                               bool englishOnly) {
    // Translation is switched off for an English-only model: translate=true with englishOnly=true
    // yields the transcribe task with language "en".
    engine::DecodingSettings settings = decodingSettings(translate && !englishOnly);
    if (englishOnly) {
        settings.language = "en";
    } else if (!language.empty() && language != "auto") {
        settings.language = language;
    }
    return settings;
}

std::shared_ptr<SpeechEngine> TranscriptionEngine::currentPipe() const {
    std::lock_guard lock(*mutex);
    return pipe;
}

void TranscriptionEngine::setLanguage(const std::string& code) {
    std::lock_guard lock(*mutex);
    language = code;
}

void TranscriptionEngine::setCustomWords(const std::string& words) {
    customWords->set(words);
}

namespace {
bool isEnglishOnly(const std::string& model) {
    // "base.en" ends in ".en" and counts; a bare ".en" (size 3) does not.
    return model.size() > 3 && model.compare(model.size() - 3, 3, ".en") == 0;
}
}  // namespace

std::string TranscriptionEngine::transcribe(const AudioFrames& frames, bool translate) {
    std::shared_ptr<SpeechEngine> instance;  // kept referenced until the call ends
    std::string fixedLanguage;
    bool englishOnly = false;
    {
        std::lock_guard lock(*mutex);
        instance = pipe;
        fixedLanguage = language;
        englishOnly = isEnglishOnly(modelName);
    }
    // The model check comes before the audio check, so an unloaded engine reports modelNotLoaded
    // even for empty frames.
    if (!instance) throw DictationError(DictationError::modelNotLoaded);
    if (frames.empty()) throw DictationError(DictationError::emptyAudio);
    if (translate && englishOnly)
        logLine("[Lumvo] The English-only model cannot translate: transcribing in English");

    const double level = peakLevelDbfs(frames);
    // A loudest 20 ms stretch at -60 dBFS is below -55, so the engine never runs; the max keeps
    // -inf out of the message.
    if (level < kSilenceLevelDbfs) {
        char line[96];
        std::snprintf(line, sizeof line,
                      "[Lumvo] No speech: the recording stays below %.0f dBFS (loudest %.0f)",
                      kSilenceLevelDbfs, std::max(level, -200.0));
        logLine(line);
        return {};
    }

    engine::DecodingSettings settings = decodingSettings(translate, fixedLanguage, englishOnly);
    // Asked of `instance`, the engine this call decodes with, which a concurrent load may already
    // have replaced as `pipe`.
    settings.promptTokens = customWords->tokensFor(instance);
    std::vector<engine::TranscriptionResult> results = instance->transcribe(frames, settings);
    std::vector<std::string> dropped;
    std::vector<std::string> texts = speechTexts(results, dropped);
    // Control characters never reach the log or the focused application: a newline pasted
    // into a terminal would run what precedes it.
    for (const std::string& d : dropped)
        logLine("[Lumvo] Not speech, left out: \"" + replaceControlCharacters(d) + "\"");
    // Joining comes first, so empty texts keep their spaces ({"Hi", "", "there"} gives "Hi
    // there"); trimming comes last so spaces produced from control characters at the ends are
    // removed.
    std::string text =
        trimWhitespaceAndNewlines(replaceControlCharacters(joinResultTexts(texts)));
    logLine("[Lumvo] Transcribed: \"" + text + "\"");
    // Empty when the recording held only dropped annotations or blank texts.
    if (text.empty()) logLine("[Lumvo] No speech in the recording");
    return text;
}
