// Platform seam of the text injector: the paste keystroke into the focused application.
#pragma once

#include "PasteChord.h"

class KeystrokeSender {
public:
    virtual ~KeystrokeSender() = default;

    // The paste chord of the application that has the keyboard focus now.
    virtual PasteChord pasteChordForFocus() = 0;
    // Posts `chord` so that the application sees exactly it: modifiers the user still
    // holds are released first. False when nothing could be posted.
    virtual bool sendPaste(PasteChord chord) = 0;
};
