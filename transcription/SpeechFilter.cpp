#include "SpeechFilter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "TextJoining.h"

double peakLevelDbfs(const AudioFrames& frames) {
    constexpr size_t window = kAudioSampleRate / 50;  // 20 ms
    double loudest = 0.0;
    for (size_t begin = 0; begin < frames.size(); begin += window) {
        const size_t end = std::min(frames.size(), begin + window);
        double sum = 0.0;
        for (size_t i = begin; i < end; ++i) sum += double(frames[i]) * frames[i];
        loudest = std::max(loudest, sum / double(end - begin));
    }
    if (!(loudest > 0.0)) return -std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(loudest);
}

namespace {

constexpr std::string_view kMusicNotes[] = {"\xE2\x99\xAA", "\xE2\x99\xAB", "\xE2\x99\xAC"};

bool isFiller(char c) {
    return c == ' ' || c == '.' || c == ',' || c == '!' || c == '?' || c == ';' || c == ':' ||
           c == '-' || c == '\t';
}

// True when `text` opens an annotation that it does not close: "(engine" of a segment whose
// next one says " revving)".
bool opensAnnotation(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    const char open = text[first];
    const char close = open == '[' ? ']' : open == '(' ? ')' : open == '*' ? '*' : '\0';
    return close != '\0' && text.find(close, first + 1) == std::string_view::npos;
}

// A segment's text without the special tokens ("<|0.00|>") it may carry.
std::string withoutSpecialTokens(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t open = text.find("<|", i);
        const size_t close = open == std::string::npos ? open : text.find("|>", open + 2);
        if (close == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, open - i);
        i = close + 2;
    }
    return out;
}

}  // namespace

bool isNonSpeechAnnotation(std::string_view text) {
    bool sawAnnotation = false;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (isFiller(c)) {
            ++i;
            continue;
        }
        bool note = false;
        for (std::string_view n : kMusicNotes) {
            if (text.substr(i, n.size()) == n) {
                i += n.size();
                note = true;
                break;
            }
        }
        if (note) {
            sawAnnotation = true;
            continue;
        }
        const char close = c == '[' ? ']' : c == '(' ? ')' : c == '*' ? '*' : '\0';
        if (close == '\0') return false;
        const size_t end = text.find(close, i + 1);
        // An unclosed or empty pair is not an annotation.
        if (end == std::string_view::npos || end == i + 1) return false;
        sawAnnotation = true;
        i = end + 1;
    }
    return sawAnnotation;
}

std::vector<std::string> speechTexts(const std::vector<engine::TranscriptionResult>& results,
                                     std::vector<std::string>& dropped) {
    std::vector<std::string> texts;
    texts.reserve(results.size());
    for (const auto& result : results) {
        if (result.segments.empty()) {
            if (isNonSpeechAnnotation(result.text)) {
                dropped.push_back(trimWhitespaceAndNewlines(result.text));
                texts.emplace_back();
            } else {
                texts.push_back(result.text);
            }
            continue;
        }
        // The whole text is kept as decoded unless a segment goes: decoding the segments
        // one by one could split a character that spans two of them.
        // An annotation may span segments: a run that opens one is judged up to its close.
        std::string kept;
        bool anyDropped = false;
        const auto& segments = result.segments;
        std::vector<std::string> plain;
        for (const auto& segment : segments) plain.push_back(withoutSpecialTokens(segment.text));
        for (size_t i = 0; i < plain.size();) {
            std::string run = plain[i];
            size_t end = i + 1;
            while (opensAnnotation(run) && end < plain.size()) run += plain[end++];
            if (isNonSpeechAnnotation(run)) {
                dropped.push_back(trimWhitespaceAndNewlines(run));
                anyDropped = true;
                i = end;
            } else {
                kept += plain[i];
                ++i;
            }
        }
        texts.push_back(anyDropped ? trimWhitespaceAndNewlines(kept) : result.text);
    }
    return texts;
}
