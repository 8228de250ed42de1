// The paste keystroke, and text typed key by key, on X11 through XTEST on a private xcb
// connection; the chord is chosen from the WM_CLASS of the window that has the keyboard focus.
#pragma once

#include <xcb/xcb.h>

#include <string>
#include <vector>

#include "KeystrokeSender.h"
#include "X11Connection.h"

class X11Keymap;

class X11KeystrokeSender : public KeystrokeSender {
public:
    PasteChord pasteChordForFocus() override;
    std::string focusedWindow() override;
    bool sendPaste(PasteChord chord) override;
    bool typeText(const std::string& text) override;
    void restoreKeymap() override;

private:
    bool connect();
    // The window with the keyboard focus (under pointer-root focus, the top level under the
    // pointer); XCB_NONE when there is none.
    xcb_window_t focusWindow();
    // Releases through XTEST every modifier key that is down now.
    void releaseHeldModifiers(const X11Keymap& keymap);
    void key(xcb_keycode_t code, bool press);

    X11Connection x11;
    xcb_window_t root = 0;
    std::vector<xcb_keycode_t> boundKeys;  // spare keys typeText bound, until restoreKeymap
    int boundWidth = 0;                    // keysyms per keycode when they were bound
};
