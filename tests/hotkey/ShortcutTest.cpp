// The shortcut's text: what is read, what is refused, the canonical text written back, and
// the X11 keysyms a chord is grabbed by.
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <Qt>

#include "KeyChord.h"
#include "X11KeySymbols.h"

namespace {

TEST(ShortcutText, AcceptedTextReadsToItsChordAndCanonicalText) {
    struct Case {
        const char* text;
        const char* canonical;
        KeyChord chord;
    };
    constexpr uint32_t alt = ModifierFlag::alt, ctrl = ModifierFlag::control,
                       shift = ModifierFlag::shift, meta = ModifierFlag::super;
    const Case cases[] = {
        {"Alt+Space", "Alt+Space", {Qt::Key_Space, alt}},
        {"alt+space", "Alt+Space", {Qt::Key_Space, alt}},
        {"  Alt+Ctrl+d ", "Ctrl+Alt+D", {Qt::Key_D, ctrl | alt}},
        {"F9", "F9", {Qt::Key_F9, 0}},
        {"Shift+F12", "Shift+F12", {Qt::Key_F12, shift}},
        {"Meta+D", "Meta+D", {Qt::Key_D, meta}},
        {"Ctrl+Shift+Space", "Ctrl+Shift+Space", {Qt::Key_Space, ctrl | shift}},
        {"Media Play", "Media Play", {Qt::Key_MediaPlay, 0}},
        {"Pause", "Pause", {Qt::Key_Pause, 0}},
        // Lone modifiers, with a side or either key.
        {"Right Ctrl", "Right Ctrl", {Qt::Key_Control, 0, KeySide::right}},
        {"left alt", "Left Alt", {Qt::Key_Alt, 0, KeySide::left}},
        {"Ctrl", "Ctrl", {Qt::Key_Control, 0, KeySide::either}},
        {"RIGHT  SUPER", "Right Meta", {Qt::Key_Meta, 0, KeySide::right}},
        {"Left Shift", "Left Shift", {Qt::Key_Shift, 0, KeySide::left}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ParsedShortcut parsed = parseShortcut(c.text);
        ASSERT_TRUE(parsed.chord) << parsed.error;
        EXPECT_EQ(*parsed.chord, c.chord);
        EXPECT_EQ(shortcutText(*parsed.chord), c.canonical);
        // What is written is read back to the same chord.
        EXPECT_EQ(parseShortcut(c.canonical).chord, parsed.chord);
    }
}

TEST(ShortcutText, UnusableTextIsRefusedWithAReason) {
    const char* refused[] = {"", "   ", "Foo", "Ctrl+", "Ctrl+Alt+D+E", "Middle Ctrl", "Ctrl+Shift",
                             "Ctrl+A, B",  // a sequence of two keys
                             "Num+5",      // keypad chords
                             // Escape cancels a dictation.
                             "Esc", "Ctrl+Esc",
                             // Keys that type or move the cursor would be taken from every program.
                             "Space", "D", "Shift+D", "Shift+Space", "Tab", "Return", "Backspace",
                             "Del", "Left", "PgDown", "Ä"};
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        ParsedShortcut parsed = parseShortcut(text);
        EXPECT_FALSE(parsed.chord);
        EXPECT_FALSE(parsed.error.empty());
    }
}

TEST(X11KeySymbols, ChordsMapToTheKeysymsTheyAreGrabbedBy) {
    struct Case {
        const char* text;
        std::vector<xcb_keysym_t> keysyms;
    };
    const Case cases[] = {
        {"Alt+Space", {XK_space}},
        {"Ctrl+Alt+D", {XK_d}},  // keyboards carry the small letter unshifted
        {"Ctrl+Alt+7", {XK_7}},
        {"Ctrl+Alt+Ä", {XK_adiaeresis}},
        {"F1", {XK_F1}},
        {"F9", {XK_F9}},
        {"F35", {XK_F35}},
        {"Pause", {XK_Pause}},
        {"Alt+Return", {XK_Return}},
        {"Ctrl+PgUp", {XK_Page_Up}},
        {"Media Play", {XF86XK_AudioPlay}},
        {"Volume Down", {XF86XK_AudioLowerVolume}},
        {"Right Ctrl", {XK_Control_R}},
        {"Left Ctrl", {XK_Control_L}},
        {"Ctrl", {XK_Control_L, XK_Control_R}},
        {"Left Shift", {XK_Shift_L}},
        {"Left Alt", {XK_Alt_L}},
        {"Right Alt", {XK_Alt_R, XK_ISO_Level3_Shift}},  // AltGr on many layouts
        {"Meta", {XK_Super_L, XK_Super_R}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ParsedShortcut parsed = parseShortcut(c.text);
        ASSERT_TRUE(parsed.chord) << parsed.error;
        EXPECT_EQ(keysymsFor(*parsed.chord), c.keysyms);
    }
    EXPECT_EQ(keysymsFor(escapeChord()), std::vector<xcb_keysym_t>{XK_Escape});
    EXPECT_TRUE(keysymsFor(KeyChord{Qt::Key_unknown, ModifierFlag::alt}).empty());
}

}  // namespace
