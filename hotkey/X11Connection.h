// Opening a private connection to the X display, shared by the X11 backends.
#pragma once

#include <xcb/xcb.h>

// Connects to the display named by DISPLAY and stores its default screen in `screen`;
// nullptr when no server answers.
xcb_connection_t* openX11Connection(xcb_screen_t*& screen);
