// The one place where the desktop platform of the hotkey and the input-access check is
// chosen (X11 today; a Wayland backend would join here).
#pragma once

#include <memory>

#include "KeyGrabber.h"
#include "contracts/InputAccess.h"

std::unique_ptr<InputAccess> makeInputAccess();
std::unique_ptr<KeyGrabber> makeKeyGrabber();
