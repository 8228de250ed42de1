// Contract of the status item and its menu. Main thread only.
#pragma once

#include <functional>
#include <string>

#include "AppStatus.h"

class AbstractStatusBarController {
public:
    virtual ~AbstractStatusBarController() = default;

    // Shows `status` in the icon and the first menu line until the next call.
    virtual void setStatus(const AppStatus& status) = 0;
    // Shows model download progress (bytes) beside the status; total 0 clears it.
    virtual void setDownloadProgress(long long done, long long total) { (void)done, (void)total; }
    // The menu's first line as it reads now, such as "Lumvo — Ready".
    virtual std::string statusLine() const { return "Lumvo"; }

    // Called when the user picks Quit, before the application terminates.
    std::function<void()> onQuit;
    // Called with the new value after the translate entry flips; the value is already stored.
    std::function<void(bool)> onTranslateToggled;
};
