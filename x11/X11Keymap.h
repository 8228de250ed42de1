// The X server's keyboard and modifier mappings, read once: keysym -> keycodes, which
// keycodes are modifier keys, and which modifier bit a modifier keysym sets.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

namespace Keysym {
constexpr xcb_keysym_t space = 0x0020;
constexpr xcb_keysym_t v = 0x0076;
constexpr xcb_keysym_t insert = 0xff63;
constexpr xcb_keysym_t numLock = 0xff7f;
constexpr xcb_keysym_t shiftL = 0xffe1;
constexpr xcb_keysym_t capsLock = 0xffe5;
constexpr xcb_keysym_t controlL = 0xffe3;
constexpr xcb_keysym_t altL = 0xffe9;
constexpr xcb_keysym_t altR = 0xffea;
constexpr xcb_keysym_t superL = 0xffeb;
constexpr xcb_keysym_t superR = 0xffec;
}  // namespace Keysym

class X11Keymap {
public:
    // Reads both mappings; empty when the server does not answer.
    explicit X11Keymap(xcb_connection_t* connection);

    // Keycodes producing `keysym` without a shift level first, else at any level.
    std::vector<xcb_keycode_t> keycodesFor(xcb_keysym_t keysym) const;
    // The modifier mask (XCB_MOD_MASK_*) set by a key producing `keysym`; 0 if none.
    uint16_t maskFor(xcb_keysym_t keysym) const;
    bool isModifierKey(xcb_keycode_t keycode) const;
    uint16_t maskOfKey(xcb_keycode_t keycode) const;

private:
    xcb_keycode_t minKeycode = 0;
    int keysymsPerKeycode = 0;
    std::vector<xcb_keysym_t> keysyms;  // (keycode - minKeycode, keysymsPerKeycode)
    std::vector<uint16_t> modifierMask;  // per keycode 0..255: the mask it sets, or 0
};
