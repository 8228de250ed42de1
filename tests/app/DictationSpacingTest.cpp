// Consecutive dictations into one window are separated the way a typist would.
#include <gtest/gtest.h>

#include "DictationSpacing.h"

namespace {

using Clock = DictationSpacing::Clock;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(DictationSpacing, FollowsTheRulesOfATypist) {
    struct Case {
        const char* name;
        const char* previous;  // nullptr: nothing pasted before
        const char* previousWindow;
        Clock::duration since;
        const char* text;
        const char* window;
        const char* expected;
    };
    // Ten seconds is well inside the time window; the "minutes later" and "just inside the window"
    // cases probe its edge, where five minutes still adds a space and six minutes does not.
    const Clock::duration soon = seconds(10);
    const Case cases[] = {
        {"first dictation", nullptr, "", soon, "Yes.", "w", "Yes."},
        {"follows into the same window", "Yes.", "w", soon, "Yes.", "w", " Yes."},
        {"another window", "Yes.", "w", soon, "Yes.", "v", "Yes."},
        {"minutes later", "Yes.", "w", minutes(6), "Yes.", "w", "Yes."},
        {"just inside the window", "Yes.", "w", minutes(5), "Yes.", "w", " Yes."},
        {"previous ended with a space", "Yes. ", "w", soon, "Yes.", "w", "Yes."},
        {"starts with punctuation", "I think so", "w", soon, ", but no.", "w", ", but no."},
        {"starts with a full stop", "The end", "w", soon, ".", "w", "."},
        {"starts with an opening quote", "He said", "w", soon, "\"Go.\"", "w", " \"Go.\""},
        {"starts with a space already", "Yes.", "w", soon, " Yes.", "w", " Yes."},
        {"Chinese follows Chinese", "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82", "w", soon,
         "\xE8\xB0\xA2\xE8\xB0\xA2", "w", "\xE8\xB0\xA2\xE8\xB0\xA2"},
        {"accented letters are words", "D\xC3\xA9j\xC3\xA0", "w", soon, "\xC3\x89t\xC3\xA9", "w",
         " \xC3\x89t\xC3\xA9"},
        {"unknown windows count as one", "Yes.", "", soon, "Yes.", "", " Yes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh DictationSpacing for each case, so nothing remembered by one case reaches the
        // next.
        DictationSpacing spacing;
        // Every case measures from the same zero time point, and the new dictation comes `since`
        // after it.
        const Clock::time_point start{};
        // Without a previous paste there is no history, and the first case expects the text back
        // unchanged.
        if (c.previous) spacing.remember(c.previous, c.previousWindow, start);
        EXPECT_EQ(spacing.spaced(c.text, c.window, start + c.since), c.expected);
    }
}

// Three dictations in a row read "A. A. A.", and the space counts as part of what was pasted.
TEST(DictationSpacing, ThreeInARow) {
    DictationSpacing spacing;
    Clock::time_point t{};
    std::string typed;
    for (int i = 0; i < 3; ++i) {
        // The first pass has no history and returns "A."; the later passes follow "A." in the same
        // window and return " A.".
        const std::string pasted = spacing.spaced("A.", "w", t);
        typed += pasted;
        // What is remembered is the spaced output, so the second paste " A." still ends in "." and
        // the third dictation gets its space as well.
        spacing.remember(pasted, "w", t);
        // Five seconds between dictations keeps every one of them inside the time window.
        t += seconds(5);
    }
    EXPECT_EQ(typed, "A. A. A.");
}

}  // namespace
