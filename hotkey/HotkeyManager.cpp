#include "HotkeyManager.h"

#include "InputAccessFactory.h"
#include "Log.h"

HotkeyManager::HotkeyManager() : HotkeyManager(makeKeyGrabber(), makeInputAccess()) {}

HotkeyManager::HotkeyManager(std::unique_ptr<KeyGrabber> grabber,
                             std::unique_ptr<InputAccess> access)
    : grabber(std::move(grabber)), inputAccess(std::move(access)) {
    // The grabber lives no longer than this listener, so a plain pointer is safe.
    this->grabber->onKeyEvent = [this](const KeyEvent& event) { return handleEvent(event); };
}

HotkeyManager::~HotkeyManager() { stop(); }

bool HotkeyManager::start() {
    if (!inputAccess->isProcessTrusted(false)) {
        logLine("[Lumvo] Accessibility permission not granted");
        return false;
    }
    if (!grabber->grab(hotkeyKeyCode, hotkeyModifiers)) {
        logLine("[Lumvo] Failed to create event tap");
        return false;
    }
    running = true;
    logLine("[Lumvo] Hotkey listener started (Alt+Space)");
    return true;
}

void HotkeyManager::stop() {
    if (!running) return;
    grabber->release();
    running = false;
}

KeyVerdict HotkeyManager::handleEvent(const KeyEvent& event) {
    if (event.key != hotkeyKeyCode) return KeyVerdict::pass;
    if (event.type == KeyEventType::keyDown) {
        // Other modifiers are ignored: Ctrl+Alt+Space counts as the hotkey.
        if ((event.modifiers & hotkeyModifiers) != hotkeyModifiers) return KeyVerdict::pass;
        if (isHotkeyPressed) return KeyVerdict::drop;  // auto-repeat while held
        isHotkeyPressed = true;
        if (onHotkeyDown) onHotkeyDown();
        return KeyVerdict::drop;
    }
    if (event.type == KeyEventType::keyUp && isHotkeyPressed) {
        // The modifiers are not looked at on release: Alt may already be up.
        isHotkeyPressed = false;
        if (onHotkeyUp) onHotkeyUp();
        return KeyVerdict::drop;
    }
    return KeyVerdict::pass;
}
