// The shortcut as a platform-neutral chord, and its text: Qt's portable key-sequence text
// ("Alt+Space", "Ctrl+Alt+D", "F9") or a lone modifier ("Right Ctrl", "Left Alt", "Ctrl").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Modifier bits of a chord and of a key event.
namespace ModifierFlag {
constexpr uint32_t shift = 1u << 0;
constexpr uint32_t control = 1u << 1;
constexpr uint32_t alt = 1u << 2;
constexpr uint32_t super = 1u << 3;  // Qt's Meta
}  // namespace ModifierFlag

// Which of the two keys of a lone modifier; `either` accepts both.
enum class KeySide { either, left, right };

struct KeyChord {
    int key = 0;                     // a Qt::Key; Qt::Key_Control, _Shift, _Alt or _Meta when lone
    uint32_t modifiers = 0;          // ModifierFlag bits held with `key`; 0 for a lone modifier
    KeySide side = KeySide::either;  // lone modifiers only

    bool isLoneModifier() const;
    bool operator==(const KeyChord&) const = default;
};

struct ParsedShortcut {
    std::optional<KeyChord> chord;
    std::string error;  // why the text is refused, when chord is empty
};

// Reads shortcut text. Chords are Qt's portable key-sequence text of one key with its
// modifiers (case does not matter). A lone modifier is "Ctrl", "Shift", "Alt" or "Meta"
// ("Super" too), either key, or one key with "Left " or "Right " before it.
// Refused: more than one key in sequence, keypad ("Num+") chords, Escape (it cancels a
// dictation), and keys that type or move the cursor (letters, Space, Tab, Return,
// Backspace, Delete, arrows, Home/End/PgUp/PgDown) without Ctrl, Alt or Meta, which would
// be taken from every application.
ParsedShortcut parseShortcut(std::string_view text);

// The canonical text of `chord`, which parseShortcut reads back to the same chord.
std::string shortcutText(const KeyChord& chord);

// The chord that cancels a recording.
KeyChord escapeChord();
