// A private connection to the X display named by DISPLAY, shared by every X11 backend:
// opened on demand, reopened after the server drops it.
#pragma once

#include <xcb/xcb.h>

#include <string_view>

class X11Connection {
public:
    X11Connection() = default;
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    // True while a connection is open and has not failed.
    bool isOpen() const;
    // Closes any failed connection and opens a new one; false when no server answers.
    bool open();
    void close();

    // Valid while isOpen(); nullptr (or 0) before the first open().
    xcb_connection_t* get() const { return connection; }
    xcb_screen_t* screen() const { return defaultScreen; }
    xcb_window_t root() const { return defaultScreen ? defaultScreen->root : 0; }

private:
    xcb_connection_t* connection = nullptr;
    xcb_screen_t* defaultScreen = nullptr;
};

namespace x11 {

// Whether the server offers the named extension ("XTEST", "XKEYBOARD", ...).
bool hasExtension(xcb_connection_t* connection, std::string_view name);
// The atom of `name`, created when missing; XCB_ATOM_NONE when the server does not answer.
xcb_atom_t internAtom(xcb_connection_t* connection, std::string_view name);

}  // namespace x11
