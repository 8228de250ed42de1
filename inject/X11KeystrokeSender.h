// The paste keystroke on X11 through XTEST, on a private xcb connection; the chord is
// chosen from the WM_CLASS of the window that has the keyboard focus.
#pragma once

#include <xcb/xcb.h>

#include "KeystrokeSender.h"
#include "X11Connection.h"

class X11KeystrokeSender : public KeystrokeSender {
public:
    PasteChord pasteChordForFocus() override;
    bool sendPaste(PasteChord chord) override;

private:
    bool connect();

    X11Connection x11;
    xcb_window_t root = 0;
};
