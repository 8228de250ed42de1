#include "ShortcutRecorder.h"

#include <QKeyEvent>

#include "ShortcutText.h"

namespace {

// X keysyms of the right-hand modifiers (the xcb and Wayland platforms report keysyms as the
// native virtual key); anything else counts as the left-hand key.
bool isRightHandSym(quint32 sym) {
    switch (sym) {
        case 0xffe2:  // Shift_R
        case 0xffe4:  // Control_R
        case 0xffe8:  // Meta_R
        case 0xffea:  // Alt_R
        case 0xfe03:  // ISO_Level3_Shift (AltGr)
        case 0xffec:  // Super_R
            return true;
        default:
            return false;
    }
}

// The modifier a lone press stands for: AltGr is the right Alt; Super is Meta.
int loneModifierKey(int key) {
    switch (key) {
        case Qt::Key_Control:
        case Qt::Key_Alt:
        case Qt::Key_Shift:
        case Qt::Key_Meta:
            return key;
        case Qt::Key_AltGr:
            return Qt::Key_Alt;
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
            return Qt::Key_Meta;
        default:
            return 0;
    }
}

}  // namespace

ShortcutRecorder::ShortcutRecorder(QWidget* parent) : QPushButton(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setCheckable(true);
    connect(this, &QPushButton::clicked, this, [this] {
        if (recording) {
            finish({});
        } else {
            startRecording();
        }
    });
    showCurrent();
}

void ShortcutRecorder::setShortcut(const QString& text) {
    current = text;
    if (!recording) showCurrent();
}

void ShortcutRecorder::showCurrent() {
    setChecked(recording);
    setText(recording ? tr("Press the new shortcut…") : current);
}

void ShortcutRecorder::startRecording() {
    recording = true;
    loneModifier = 0;
    setFocus(Qt::OtherFocusReason);
    showCurrent();
    emit recordingChanged(true);
}

void ShortcutRecorder::finish(const QString& recorded) {
    if (!recording) return;
    recording = false;
    loneModifier = 0;
    const bool changed = !recorded.isEmpty() && recorded != current;
    if (changed) current = recorded;
    showCurrent();
    emit recordingChanged(false);
    if (changed) emit shortcutRecorded(current);
}

bool ShortcutRecorder::event(QEvent* event) {
    // Tab and Backtab are keys like any other while recording, not focus moves.
    if (recording && event->type() == QEvent::KeyPress) {
        keyPressEvent(static_cast<QKeyEvent*>(event));
        return true;
    }
    return QPushButton::event(event);
}

void ShortcutRecorder::keyPressEvent(QKeyEvent* event) {
    if (!recording) {
        QPushButton::keyPressEvent(event);
        return;
    }
    event->accept();
    if (event->isAutoRepeat()) return;
    const int key = event->key();
    if (const int modifier = loneModifierKey(key)) {
        // Held alone so far; a second modifier makes it a chord still to be completed.
        loneModifier = loneModifier == 0 ? modifier : -1;
        loneModifierSym = event->nativeVirtualKey();
        if (key == Qt::Key_AltGr) loneModifierSym = 0xfe03;
        return;
    }
    if (isModifierKey(key) || key == Qt::Key_unknown || key == 0) return;
    const Qt::KeyboardModifiers modifiers =
        event->modifiers() &
        (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier | Qt::MetaModifier);
    if (key == Qt::Key_Escape && modifiers == Qt::NoModifier) {
        finish({});
        return;
    }
    // Shift+Tab arrives as Backtab.
    const Qt::Key chordKey = key == Qt::Key_Backtab ? Qt::Key_Tab : static_cast<Qt::Key>(key);
    finish(shortcutText(Shortcut{QKeyCombination(modifiers, chordKey), std::nullopt}));
}

void ShortcutRecorder::keyReleaseEvent(QKeyEvent* event) {
    if (!recording) {
        QPushButton::keyReleaseEvent(event);
        return;
    }
    event->accept();
    if (event->isAutoRepeat()) return;
    if (loneModifier > 0 && loneModifierKey(event->key()) == loneModifier) {
        const KeySide side = isRightHandSym(loneModifierSym) ? KeySide::right : KeySide::left;
        finish(shortcutText(
            Shortcut{std::nullopt, LoneModifier{static_cast<Qt::Key>(loneModifier), side}}));
        return;
    }
    loneModifier = 0;
}

void ShortcutRecorder::focusOutEvent(QFocusEvent* event) {
    finish({});
    QPushButton::focusOutEvent(event);
}
