// Input access on X11: the process is connected to an X server that offers the XTEST
// (keystroke synthesis) and XKB (detectable auto-repeat) extensions.
#pragma once

#include <xcb/xcb.h>

#include "contracts/InputAccess.h"

class X11InputAccess : public InputAccess {
public:
    ~X11InputAccess() override;

    // X11 has no permission prompt; `prompt` changes nothing.
    bool isProcessTrusted(bool prompt) override;
    // X11 has no settings page for input access: nothing is opened.
    void openAccessSettings() override {}

private:
    xcb_connection_t* connection = nullptr;  // kept between polls; reopened after an error
};
