/*
 * Trusts the process once an X connection offers XTEST and XKEYBOARD.
 */
#include "X11InputAccess.h"

bool X11InputAccess::isProcessTrusted(bool) {
    if (!x11.isOpen() && !x11.open()) return false;
    return x11::hasExtension(x11.get(), "XTEST") && x11::hasExtension(x11.get(), "XKEYBOARD");
}
