// A button that records a shortcut: click it, press the chord (any key with any modifiers)
// or press and release one modifier alone (such as Right Ctrl). Escape, or leaving the
// button, ends recording without a change.
#pragma once

#include <QPushButton>

class ShortcutRecorder : public QPushButton {
    Q_OBJECT
public:
    explicit ShortcutRecorder(QWidget* parent = nullptr);

    // The canonical shortcut text shown (see ShortcutText.h).
    QString shortcut() const { return current; }
    void setShortcut(const QString& text);
    bool isRecording() const { return recording; }

signals:
    // A new shortcut was recorded (its canonical text); not for setShortcut.
    void shortcutRecorded(const QString& text);
    // Recording began or ended: while it runs, the old shortcut should not be grabbed, so
    // that pressing it again can be recorded.
    void recordingChanged(bool recording);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool event(QEvent* event) override;

private:
    void startRecording();
    void finish(const QString& recorded);
    void showCurrent();

    QString current;
    bool recording = false;
    int loneModifier = 0;         // the modifier pressed alone so far, 0: none
    quint32 loneModifierSym = 0;  // its native key symbol, for the side
};
