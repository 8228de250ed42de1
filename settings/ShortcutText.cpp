/*
 * Converts shortcut text to a Shortcut and back, for both the lone-modifier form and the
 * single-chord form. parseShortcut tries the two-word lone-modifier spelling first and otherwise
 * hands the text to QKeySequence's portable format. A chord is then accepted only if Qt's rewrite
 * names the same keys, so Qt cannot silently drop part of it. normalizeShortcutText chains parsing
 * and writing, so every accepted spelling maps to one canonical string.
 */
#include "ShortcutText.h"

#include <QKeySequence>
#include <QStringList>
#include <array>

namespace {

struct ModifierName {
    Qt::Key key;
    const char* name;  // as in the portable key-sequence text
};

// Only these four can form a lone shortcut; a LoneModifier with any other key writes as an empty
// string.
constexpr std::array<ModifierName, 4> kModifierNames = {{
    {Qt::Key_Control, "Ctrl"},
    {Qt::Key_Alt, "Alt"},
    {Qt::Key_Shift, "Shift"},
    {Qt::Key_Meta, "Meta"},
}};

// Whitespace is collapsed first, so "  right   CTRL " gives {Key_Control, right}, while "Ctrl"
// alone (one word) returns none.
std::optional<LoneModifier> parseLoneModifier(const QString& text) {
    const QStringList words = text.simplified().split(' ');
    if (words.size() != 2) return std::nullopt;
    KeySide side;
    if (words[0].compare("left", Qt::CaseInsensitive) == 0) {
        side = KeySide::left;
    } else if (words[0].compare("right", Qt::CaseInsensitive) == 0) {
        side = KeySide::right;
    } else {
        return std::nullopt;
    }
    for (const ModifierName& modifier : kModifierNames)
        if (words[1].compare(QLatin1String(modifier.name), Qt::CaseInsensitive) == 0)
            return LoneModifier{modifier.key, side};
    return std::nullopt;
}

// Lower-cased and sorted, so "shift+ctrl+d" and "Ctrl+Shift+D" both give ["ctrl", "d", "shift"],
// and a comparison ignores case and order.
QStringList sortedNames(const QString& chord) {
    QStringList names = chord.toLower().split('+');
    names.sort();
    return names;
}

}  // namespace

// Covers lock keys, AltGr, Super and Hyper as well as the four chord modifiers; none of these may
// be a chord's main key.
bool isModifierKey(int key) {
    switch (key) {
        case Qt::Key_Control:
        case Qt::Key_Alt:
        case Qt::Key_Shift:
        case Qt::Key_Meta:
        case Qt::Key_AltGr:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
            return true;
        default:
            return false;
    }
}

std::optional<Shortcut> parseShortcut(const QString& text) {
    if (auto lone = parseLoneModifier(text)) return Shortcut{std::nullopt, lone};
    // QKeySequence reads "Ctrl+Alt+D, X" as two chords and unknown names as Key_unknown.
    QString compact = text.trimmed();
    // Single spaces on either side of '+' are dropped, so "Ctrl + D" becomes "Ctrl+D".
    compact.replace(QLatin1String(" +"), QLatin1String("+"));
    compact.replace(QLatin1String("+ "), QLatin1String("+"));
    if (compact.isEmpty() || compact.contains(',')) return std::nullopt;
    const QKeySequence sequence = QKeySequence::fromString(compact, QKeySequence::PortableText);
    if (sequence.count() != 1) return std::nullopt;
    const QKeyCombination chord = sequence[0];
    const int key = chord.key();
    // A real main key is required, so "Ctrl" or "Ctrl+Shift" on their own are rejected.
    if (key == Qt::Key_unknown || key == 0 || isModifierKey(key)) return std::nullopt;
    // Qt skips what it cannot read ("Ctrl+Ctrl+D", unknown modifier names): the text must
    // write back as the same names, apart from case and order.
    if (sortedNames(sequence.toString(QKeySequence::PortableText)) != sortedNames(compact))
        return std::nullopt;
    return Shortcut{chord, std::nullopt};
}

QString shortcutText(const Shortcut& shortcut) {
    if (shortcut.lone) {
        for (const ModifierName& modifier : kModifierNames) {
            if (modifier.key != shortcut.lone->key) continue;
            return QString(shortcut.lone->side == KeySide::left ? "Left " : "Right ") +
                   modifier.name;
        }
        return {};
    }
    // For example, Alt with Key_Space writes as "Alt+Space".
    if (shortcut.chord) return QKeySequence(*shortcut.chord).toString(QKeySequence::PortableText);
    return {};
}

// For example, "alt + space" gives "Alt+Space"; text that does not parse gives an empty QString.
QString normalizeShortcutText(const QString& text) {
    const std::optional<Shortcut> shortcut = parseShortcut(text);
    return shortcut ? shortcutText(*shortcut) : QString();
}
