/*
 * Puts the Whisper engine behind the SpeechEngine interface. The factory has the model store
 * ensure the model's directory, forwarding download progress and store log lines, then loads the
 * engine from that directory with its diagnostics prefixed "[Lumvo] ". A load that fails with an
 * EngineError marks the model incomplete in the store and is rethrown as a runtime_error whose
 * message tells what happens next. Each transcription logs its duration, task and language, then
 * returns freed heap memory to the system.
 */
#include "WhisperSpeechEngine.h"

#include <malloc.h>

#include <cstdio>
#include <stdexcept>

#include "Log.h"
#include "ModelStore.h"
#include "engine/text/Tokenizer.h"

namespace {

class WhisperSpeechEngine : public SpeechEngine {
public:
    explicit WhisperSpeechEngine(std::unique_ptr<engine::WhisperEngine> engine)
        : whisper(std::move(engine)) {}

    std::vector<engine::TranscriptionResult> transcribe(
        const std::vector<float>& samples16k, const engine::DecodingSettings& settings) override {
        char seconds[32];
        // Samples are at 16 kHz: 48000 samples print as "3.00".
        std::snprintf(seconds, sizeof seconds, "%.2f", samples16k.size() / 16000.0);
        logLine(std::string("[Lumvo] Decoding ") + seconds + " s of audio: task " +
                (settings.task == engine::Task::Translate ? "translate" : "transcribe") +
                ", language " + settings.language.value_or("detected"));
        std::vector<engine::TranscriptionResult> results =
            whisper->transcribe(samples16k, settings);
        // A transcription's working buffers (tens of MB) are freed on whichever pool thread
        // ran it; hand them back so that resident memory does not settle per thread arena.
        malloc_trim(0);
        return results;
    }

    std::vector<int> encodeText(const std::string& text) override {
        return whisper->tokenizer().encode(text);
    }

private:
    std::unique_ptr<engine::WhisperEngine> whisper;
};

void logEngineLine(const std::string& line) {
    logLine("[Lumvo] " + line);
}

}  // namespace

std::shared_ptr<SpeechEngine> makeWhisperSpeechEngine(const std::string& name,
                                                      const DownloadProgress& progress) {
    engine::ModelStore store;
    std::filesystem::path dir = store.ensureModel(
        name,
        [&progress](std::uint64_t done, std::uint64_t total) {
            // Converts the store's unsigned counts to DownloadProgress's long long; an empty
            // progress function is skipped.
            if (progress) progress(static_cast<long long>(done), static_cast<long long>(total));
        },
        [](const std::string& line) { logLine(line); });

    engine::WhisperEngine::Options options;
    options.logger = logEngineLine;
    try {
        return std::make_shared<WhisperSpeechEngine>(
            engine::WhisperEngine::fromDirectory(dir.string(), options));
    } catch (const engine::EngineError& e) {
        // A file of the model cannot be used: it is checked against the server again next time.
        std::string next =
            ". The model's files are checked and downloaded again on the next start of Lumvo";
        // If the model cannot be marked, that failure's reason replaces the promise of a new
        // check, which would not come true.
        try {
            store.markIncomplete(name);
        } catch (const std::exception& failure) {
            next = ". " + std::string(failure.what());
        }
        // The message is the engine's error followed by `next`, so the caller sees both the cause
        // and the consequence.
        throw std::runtime_error(e.what() + next);
    }
}
