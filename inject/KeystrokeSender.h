// Platform seam of the text injector: the paste keystroke into the focused application.
#pragma once

#include <string>

#include "PasteChord.h"

class KeystrokeSender {
public:
    virtual ~KeystrokeSender() = default;

    // The paste chord of the application that has the keyboard focus now.
    virtual PasteChord pasteChordForFocus() = 0;
    // Names the window that has the keyboard focus now; empty when unknown.
    virtual std::string focusedWindow() { return {}; }
    // Posts `chord` so that the application sees exactly it: modifiers the user still
    // holds are released first. False when nothing could be posted.
    virtual bool sendPaste(PasteChord chord) = 0;
    // Types UTF-8 `text` into the focused application as key presses, without the clipboard;
    // characters the keyboard has no key for are bound to spare keys for the while. False,
    // with nothing typed, when the text cannot be typed (no keystrokes, or more such
    // characters than spare keys).
    virtual bool typeText(const std::string& text) = 0;
    // Gives the spare keys that typeText bound back their empty mapping; called once the
    // application has had time to read the typed keys.
    virtual void restoreKeymap() = 0;
};
