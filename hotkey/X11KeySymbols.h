// The X11 keysyms of a chord's key: the table from Qt's key codes to keysyms.
#pragma once

#include <xcb/xcb.h>

#include <vector>

#include "KeyChord.h"

// Every keysym whose keys make `chord`'s key (a lone modifier of either side has two,
// Right Alt is also AltGr); empty for a key without a keysym here.
std::vector<xcb_keysym_t> keysymsFor(const KeyChord& chord);
