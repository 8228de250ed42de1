#include "CustomWords.h"

#include <exception>

#include "Log.h"
#include "TextJoining.h"

void CustomWords::set(const std::string& text) {
    std::string trimmed = trimWhitespaceAndNewlines(text);
    std::lock_guard lock(mutex);
    if (trimmed == words) return;
    words = std::move(trimmed);
    tokens.clear();
    encodedFor.reset();
}

std::vector<int> CustomWords::tokensFor(const std::shared_ptr<SpeechEngine>& engine) {
    std::lock_guard lock(mutex);
    if (!engine || words.empty()) return {};
    if (encodedFor.lock() != engine) {
        try {
            tokens = engine->encodeText(" " + words);
            logLine("[Lumvo] Custom words: " + std::to_string(tokens.size()) +
                    " tokens of previous text before every dictation");
        } catch (const std::exception& e) {
            tokens.clear();
            logLine(std::string("[Lumvo] Custom words left out: ") + e.what());
        }
        encodedFor = engine;
    }
    return tokens;
}
