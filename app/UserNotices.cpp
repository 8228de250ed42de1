/*
 * Turns each notice into its summary and body text and shows it through the notifier at most once
 * until it is rearmed. noticeText puts the detail into the words, falling back to the default
 * shortcut where a shortcut is expected. show marks the notice as shown before it formats and
 * sends anything.
 */
#include "UserNotices.h"

// The switch covers every enumerator; the final empty return only serves a value outside them.
NoticeText noticeText(UserNotice notice, const std::string& detail) {
    switch (notice) {
        case UserNotice::modelReady:
            return {"Lumvo is ready",
                    "The speech model has been downloaded. Hold Alt+Space to dictate."};
        case UserNotice::modelFailed:
            return {"Lumvo could not load its speech model",
                    detail.empty() ? "The Lumvo menu shows the error." : detail};
        case UserNotice::noMicrophone:
            return {"No microphone",
                    "Lumvo could not start recording. Connect a microphone or choose an input in "
                    "the sound settings, then hold Alt+Space again."};
        case UserNotice::hotkeyTaken: {
            const std::string shortcut = detail.empty() ? "Alt+Space" : detail;
            return {shortcut + " is in use by another program",
                    "Free it in that program's keyboard settings (on GNOME: Settings, Keyboard, "
                    "Keyboard Shortcuts, Windows, \"Activate the window menu\"), or choose "
                    "another shortcut in Lumvo's Settings. Lumvo arms " +
                        shortcut + " as soon as it is free."};
        }
        case UserNotice::welcome: {
            const std::string shortcut = detail.empty() ? "Alt+Space" : detail;
            return {"Lumvo is running",
                    "Hold " + shortcut + " in any application, speak, and let go: the text is "
                    "typed where you are. Lumvo's menu is in the panel's tray."};
        }
        // Unlike the shortcut cases, the microphone name has no default and is quoted as given.
        case UserNotice::microphoneGone:
            return {"Microphone not connected",
                    "\"" + detail +
                        "\" is not connected: Lumvo records from the default input. Choose "
                        "another microphone in Lumvo's Settings."};
    }
    return {};
}

bool UserNotices::show(UserNotice notice, const std::string& detail) {
    // The notice counts as shown even when no notifier is set, so a later call returns false until
    // rearm.
    if (!shown.insert(notice).second) return false;
    if (!notifier) return false;
    const NoticeText text = noticeText(notice, detail);
    notifier->notify(text.summary, text.body);
    return true;
}
