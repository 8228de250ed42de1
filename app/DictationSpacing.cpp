/*
 * Decides whether a new dictation needs a leading space. remember records the window, the time and
 * how the last paste ended. spaced adds one space only when the new text goes to the same window
 * within followWindow, the last paste ended in neither whitespace nor CJK, and the new text starts
 * with neither whitespace, closing punctuation nor CJK. For each paste, spaced must run before
 * remember.
 */
#include "DictationSpacing.h"

#include <cstdint>

namespace {

// The code point at the start of `s`, or the last one with `fromEnd`; 0 when empty.
char32_t edgeCodePoint(const std::string& s, bool fromEnd) {
    if (s.empty()) return 0;
    size_t i = 0;
    if (fromEnd) {
        // UTF-8 continuation bytes have the form 10xxxxxx, so stepping back over them reaches the
        // lead byte of the last character.
        i = s.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t len = b < 0x80           ? 1
                       : (b >> 5) == 0x6  ? 2
                       : (b >> 4) == 0xE  ? 3
                       : (b >> 3) == 0x1E ? 4
                                          : 1;
    // A lead byte that matches no pattern is returned as a one-byte value. For example, "é" is
    // 0xC3 0xA9: length 2, 0xC3 & 0x1F gives 0x03, then (0x03 << 6) | 0x29 gives 0xE9.
    if (len == 1) return b;
    char32_t c = b & (0x7F >> len);
    for (size_t k = 1; k < len && i + k < s.size(); ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return c;
}

bool isSpace(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0 || c == 0x3000 ||
           (c >= 0x2000 && c <= 0x200A);
}

// Punctuation that attaches to what precedes it.
bool isClosingPunctuation(char32_t c) {
    switch (c) {
        case '.':
        case ',':
        case ';':
        case ':':
        case '!':
        case '?':
        case ')':
        case ']':
        case '}':
        case '%':
        case 0x2026:  // …
        case 0x201D:
        case 0x2019:
        case 0x00BB:  // ” ’ »
            return true;
        default:
            return false;
    }
}

// Scripts written without spaces between words and sentences.
bool isCjk(char32_t c) {
    return (c >= 0x3000 && c <= 0x30FF) ||  // CJK punctuation, kana
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||  // full-width forms
           (c >= 0x20000 && c <= 0x3FFFF);
}

}  // namespace

std::string DictationSpacing::spaced(const std::string& text, const std::string& window,
                                     Clock::time_point now) const {
    // Text is returned unchanged when there is no earlier paste, when the text is empty, when the
    // window differs, when the gap exceeds followWindow, or when now is before the last paste.
    if (!last || text.empty() || last->window != window || now - last->at > followWindow ||
        now < last->at)
        return text;
    if (last->endedWithSpace || last->endedWithCjk) return text;
    const char32_t first = edgeCodePoint(text, false);
    if (isSpace(first) || isClosingPunctuation(first) || isCjk(first)) return text;
    // For example, after "Hello." in the same window, "world" becomes " world", while ", then"
    // stays as it is.
    return " " + text;
}

void DictationSpacing::remember(const std::string& pasted, const std::string& window,
                                Clock::time_point now) {
    if (pasted.empty()) return;
    const char32_t end = edgeCodePoint(pasted, true);
    // Each paste replaces the record; empty pastes are skipped and leave the earlier one in place.
    last = Paste{window, now, isSpace(end), isCjk(end)};
}
