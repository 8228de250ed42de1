// Whether this process may grab keys and synthesize keystrokes ("input access"), and
// where the user grants it. Main thread only.
#pragma once

class InputAccess {
public:
    virtual ~InputAccess() = default;

    // True when input access is held. With `prompt`, the system may also show its own
    // request for it (where the platform has one); the caller ignores the result then.
    virtual bool isProcessTrusted(bool prompt) = 0;
    // Opens the system's settings page for input access, where the platform has one.
    virtual void openAccessSettings() = 0;
};
