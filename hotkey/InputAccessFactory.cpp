/*
 * Creates the X11 input-access check and key grabber for the hotkey listener.
 */
#include "InputAccessFactory.h"

#include "X11InputAccess.h"
#include "X11KeyGrabber.h"

std::unique_ptr<InputAccess> makeInputAccess() { return std::make_unique<X11InputAccess>(); }

std::unique_ptr<KeyGrabber> makeKeyGrabber() { return std::make_unique<X11KeyGrabber>(); }
