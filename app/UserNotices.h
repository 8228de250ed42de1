// The notifications the controller owes the user, each shown once until its cause clears:
// never once per dictation or per poll. Main thread only.
#pragma once

#include <set>
#include <string>

#include "contracts/AbstractNotifier.h"

enum class UserNotice {
    modelReady,    // the model has been downloaded (first run) and loaded
    modelFailed,   // the model could not be loaded
    noMicrophone,  // a recording could not start
    hotkeyTaken,     // another program holds the hotkey
    microphoneGone,  // the chosen microphone is not connected: the default one records
    welcome,         // the first start: Lumvo runs in the tray, and which shortcut to use
};

struct NoticeText {
    std::string summary;
    std::string body;
};

// The words of `notice`. `detail` is the error's textual form for modelFailed, the shortcut
// for hotkeyTaken and welcome (default "Alt+Space"), the microphone's name for
// microphoneGone; the others
// ignore it.
NoticeText noticeText(UserNotice notice, const std::string& detail = {});

class UserNotices {
public:
    // Notifications go to `notifier` (none: they are only remembered).
    void setNotifier(AbstractNotifier* notifier) { this->notifier = notifier; }

    // Shows `notice` unless it was shown since it was last rearmed; true when shown now.
    bool show(UserNotice notice, const std::string& detail = {});
    // Its cause has cleared: the next occurrence is shown again.
    void rearm(UserNotice notice) { shown.erase(notice); }

private:
    AbstractNotifier* notifier = nullptr;
    std::set<UserNotice> shown;
};
