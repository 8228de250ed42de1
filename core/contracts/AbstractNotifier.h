// Contract of desktop notifications: short messages the user must see even with the tray
// menu closed. Main thread only.
#pragma once

#include <string>

class AbstractNotifier {
public:
    virtual ~AbstractNotifier() = default;

    // Shows a notification with a one-line `summary` and a longer `body` (may be empty).
    // Returns at once and never fails: a desktop without a notification service only gets
    // a log line.
    virtual void notify(const std::string& summary, const std::string& body) = 0;
};
