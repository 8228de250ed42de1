// Contract of the global hotkey listener (Alt+Space by default). Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// How the shortcut drives a recording.
enum class HotkeyMode {
    hold,       // held: records while the shortcut is down
    toggle,     // a press starts, the next press stops
    automatic,  // a tap (released within 0.3 s) toggles; a longer hold is push-to-talk
};

// Settings text of a mode: "hold", "toggle", "auto".
inline const char* hotkeyModeName(HotkeyMode mode) {
    return mode == HotkeyMode::toggle ? "toggle" : mode == HotkeyMode::automatic ? "auto" : "hold";
}
inline std::optional<HotkeyMode> hotkeyModeFromName(std::string_view name) {
    for (HotkeyMode mode : {HotkeyMode::hold, HotkeyMode::toggle, HotkeyMode::automatic})
        if (name == hotkeyModeName(mode)) return mode;
    return std::nullopt;
}

// Why start or setShortcut failed.
enum class HotkeyFailure {
    none,
    noInputAccess,    // no X server with the extensions the listener needs
    invalidShortcut,  // text that is no usable shortcut
    shortcutInUse,    // another program holds the shortcut
    noSuchKey,        // the keyboard has no key for it
    grabFailed,       // any other failure of the key grab
};

class AbstractHotkeyManager {
public:
    virtual ~AbstractHotkeyManager() = default;

    // True when the listener runs; false, after its own log line, when input access is
    // missing or the key grab cannot be made (lastFailure() says which). Not called again
    // once it returned true.
    virtual bool start() = 0;
    // The listener no longer sees keys; harmless when it never started.
    virtual void stop() = 0;
    virtual HotkeyFailure lastFailure() const = 0;

    // Sets the shortcut from its text: Qt's portable key-sequence text ("Ctrl+Alt+D",
    // "F9") or a lone modifier ("Right Ctrl", "Left Alt", "Ctrl" for either key). While
    // running the new chord is grabbed before the old one is let go; on failure the old
    // one stays armed and the failure is returned. Before start only the text is checked.
    virtual HotkeyFailure setShortcut(const std::string& text) = 0;
    // The canonical text of the shortcut in use.
    virtual std::string shortcut() const = 0;
    // Takes effect from the next press.
    virtual void setMode(HotkeyMode mode) = 0;
    // Tells the listener whether a recording runs when that changed other than through
    // its own calls (a start that failed, a recording ended by the controller). Escape is
    // taken from other applications only while one runs.
    virtual void setRecording(bool recording) = 0;

    // "Start recording" and "stop recording" whatever the mode; auto-repeat adds no calls.
    std::function<void()> onHotkeyDown;
    std::function<void()> onHotkeyUp;
    // Escape was pressed while recording: discard the recording (no onHotkeyUp follows).
    std::function<void()> onCancel;
};
