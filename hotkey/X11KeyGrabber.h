// Key grab on X11: a passive grab of the key with the modifiers on the root window, for
// every combination of the modifiers that are ignored (Shift, Control, Super, CapsLock,
// NumLock), with XKB detectable auto-repeat, on a private xcb connection read on the main
// thread through the Qt event loop.
#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <vector>

#include "KeyGrabber.h"
#include "X11Connection.h"
#include "X11Keymap.h"

class QSocketNotifier;

class X11KeyGrabber : public KeyGrabber {
public:
    X11KeyGrabber();
    ~X11KeyGrabber() override;

    bool grab(GrabKey key, uint32_t modifiers) override;
    void release() override;

private:
    struct Grab {
        xcb_keycode_t keycode;
        uint16_t mask;
    };

    bool connect();
    bool enableDetectableAutoRepeat();
    uint16_t xMaskFor(uint32_t modifierFlags) const;
    uint32_t flagsFor(uint16_t xState) const;
    void readEvents();
    void handleKeyEvent(const xcb_key_press_event_t* event, bool press);

    X11Connection x11;
    xcb_window_t root = 0;
    std::unique_ptr<X11Keymap> keymap;
    std::unique_ptr<QSocketNotifier> notifier;
    GrabKey grabbedKey = GrabKey::space;
    std::vector<xcb_keycode_t> grabbedKeycodes;
    std::vector<Grab> grabs;  // the grabs this client holds
    uint16_t altMask = XCB_MOD_MASK_1, superMask = XCB_MOD_MASK_4;
};
