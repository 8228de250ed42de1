// The global Alt+Space push-to-talk listener: recognises the press and release of the
// hotkey through a platform key grab and reports them on the main thread.
#pragma once

#include <cstdint>
#include <memory>

#include "KeyGrabber.h"
#include "contracts/AbstractHotkeyManager.h"
#include "contracts/InputAccess.h"

class HotkeyManager : public AbstractHotkeyManager {
public:
    // Uses the platform's key grabber and input-access check.
    HotkeyManager();
    HotkeyManager(std::unique_ptr<KeyGrabber> grabber, std::unique_ptr<InputAccess> access);
    ~HotkeyManager() override;

    bool start() override;
    void stop() override;

    // The listener's decision for one event; updates isHotkeyPressed and calls back.
    KeyVerdict handleEvent(const KeyEvent& event);

    bool isHotkeyPressed = false;
    const GrabKey hotkeyKeyCode = GrabKey::space;
    const uint32_t hotkeyModifiers = ModifierFlag::alt;

private:
    std::unique_ptr<KeyGrabber> grabber;
    std::unique_ptr<InputAccess> inputAccess;
    bool running = false;
};
