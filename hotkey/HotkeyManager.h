// The global shortcut listener: grabs the shortcut through a platform key grab, turns its
// presses and releases into "start" and "stop" by the mode (hold, toggle, auto), and
// grabs Escape while a recording runs to cancel it. Main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "KeyChord.h"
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
    HotkeyFailure lastFailure() const override { return failure; }
    HotkeyFailure setShortcut(const std::string& text) override;
    std::string shortcut() const override { return shortcutText(chord); }
    void setMode(HotkeyMode mode) override { this->mode = mode; }
    void setRecording(bool recording) override;

    // The listener's decision for one event; updates the state below and calls back.
    KeyVerdict handleEvent(const KeyEvent& event);

    const KeyChord& shortcutChord() const { return chord; }
    HotkeyMode currentMode() const { return mode; }
    bool isRecording() const { return recording; }
    bool isCancelArmed() const { return cancelArmed; }

    bool isHotkeyPressed = false;  // the shortcut's key is down (its release not yet seen)
    uint32_t tapMs = 300;          // auto mode: a press released sooner is a tap

private:
    KeyVerdict handleShortcut(const KeyEvent& event);
    void startRecording(uint32_t timeMs);
    void stopRecording();
    // Grabs Escape while recording, lets it go otherwise.
    void updateCancelGrab();

    std::unique_ptr<KeyGrabber> grabber;
    std::unique_ptr<InputAccess> inputAccess;
    KeyChord chord;
    HotkeyMode mode = HotkeyMode::hold;
    HotkeyFailure failure = HotkeyFailure::none;
    bool running = false;
    bool recording = false;
    bool cancelArmed = false;
    bool pressStarted = false;  // auto mode: the press still held started the recording
    uint32_t pressTimeMs = 0;
};
