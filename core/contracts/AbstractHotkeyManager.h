// Contract of the global hotkey listener (Alt+Space). Main thread only.
#pragma once

#include <functional>

class AbstractHotkeyManager {
public:
    virtual ~AbstractHotkeyManager() = default;

    // True when the listener runs; false, after its own log line, when input access is
    // missing or the key grab cannot be made. Not called again once it returned true.
    virtual bool start() = 0;
    // The listener no longer sees keys; harmless when it never started.
    virtual void stop() = 0;

    // Once per press and once per release; auto-repeat adds no calls. Main thread.
    std::function<void()> onHotkeyDown;
    std::function<void()> onHotkeyUp;
};
