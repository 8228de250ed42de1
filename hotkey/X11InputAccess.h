// Input access on X11: the process is connected to an X server that offers the XTEST
// (keystroke synthesis) and XKB (detectable auto-repeat) extensions.
#pragma once

#include "X11Connection.h"
#include "contracts/InputAccess.h"

class X11InputAccess : public InputAccess {
public:
    // X11 has no permission prompt; `prompt` changes nothing.
    bool isProcessTrusted(bool prompt) override;
    // X11 has no settings page for input access: nothing is opened.
    void openAccessSettings() override {}

private:
    X11Connection x11;  // kept between polls; reopened after an error
};
