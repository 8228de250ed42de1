/*
 * Builds the about text as one string. Section headings are horizontal rules padded to a fixed
 * width counted in code points, so the multibyte rule character does not shorten them.
 */
#include "AboutText.h"

#include <vector>

#include "LumvoVersion.h"

namespace {

constexpr int kRuleLength = 38;  // characters (code points), not bytes
constexpr const char* kRuleChar = "\u2500";

// Code points in a UTF-8 string.
int codePoints(const std::string& s) {
    int n = 0;
    // Counts every byte except UTF-8 continuation bytes (10xxxxxx); U+2500 takes three bytes but
    // counts once.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::string aboutSectionRule(const std::string& name) {
    // For "Features": two rule characters, the spaces and the name make 12 code points, so 26 more
    // are appended. A name already at or over the width gets no padding and is not cut.
    std::string rule = std::string(kRuleChar) + kRuleChar + " " + name + " ";
    for (int n = codePoints(rule); n < kRuleLength; ++n) rule += kRuleChar;
    return rule;
}

std::string aboutInformativeText() {
    // LUMVO_VERSION is joined to the literals around it at compile time, so it must expand to a
    // string literal.
    const std::vector<std::string> lines = {
        "Local, offline voice-to-text for Linux.",
        "Hold Alt + Space to dictate \u2014 text appears at your cursor in any app.",
        "",
        aboutSectionRule("Features"),
        "\u2022 100% offline \u2014 audio never leaves your computer",
        "\u2022 Powered by OpenAI Whisper large-v3 running on your CPU (Lumvo Whisper engine)",
        "\u2022 Real-time FFT spectrum visualizer during recording",
        "\u2022 Translate speech to English from any language",
        "\u2022 Works in any app \u2014 no integration required",
        "",
        aboutSectionRule("Open Source Libraries"),
        "\u2022 Lumvo Whisper engine by the Lumvo developers \u2014 oneDNN/CPU Whisper inference",
        "\u2022 OpenAI Whisper large-v3 \u2014 state-of-the-art speech recognition model",
        "\u2022 FFTW \u2014 real-time FFT frequency analysis",
        "\u2022 PulseAudio & libsoxr \u2014 microphone capture & audio conversion",
        "\u2022 X11 XKB & XTEST \u2014 system-wide hotkey detection & typing",
        "",
        aboutSectionRule("Created by"),
        "\u2022 Lumvo " LUMVO_VERSION ", by the Lumvo developers",
        "\u2022 Built with Qt, on the Whisper models published by OpenAI",
    };
    std::string text;
    // Lines are joined with '\n' only between entries, with no trailing newline; empty entries
    // become blank lines.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}
