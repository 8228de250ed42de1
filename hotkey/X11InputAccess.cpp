#include "X11InputAccess.h"

#include <cstdlib>
#include <cstring>

namespace {

bool hasExtension(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_query_extension(c, std::strlen(name), name);
    xcb_query_extension_reply_t* reply = xcb_query_extension_reply(c, cookie, nullptr);
    bool present = reply && reply->present;
    std::free(reply);
    return present;
}

}  // namespace

X11InputAccess::~X11InputAccess() {
    if (connection) xcb_disconnect(connection);
}

bool X11InputAccess::isProcessTrusted(bool) {
    if (connection && xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        connection = nullptr;
    }
    if (!connection) {
        connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            connection = nullptr;
            return false;
        }
    }
    return hasExtension(connection, "XTEST") && hasExtension(connection, "XKEYBOARD");
}
