/*
 * Converts between shortcut text and KeyChord values. parseShortcut trims the text and tries the
 * lone-modifier form first. Otherwise it lets QKeySequence read Qt's portable text, refuses
 * sequences, bare modifier keys, keypad or group-switch chords, Escape and unmodified typing keys,
 * then maps Qt modifiers to ModifierFlag bits. shortcutText goes the other way, naming lone
 * modifiers from the same table and formatting other chords through QKeySequence, so both
 * directions agree on the canonical names.
 */
#include "KeyChord.h"

#include <QKeySequence>
#include <QString>
#include <array>

namespace {

// One row per modifier that may be a shortcut alone; parsing, naming and isLoneModifier all read
// this table.
struct LoneModifier {
    const char* name;  // canonical
    int key;
};
constexpr std::array<LoneModifier, 4> loneModifiers{{{"Ctrl", Qt::Key_Control},
                                                     {"Shift", Qt::Key_Shift},
                                                     {"Alt", Qt::Key_Alt},
                                                     {"Meta", Qt::Key_Meta}}};

// Wider than loneModifiers: AltGr, Super and Hyper keys also count, so none of them can be a
// chord's main key.
bool isModifierKey(int key) {
    return key == Qt::Key_Control || key == Qt::Key_Shift || key == Qt::Key_Alt ||
           key == Qt::Key_Meta || key == Qt::Key_AltGr || key == Qt::Key_Super_L ||
           key == Qt::Key_Super_R || key == Qt::Key_Hyper_L || key == Qt::Key_Hyper_R;
}

// Keys that type text or move the text cursor: grabbed without Ctrl, Alt or Meta they
// would be lost to every application.
bool isTypingKey(int key) {
    // Qt gives printable keys their character codes, all below Key_Escape, so letters, digits,
    // punctuation and Space land here.
    if (key < Qt::Key_Escape) return true;  // printable, Space included
    switch (key) {
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
        case Qt::Key_Backspace:
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Delete:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_Left:
        case Qt::Key_Up:
        case Qt::Key_Right:
        case Qt::Key_Down:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            return true;
        default:
            return false;
    }
}

// Case is folded first, so "RIGHT ctrl" gives KeyChord{Key_Control, 0, right}; the side prefix is
// cut with its space and any padding after it.
std::optional<KeyChord> parseLoneModifier(const QString& text) {
    QString rest = text.toLower();
    KeySide side = KeySide::either;
    if (rest.startsWith("left ")) {
        side = KeySide::left;
        rest = rest.mid(5).trimmed();
    } else if (rest.startsWith("right ")) {
        side = KeySide::right;
        rest = rest.mid(6).trimmed();
    }
    // Super is read as Meta, so the text written back says Meta.
    if (rest == "super") rest = "meta";
    for (const LoneModifier& m : loneModifiers)
        if (rest == QString(m.name).toLower()) return KeyChord{m.key, 0, side};
    return std::nullopt;
}

ParsedShortcut refused(const std::string& why) {
    return {std::nullopt, why};
}

}  // namespace

bool KeyChord::isLoneModifier() const {
    if (modifiers != 0) return false;
    for (const LoneModifier& m : loneModifiers)
        if (m.key == key) return true;
    return false;
}

ParsedShortcut parseShortcut(std::string_view text) {
    const QString trimmed = QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed();
    if (trimmed.isEmpty()) return refused("no shortcut given");
    // Matched first because the key checks below refuse any modifier key as a chord's main key.
    if (auto lone = parseLoneModifier(trimmed)) return {lone, {}};

    const QKeySequence sequence = QKeySequence::fromString(trimmed, QKeySequence::PortableText);
    // count() is the number of key combinations, so "Ctrl+K, Ctrl+D" stops here.
    if (sequence.count() > 1) return refused("one key with its modifiers, not a sequence of keys");
    const int key = sequence.count() == 1 ? sequence[0].key() : 0;
    if (key == 0 || key == Qt::Key_unknown || isModifierKey(key))
        return refused(
            "not a key with modifiers (such as Ctrl+Alt+D) or a lone modifier "
            "(such as Right Ctrl)");

    const Qt::KeyboardModifiers qtModifiers = sequence[0].keyboardModifiers();
    if (qtModifiers & (Qt::KeypadModifier | Qt::GroupSwitchModifier))
        return refused("keypad and group-switch chords are not supported");
    uint32_t modifiers = 0;
    if (qtModifiers & Qt::ShiftModifier) modifiers |= ModifierFlag::shift;
    if (qtModifiers & Qt::ControlModifier) modifiers |= ModifierFlag::control;
    if (qtModifiers & Qt::AltModifier) modifiers |= ModifierFlag::alt;
    if (qtModifiers & Qt::MetaModifier) modifiers |= ModifierFlag::super;

    // Kept free because escapeChord cancels a running recording.
    if (key == Qt::Key_Escape) return refused("Escape cancels a dictation");
    const uint32_t commandModifiers =
        ModifierFlag::control | ModifierFlag::alt | ModifierFlag::super;
    // Shift alone does not count: Shift+A still types a letter.
    if (isTypingKey(key) && !(modifiers & commandModifiers))
        return refused("it would take that key from every program: add Ctrl, Alt or Meta");
    return {KeyChord{key, modifiers, KeySide::either}, {}};
}

std::string shortcutText(const KeyChord& chord) {
    if (chord.isLoneModifier()) {
        std::string text = chord.side == KeySide::left    ? "Left "
                           : chord.side == KeySide::right ? "Right "
                                                          : "";
        for (const LoneModifier& m : loneModifiers)
            if (m.key == chord.key) text += m.name;
        return text;
    }
    // The bits map back one-to-one to the Qt modifiers parseShortcut read, so {Key_D, control|alt}
    // becomes "Ctrl+Alt+D" and parses back to the same chord.
    Qt::KeyboardModifiers qtModifiers;
    if (chord.modifiers & ModifierFlag::shift) qtModifiers |= Qt::ShiftModifier;
    if (chord.modifiers & ModifierFlag::control) qtModifiers |= Qt::ControlModifier;
    if (chord.modifiers & ModifierFlag::alt) qtModifiers |= Qt::AltModifier;
    if (chord.modifiers & ModifierFlag::super) qtModifiers |= Qt::MetaModifier;
    return QKeySequence(QKeyCombination(qtModifiers, Qt::Key(chord.key)))
        .toString(QKeySequence::PortableText)
        .toStdString();
}

// With no modifier bits, its grab takes Escape whatever modifiers are held.
KeyChord escapeChord() {
    return {Qt::Key_Escape, 0, KeySide::either};
}
