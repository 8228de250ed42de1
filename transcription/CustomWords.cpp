#include "CustomWords.h"

#include <exception>

#include "Log.h"
#include "TextJoining.h"

namespace {

// The engine keeps the prompt's last (text context / 2 - 1) tokens, 223 of Whisper's 448, and
// encoding is quadratic in a word's length: of longer words only the last 4 KiB are encoded
// (at least 256 tokens), from a whitespace on, else from a character's start.
constexpr size_t kMaxBytes = 4096;

std::string lastBytes(std::string text) {
    if (text.size() <= kMaxBytes) return text;
    size_t start = text.find_first_of(" \t\n\r", text.size() - kMaxBytes);
    if (start == std::string::npos) {
        start = text.size() - kMaxBytes;
        while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            ++start;
    }
    return trimWhitespaceAndNewlines(text.substr(start));
}

}  // namespace

void CustomWords::set(const std::string& text) {
    std::string trimmed = lastBytes(trimWhitespaceAndNewlines(text));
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
