/*
 * Reads the server's keyboard mapping and modifier mapping once, sending both requests before
 * waiting on either reply. `keysyms` holds one row of keysymsPerKeycode entries per keycode
 * starting at minKeycode, and `modifierMask` has 256 entries so any 8-bit keycode indexes it.
 * keycodesFor searches that table and maskFor combines it with the modifier masks.
 */
#include "X11Keymap.h"

#include <cstdlib>

X11Keymap::X11Keymap(xcb_connection_t* c) : modifierMask(256, 0) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    minKeycode = setup->min_keycode;
    // Keycodes 8 to 255, for example, give a count of 248.
    uint8_t count = setup->max_keycode - setup->min_keycode + 1;
    auto mapCookie = xcb_get_keyboard_mapping(c, minKeycode, count);
    auto modCookie = xcb_get_modifier_mapping(c);

    if (auto* map = xcb_get_keyboard_mapping_reply(c, mapCookie, nullptr)) {
        keysymsPerKeycode = map->keysyms_per_keycode;
        const xcb_keysym_t* data = xcb_get_keyboard_mapping_keysyms(map);
        keysyms.assign(data, data + xcb_get_keyboard_mapping_keysyms_length(map));
        std::free(map);
    }
    if (auto* mods = xcb_get_modifier_mapping_reply(c, modCookie, nullptr)) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
        int perModifier = mods->keycodes_per_modifier;
        for (int modifier = 0; modifier < 8; ++modifier)
            for (int i = 0; i < perModifier; ++i) {
                xcb_keycode_t code = codes[modifier * perModifier + i];
                // Modifier index n sets bit 1<<n in X's order: Shift is 1, Lock 2, Control 4, Mod1
                // 8 and so on.
                if (code != 0) modifierMask[code] |= uint16_t(1u << modifier);
            }
        std::free(mods);
    }
}

std::vector<xcb_keycode_t> X11Keymap::keycodesFor(xcb_keysym_t keysym) const {
    std::vector<xcb_keycode_t> found;
    if (keysymsPerKeycode == 0) return found;
    size_t keys = keysyms.size() / keysymsPerKeycode;
    // Columns are searched in order and the search stops after the first column with any match, so
    // a keysym in column 0 of one key and column 1 of another yields only the first key.
    for (int column = 0; column < keysymsPerKeycode && found.empty(); ++column)
        for (size_t k = 0; k < keys; ++k)
            if (keysyms[k * keysymsPerKeycode + column] == keysym)
                found.push_back(xcb_keycode_t(minKeycode + k));
    return found;
}

uint16_t X11Keymap::maskFor(xcb_keysym_t keysym) const {
    for (xcb_keycode_t code : keycodesFor(keysym))
        if (modifierMask[code] != 0) return modifierMask[code];
    return 0;
}

bool X11Keymap::isModifierKey(xcb_keycode_t keycode) const { return modifierMask[keycode] != 0; }

uint16_t X11Keymap::maskOfKey(xcb_keycode_t keycode) const { return modifierMask[keycode]; }
