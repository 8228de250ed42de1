// Contract of the floating pill. Main thread only.
#pragma once

#include <string>

#include "AudioTypes.h"
#include "OverlayMode.h"

// The pill's view, as far as the controller sees it.
class AbstractPillView {
public:
    virtual ~AbstractPillView() = default;
    // Replaces the bands the view eases its bars towards.
    virtual void setRawBands(const BandMagnitudes& bands) = 0;
};

class AbstractOverlayWindow {
public:
    virtual ~AbstractOverlayWindow() = default;

    // Puts the pill on screen in `mode`; when already shown, only the mode changes.
    virtual void show(OverlayMode mode) = 0;
    // Removes the pill; harmless when nothing is shown.
    virtual void hide() = 0;
    // The pill view while shown, else nullptr. Owned by the window.
    virtual AbstractPillView* contentView() = 0;
    // While shown: a few words beside the spinner, such as why a recording stopped; empty
    // for none. A new pill starts without one.
    virtual void setNote(const std::string& note) = 0;
};
