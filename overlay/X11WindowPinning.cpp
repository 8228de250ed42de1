// X11 (EWMH) form of pinToAllDesktops: _NET_WM_DESKTOP 0xFFFFFFFF and the sticky,
// skip-taskbar and skip-pager states, set on the unmapped window.
#include <QGuiApplication>
#include <QWidget>
#include <vector>
#include <xcb/xcb.h>

#include "WindowPinning.h"
#include "X11Connection.h"

void pinToAllDesktops(QWidget* window) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!window || !x11 || !x11->connection()) return;
    xcb_connection_t* c = x11->connection();
    const auto id = static_cast<xcb_window_t>(window->winId());

    const uint32_t allDesktops = 0xFFFFFFFF;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, x11::internAtom(c, "_NET_WM_DESKTOP"),
                        XCB_ATOM_CARDINAL, 32, 1, &allDesktops);

    // Qt keeps state atoms it does not manage when it writes its own on show.
    const std::vector<xcb_atom_t> states = {x11::internAtom(c, "_NET_WM_STATE_STICKY"),
                                            x11::internAtom(c, "_NET_WM_STATE_SKIP_TASKBAR"),
                                            x11::internAtom(c, "_NET_WM_STATE_SKIP_PAGER")};
    xcb_change_property(c, XCB_PROP_MODE_APPEND, id, x11::internAtom(c, "_NET_WM_STATE"),
                        XCB_ATOM_ATOM, 32, static_cast<uint32_t>(states.size()), states.data());
    xcb_flush(c);
}
