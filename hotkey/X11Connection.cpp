/*
 * Connects through xcb to the default display and steps through the root screens to the number
 * xcb_connect reported.
 */
#include "X11Connection.h"

xcb_connection_t* openX11Connection(xcb_screen_t*& screen) {
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    // A failed xcb_connect still returns a connection, which must be disconnected.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    screen = it.data;
    return connection;
}
