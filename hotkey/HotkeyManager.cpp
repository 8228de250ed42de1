#include "HotkeyManager.h"

#include <Qt>

#include "InputAccessFactory.h"
#include "Log.h"

namespace {

HotkeyFailure failureOf(GrabResult result) {
    switch (result) {
        case GrabResult::grabbed:
            return HotkeyFailure::none;
        case GrabResult::refused:
            return HotkeyFailure::shortcutInUse;
        case GrabResult::noSuchKey:
            return HotkeyFailure::noSuchKey;
        case GrabResult::failed:
            break;
    }
    return HotkeyFailure::grabFailed;
}

// What follows a shortcut's text in a log line about a failed grab.
std::string reasonText(HotkeyFailure failure) {
    switch (failure) {
        case HotkeyFailure::shortcutInUse:
            return "is in use by another program";
        case HotkeyFailure::noSuchKey:
            return "has no key on this keyboard";
        default:
            return "could not be grabbed";
    }
}

// Text from a settings file or a dialog, short enough for one log line.
std::string excerpt(const std::string& text) {
    return text.size() <= 60 ? text : text.substr(0, 60) + "...";
}

}  // namespace

HotkeyManager::HotkeyManager() : HotkeyManager(makeKeyGrabber(), makeInputAccess()) {}

HotkeyManager::HotkeyManager(std::unique_ptr<KeyGrabber> grabber,
                             std::unique_ptr<InputAccess> access)
    : grabber(std::move(grabber)),
      inputAccess(std::move(access)),
      chord{Qt::Key_Space, ModifierFlag::alt, KeySide::either} {
    // The grabber lives no longer than this listener, so a plain pointer is safe.
    this->grabber->onKeyEvent = [this](const KeyEvent& event) { return handleEvent(event); };
}

HotkeyManager::~HotkeyManager() {
    stop();
}

bool HotkeyManager::start() {
    if (running) return true;
    if (!inputAccess->isProcessTrusted(false)) {
        failure = HotkeyFailure::noInputAccess;
        logLine("[Lumvo] Accessibility permission not granted");
        return false;
    }
    const HotkeyFailure previous = failure;
    failure = failureOf(grabber->grab(chord));
    if (failure != HotkeyFailure::none) {
        // Once per cause, not at every retry of a poll.
        if (failure != previous) {
            logLine("[Lumvo] Failed to create event tap");
            logLine("[Lumvo] " + shortcut() + " " + reasonText(failure));
        }
        return false;
    }
    running = true;
    logLine("[Lumvo] Hotkey listener started (" + shortcut() + ")");
    updateCancelGrab();  // a recording that ran through a stop
    return true;
}

void HotkeyManager::stop() {
    if (!running) return;
    grabber->releaseAll();
    running = false;
    cancelArmed = false;
}

HotkeyFailure HotkeyManager::setShortcut(const std::string& text) {
    const ParsedShortcut parsed = parseShortcut(text);
    if (!parsed.chord) {
        logLine("[Lumvo] Shortcut \"" + excerpt(text) + "\" refused: " + parsed.error);
        return failure = HotkeyFailure::invalidShortcut;
    }
    const KeyChord next = *parsed.chord;
    failure = HotkeyFailure::none;
    if (next == chord) return failure;
    if (running) {
        // The old chord stays armed until the new one is held.
        failure = failureOf(grabber->grab(next));
        if (failure != HotkeyFailure::none) {
            logLine("[Lumvo] Shortcut " + shortcutText(next) + " " + reasonText(failure) + "; " +
                    shortcut() + " stays");
            return failure;
        }
        grabber->release(chord);
    }
    chord = next;
    // The old key's release no longer reaches this listener.
    isHotkeyPressed = false;
    pressStarted = false;
    logLine("[Lumvo] Shortcut set to " + shortcut());
    return failure;
}

void HotkeyManager::setRecording(bool recording) {
    if (recording == this->recording) return;
    this->recording = recording;
    pressStarted = false;
    updateCancelGrab();
}

KeyVerdict HotkeyManager::handleEvent(const KeyEvent& event) {
    if (event.grab == escapeChord()) {
        if (event.type != KeyEventType::keyDown || !recording) return KeyVerdict::pass;
        recording = false;
        pressStarted = false;
        if (onCancel) onCancel();
        updateCancelGrab();
        return KeyVerdict::drop;
    }
    if (event.grab != chord) return KeyVerdict::pass;
    return handleShortcut(event);
}

KeyVerdict HotkeyManager::handleShortcut(const KeyEvent& event) {
    if (event.type == KeyEventType::keyDown) {
        // Other modifiers are ignored: Ctrl+Alt+Space counts as Alt+Space.
        if ((event.modifiers & chord.modifiers) != chord.modifiers) return KeyVerdict::pass;
        if (isHotkeyPressed) return KeyVerdict::drop;  // auto-repeat while held
        isHotkeyPressed = true;
        switch (mode) {
            case HotkeyMode::hold:
                // A recording already running (its release was missed) stops at this
                // press's release.
                if (!recording) startRecording(event.timeMs);
                break;
            case HotkeyMode::toggle:
            case HotkeyMode::automatic:
                recording ? stopRecording() : startRecording(event.timeMs);
                break;
        }
        return KeyVerdict::drop;
    }
    if (event.type == KeyEventType::keyUp && isHotkeyPressed) {
        // The modifiers are not looked at on release: they may already be up.
        isHotkeyPressed = false;
        const bool startedByThisPress = pressStarted;
        pressStarted = false;
        if (mode == HotkeyMode::hold && recording) stopRecording();
        // Auto mode: a tap leaves the recording running until the next press; a longer
        // hold was push-to-talk. The clock may wrap: unsigned difference.
        if (mode == HotkeyMode::automatic && startedByThisPress && recording &&
            uint32_t(event.timeMs - pressTimeMs) >= tapMs)
            stopRecording();
        return KeyVerdict::drop;
    }
    return KeyVerdict::pass;
}

// The callbacks come before Escape's grab, which costs a round trip to the server: the
// recording starts first. The grab follows the state as the callback left it (a start that
// failed may have called setRecording(false)).
void HotkeyManager::startRecording(uint32_t timeMs) {
    recording = true;
    pressStarted = true;
    pressTimeMs = timeMs;
    if (onHotkeyDown) onHotkeyDown();
    updateCancelGrab();
}

void HotkeyManager::stopRecording() {
    recording = false;
    pressStarted = false;
    if (onHotkeyUp) onHotkeyUp();
    updateCancelGrab();
}

void HotkeyManager::updateCancelGrab() {
    const bool wanted = running && recording;
    if (wanted && !cancelArmed) {
        const HotkeyFailure f = failureOf(grabber->grab(escapeChord()));
        cancelArmed = f == HotkeyFailure::none;
        if (!cancelArmed) logLine("[Lumvo] Escape " + reasonText(f) + ": it cannot cancel");
    } else if (!wanted && cancelArmed) {
        grabber->release(escapeChord());
        cancelArmed = false;
    }
}
