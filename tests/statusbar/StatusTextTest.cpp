// The tray's state table, first-line and progress texts, and the About text, without a
// display.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "AboutText.h"
#include "LumvoVersion.h"
#include "StatusAppearance.h"

namespace {

// Counts UTF-8 code points by skipping continuation bytes (those of the form 10xxxxxx), so a
// three-byte character such as U+2500 counts once.
int codePoints(const std::string& s) {
    int n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Table-driven: each row gives one status and all five texts it must map to. The empty error
// message still yields the "Error: " prefix with its trailing space.
TEST(StatusAppearance, EachStatusHasItsSymbolDescriptionTreatmentAndText) {
    struct Case {
        AppStatus status;
        const char* symbol;
        const char* description;
        IconTreatment treatment;
        const char* text;
        const char* title;
    };
    const Case cases[] = {
        {AppStatus::ready(), "waveform", "Lumvo - Ready", IconTreatment::mask, "Ready",
         "Lumvo \u2014 Ready"},
        {AppStatus::recording(), "waveform.circle.fill", "Recording", IconTreatment::orange,
         "Recording...", "Lumvo \u2014 Recording..."},
        {AppStatus::transcribing(), "waveform.badge.magnifyingglass", "Transcribing",
         IconTreatment::orange, "Transcribing...", "Lumvo \u2014 Transcribing..."},
        {AppStatus::loading(), "arrow.down.circle", "Loading", IconTreatment::mask,
         "Loading model...", "Lumvo \u2014 Loading model..."},
        {AppStatus::error("Mic error"), "exclamationmark.triangle", "Error", IconTreatment::mask,
         "Error: Mic error", "Lumvo \u2014 Error: Mic error"},
        {AppStatus::error(""), "exclamationmark.triangle", "Error", IconTreatment::mask,
         "Error: ", "Lumvo \u2014 Error: "},
    };
    for (const Case& c : cases) {
        // Labels any failure with the status's string form, so the failing row can be told apart.
        SCOPED_TRACE(toString(c.status));
        const StatusAppearance a = statusAppearance(c.status);
        EXPECT_EQ(a.symbolName, c.symbol);
        EXPECT_EQ(a.description, c.description);
        EXPECT_EQ(a.treatment, c.treatment);
        EXPECT_EQ(a.statusText, c.text);
        // menuTitle puts "Lumvo — " before the status text, as the title column shows.
        EXPECT_EQ(menuTitle(a.statusText), c.title);
    }
}

// Rows show that the percent is truncated, not rounded. For example, 1.3 of 3.1 GB is 41.9%, which
// reads 41%, and 75 of 151 MB is 49.7%, which reads 49%. The unit follows the total: GB with one
// decimal, MB whole. Done is shown in that same unit, as in "0.0 of 3.1 GB".
TEST(StatusAppearance, DownloadProgressReadsPercentAndSizes) {
    struct Case {
        long long done, total;
        const char* text;
    };
    // 3'087'007'744 bytes reads as 3.1 GB, so GB here is 10^9 bytes. A negative done is shown as
    // 0, and a total of zero or less gives the empty string.
    const Case cases[] = {
        {1'300'000'000, 3'100'000'000, "41% (1.3 of 3.1 GB)"},
        {1'302'000'000, 3'100'000'000, "42% (1.3 of 3.1 GB)"},
        {0, 3'087'007'744, "0% (0.0 of 3.1 GB)"},
        {3'087'007'744, 3'087'007'744, "100% (3.1 of 3.1 GB)"},
        {75'000'000, 151'000'000, "49% (75 of 151 MB)"},
        {200'000'000, 100'000'000, "100% (100 of 100 MB)"},  // done past total is clamped
        {-5, 100'000'000, "0% (0 of 100 MB)"},
        {10, 0, ""},  // no total: nothing to show
        {10, -1, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(downloadProgressText(c.done, c.total), c.text);
}

// Keeps empty pieces between separators. Text with no '\n' gives one element, and a trailing '\n'
// would add an empty last element.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

TEST(AboutText, HasTwentyLinesWithThreeRulesOfThirtyEightCharacters) {
    const std::string text = aboutInformativeText();
    ASSERT_FALSE(text.empty());
    // A trailing newline would make splitLines report an extra empty line and break the count of
    // 20.
    EXPECT_NE(text.back(), '\n');
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_EQ(lines.size(), 20u);
    for (int i : {2, 9, 16}) EXPECT_EQ(lines[i], "") << "line " << i + 1;

    const std::pair<int, const char*> rules[] = {
        {3, "\u2500\u2500 Features \u2500"},
        {10, "\u2500\u2500 Open Source Libraries \u2500"},
        {17, "\u2500\u2500 Created by \u2500"}};
    for (auto [index, head] : rules) {
        SCOPED_TRACE(lines[index]);
        EXPECT_EQ(codePoints(lines[index]), 38);
        // rfind with position 0 is a starts-with test: it returns 0 only if the line begins with
        // the head.
        EXPECT_EQ(lines[index].rfind(head, 0), 0u);
        // Nothing but U+2500 after the name.
        const std::string tail = lines[index].substr(std::string(head).size());
        // Steps by three bytes because U+2500 takes three bytes in UTF-8. A tail whose length is
        // not a multiple of three fails on its shorter last piece.
        for (size_t k = 0; k < tail.size(); k += 3) EXPECT_EQ(tail.substr(k, 3), "\u2500");
    }
    // The rule is 2 dashes, then " Features " (10 code points), then 26 dashes, which makes 38.
    EXPECT_EQ(lines[3], "\u2500\u2500 Features \u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
                        "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
                        "\u2500\u2500\u2500\u2500\u2500\u2500\u2500");

    EXPECT_EQ(lines[0], "Local, offline voice-to-text for Linux.");
    EXPECT_EQ(lines[1],
              "Hold Alt + Space to dictate \u2014 text appears at your cursor in any app.");
    EXPECT_EQ(lines[4], "\u2022 100% offline \u2014 audio never leaves your computer");
    EXPECT_EQ(lines[6], "\u2022 Real-time FFT spectrum visualizer during recording");
    EXPECT_EQ(lines[12],
              "\u2022 OpenAI Whisper large-v3 \u2014 state-of-the-art speech recognition model");
    // About shows the version that --version prints and the package carries.
    EXPECT_EQ(lines[18],
              std::string("\u2022 Lumvo ") + LUMVO_VERSION + ", by the Lumvo developers");
    // Bullet lines: features 5-9, libraries 12-16, credits 19-20.
    for (int i : {4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 18, 19}) {
        EXPECT_EQ(lines[i].rfind("\u2022 ", 0), 0u) << "line " << i + 1;
    }
    // Library lines name what this build uses; nothing names the other platform.
    for (const char* name : {"FFTW", "PulseAudio", "libsoxr", "XTEST", "oneDNN"}) {
        // Plain case-sensitive substring searches over the whole text, not per line.
        EXPECT_NE(text.find(name), std::string::npos) << name;
    }
    for (const char* foreign : {"macOS", "Mac", "Option", "Neural Engine", "CoreML", "vDSP",
                                "AVFoundation", "CGEvent"}) {
        // Being a substring search, "Mac" also rejects any longer word that contains it.
        EXPECT_EQ(text.find(foreign), std::string::npos) << foreign;
    }
}

// Both a one-letter name and the longest section name must pad out to exactly 38 code points.
TEST(AboutText, SectionRuleFillsToThirtyEight) {
    EXPECT_EQ(codePoints(aboutSectionRule("A")), 38);
    EXPECT_EQ(codePoints(aboutSectionRule("Open Source Libraries")), 38);
}

}  // namespace
