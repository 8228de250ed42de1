// Contract of the status item and its menu. Main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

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

    // The menu's "Recent" list, newest first; empty disables it and "Paste last dictation".
    virtual void setRecentDictations(const std::vector<std::string>& texts) { (void)texts; }
    // The shortcut as the menu's hotkey line shows it, such as "Alt+Space".
    virtual void setHotkeyText(const std::string& shortcut) { (void)shortcut; }
    // Offers "Retry" in the menu while true (the model could not be loaded).
    virtual void setRetryAvailable(bool available) { (void)available; }

    // Called when the user picks Quit, before the application terminates.
    std::function<void()> onQuit;
    // Called with the new value after the translate entry flips; the value is already stored.
    std::function<void(bool)> onTranslateToggled;
    // Called with the index, into the last list given, of the recent dictation picked.
    std::function<void(size_t)> onRecentChosen;
    // "Paste last dictation" was picked.
    std::function<void()> onPasteLast;
    // "Retry" was picked.
    std::function<void()> onRetry;
    // "Settings…" was picked.
    std::function<void()> onOpenSettings;
};
