// X11 (EWMH) form of pinToAllDesktops: _NET_WM_DESKTOP 0xFFFFFFFF and the sticky,
// skip-taskbar and skip-pager states, set on the unmapped window.
#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <QWidget>
#include <vector>
#include <xcb/xcb.h>

#include "WindowPinning.h"

namespace {

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    const auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
    return atom;
}

}  // namespace

void pinToAllDesktops(QWidget* window) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!window || !x11 || !x11->connection()) return;
    xcb_connection_t* c = x11->connection();
    const auto id = static_cast<xcb_window_t>(window->winId());

    const uint32_t allDesktops = 0xFFFFFFFF;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, internAtom(c, "_NET_WM_DESKTOP"),
                        XCB_ATOM_CARDINAL, 32, 1, &allDesktops);

    // Qt keeps state atoms it does not manage when it writes its own on show.
    const std::vector<xcb_atom_t> states = {internAtom(c, "_NET_WM_STATE_STICKY"),
                                            internAtom(c, "_NET_WM_STATE_SKIP_TASKBAR"),
                                            internAtom(c, "_NET_WM_STATE_SKIP_PAGER")};
    xcb_change_property(c, XCB_PROP_MODE_APPEND, id, internAtom(c, "_NET_WM_STATE"),
                        XCB_ATOM_ATOM, 32, static_cast<uint32_t>(states.size()), states.data());
    xcb_flush(c);
}
