// Key grabs on X11: a passive grab of each chord's keys with its modifiers on the root
// window, for every combination of the lock modifiers (CapsLock, NumLock) and of the
// extra modifiers (Shift, Control, Alt, Super) the chord does not name, with XKB
// detectable auto-repeat, on a private xcb connection read on the main thread through the
// Qt event loop.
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

    GrabResult grab(const KeyChord& chord) override;
    void release(const KeyChord& chord) override;
    void releaseAll() override;

private:
    struct Grab {
        xcb_keycode_t keycode;
        uint16_t mask;
        bool operator==(const Grab&) const = default;
    };
    struct Held {
        KeyChord chord;
        std::vector<xcb_keycode_t> keycodes;
        std::vector<Grab> grabs;  // what this client holds for the chord
    };

    bool connect();
    bool enableDetectableAutoRepeat();
    void readModifierMasks();
    uint16_t xMaskFor(uint32_t modifierFlags) const;
    uint32_t flagsFor(uint16_t xState) const;
    // Ungrabs `grabs` except those another held chord also holds (a second grab of the
    // same key and mask by one client replaces the first: there is only one on the server).
    void ungrab(const std::vector<Grab>& grabs);
    void roundTrip();
    void readEventsLater();
    void readEvents();
    void handleKeyEvent(const xcb_key_press_event_t* event, bool press);

    X11Connection x11;
    xcb_window_t root = 0;
    std::unique_ptr<X11Keymap> keymap;
    std::unique_ptr<QSocketNotifier> notifier;
    std::vector<Held> held;  // oldest first
    bool reading = false;
    uint16_t altMask = XCB_MOD_MASK_1, superMask = XCB_MOD_MASK_4, numLockMask = XCB_MOD_MASK_2;
};
