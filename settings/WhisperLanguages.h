// The languages Whisper's multilingual vocabulary holds (large-v3's 100), by code.
#pragma once

#include <QString>
#include <vector>

struct WhisperLanguage {
    const char* code;  // "en", "de", "yue", ...
    const char* name;  // English name: "English", "German", "Cantonese", ...
};

// In the vocabulary's order (English first), as the model's language tokens are.
const std::vector<WhisperLanguage>& whisperLanguages();
bool isWhisperLanguage(const QString& code);
