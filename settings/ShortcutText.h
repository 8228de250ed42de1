// The stored text of a shortcut: a chord in Qt's portable key-sequence text ("Alt+Space",
// "Ctrl+Alt+D", "Meta+F9"), or one modifier key on its own, with its side ("Right Ctrl",
// "Left Alt", "Right Shift", "Left Meta").
#pragma once

#include <QKeyCombination>
#include <QString>
#include <optional>

enum class KeySide { left, right };

// A modifier key pressed and released alone.
struct LoneModifier {
    Qt::Key key;  // Qt::Key_Control, Key_Alt, Key_Shift or Key_Meta
    KeySide side;
    bool operator==(const LoneModifier&) const = default;
};

// One of the two forms; exactly one member is set.
struct Shortcut {
    std::optional<QKeyCombination> chord;  // a non-modifier key with any modifiers
    std::optional<LoneModifier> lone;
};

// The shortcut of `text` (case and spaces around '+' do not matter), or none when the text
// is not one chord of a known non-modifier key nor a lone modifier's name.
std::optional<Shortcut> parseShortcut(const QString& text);
// The canonical text: "Alt+Space", "Right Ctrl".
QString shortcutText(const Shortcut& shortcut);
// The canonical text of `text`, or an empty string when it does not parse.
QString normalizeShortcutText(const QString& text);
bool isModifierKey(int key);
