/*
 * Holds one xcb connection and its default screen. open always closes first, so at most one
 * connection is held, and close resets both pointers so get() and root() return null and 0
 * afterwards. The x11 helpers each make one blocking round trip and free the reply.
 */
#include "X11Connection.h"

#include <cstdlib>

X11Connection::~X11Connection() { close(); }

bool X11Connection::isOpen() const {
    return connection && !xcb_connection_has_error(connection);
}

bool X11Connection::open() {
    close();
    int screenNumber = 0;
    // A null display name makes xcb use DISPLAY; screenNumber receives the preferred screen.
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) {
        // xcb_connect returns a connection object even on failure, and it must still be
        // disconnected.
        xcb_disconnect(c);
        return false;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Advances to the preferred screen; `rem` stops the walk if the server lists fewer screens.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    connection = c;
    defaultScreen = it.data;
    return true;
}

void X11Connection::close() {
    if (connection) xcb_disconnect(connection);
    connection = nullptr;
    defaultScreen = nullptr;
}

namespace x11 {

bool hasExtension(xcb_connection_t* c, std::string_view name) {
    auto cookie = xcb_query_extension(c, static_cast<uint16_t>(name.size()), name.data());
    xcb_query_extension_reply_t* reply = xcb_query_extension_reply(c, cookie, nullptr);
    const bool present = reply && reply->present;
    std::free(reply);
    return present;
}

xcb_atom_t internAtom(xcb_connection_t* c, std::string_view name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data());
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

}  // namespace x11
