// The application controller: owns the components, loads the model, arms the hotkey and
// runs the dictation cycle. All state lives on the main thread.
#pragma once

#include <QObject>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AppSettings.h"
#include "AudioTypes.h"
#include "DictationSpacing.h"
#include "UserNotices.h"
#include "contracts/AbstractAudioRecorder.h"
#include "contracts/AbstractHotkeyManager.h"
#include "contracts/AbstractNotifier.h"
#include "contracts/AbstractOverlayWindow.h"
#include "contracts/AbstractStatusBarController.h"
#include "contracts/AbstractTextInjector.h"
#include "contracts/AbstractTranscriptionEngine.h"
#include "contracts/InputAccess.h"

// How the controller makes its components and reaches the platform. The program entry
// wires the real ones; tests wire fakes.
struct ComponentFactory {
    std::function<std::unique_ptr<AbstractStatusBarController>()> makeStatusBarController;
    std::function<std::unique_ptr<AbstractAudioRecorder>()> makeAudioRecorder;
    std::function<std::unique_ptr<AbstractTranscriptionEngine>()> makeTranscriptionEngine;
    std::function<std::unique_ptr<AbstractTextInjector>()> makeTextInjector;
    std::function<std::unique_ptr<AbstractHotkeyManager>()> makeHotkeyManager;
    std::function<std::unique_ptr<AbstractOverlayWindow>()> makeOverlayWindow;
    std::function<std::unique_ptr<InputAccess>()> makeInputAccess;
    // Desktop notifications; unset: none are shown.
    std::function<std::unique_ptr<AbstractNotifier>()> makeNotifier;
    // The user's settings at launch; unset: the defaults.
    std::function<AppSettings()> loadSettings;
    // Opens the Settings window, which the program entry owns; unset: the entry does nothing.
    std::function<void()> openSettings;
    // True once, at the first start ever (and remembers that it was asked); unset: never.
    std::function<bool()> isFirstStart;
    // Plays the start (true) or stop (false) cue; unset: none.
    std::function<void(bool start)> playCue;
    // Shows a modal warning alert with one "OK" button; returns when it is dismissed.
    std::function<void(const std::string& title, const std::string& message)> runAlert;
};

struct AppDelegateTiming {
    int modelLoadDelayMs = 500;      // end of launch to the start of model loading
    int accessibilityPollMs = 2000;  // interval of the input-access poll
    int messageMs = 1200;            // a message on the pill ("No speech") stays this long
};

class AppDelegate : public QObject, public std::enable_shared_from_this<AppDelegate> {
    Q_OBJECT

public:
    // Dictations kept for the menu's "Recent", in memory only.
    static constexpr size_t kRecentCount = 10;
    static constexpr const char* kNoSpeechMessage = "No speech";
    static constexpr const char* kTooShortMessage = "Too short \u2014 hold longer";

    using Timing = AppDelegateTiming;

    explicit AppDelegate(ComponentFactory factory, Timing timing = {});
    ~AppDelegate();

    // Main thread, once, after the event loop has started.
    void applicationDidFinishLaunching();

    // Main thread. Starts the model load; its background part runs on the worker pool.
    void setupModel();
    void setupHotkey();
    void pollAccessibility();
    void handleHotkeyDown();
    void handleHotkeyUp();
    // Main thread: the recording ended before the key went up (its length limit, or capture
    // failed); it is finished as a release would finish it.
    void handleRecordingEnded(RecordingEnd why);
    // Main thread. Starts the transcription of `frames` on the worker pool.
    void processRecording(AudioFrames frames);
    void showAlert(const std::string& title, const std::string& message);

    // Main thread. Shows `notice` as a desktop notification once, until rearmNotice says its
    // cause has cleared (the hotkey onboarding calls these for UserNotice::hotkeyTaken).
    void notifyOnce(UserNotice notice, const std::string& detail = {});
    void rearmNotice(UserNotice notice);
    // Main thread. Shows the menu's status line as a notification (a second start asks).
    void showStatusNotification();
    // Main thread. The menu's "Recent" entry `index` (newest first) goes on the clipboard;
    // "Paste last dictation" pastes the newest one again.
    void copyRecentDictation(size_t index);
    void pasteLastDictation();
    // Main thread. "Retry" after a failed model load.
    void retryModel();
    // Main thread. Whether a dictation that follows another into the same window starts
    // with a space (on by default).
    void setSpaceBetweenDictations(bool on) { settings.spaceBetweenDictations = on; }
    // Main thread. `changed` of `next` has changed (the Settings window saved it already):
    // takes effect now.
    void applySetting(const AppSettings& next, SettingField changed);
    // Main thread. While the Settings window records a shortcut, the current one is let go.
    void suspendHotkey(bool suspended);
    const AppSettings& currentSettings() const { return settings; }
    // The stored name of the model the settings choose ("openai_whisper-<model>").
    std::string modelName() const;
    // Why the shortcut just chosen cannot be used (for the Settings window); empty: it can.
    std::function<void(const std::string& problem)> onShortcutProblem;

    std::unique_ptr<AbstractStatusBarController> statusBarController;
    std::unique_ptr<AbstractHotkeyManager> hotkeyManager;
    std::unique_ptr<AbstractAudioRecorder> audioRecorder;
    std::unique_ptr<AbstractTranscriptionEngine> transcriptionEngine;
    std::unique_ptr<AbstractTextInjector> textInjector;
    std::unique_ptr<AbstractOverlayWindow> overlayWindow;
    bool isProcessing = false;
    std::unique_ptr<QTimer> accessibilityTimer;  // the repeating input-access poll

private:
    // Stops the recording and transcribes it; a recording that failed ends with its error.
    void finishRecording();
    void quitApplication();
    void scheduleAccessibilityPoll();
    void clearAccessibilityTimer();
    // The hotkey is armed: ready, and the notices about it rearmed.
    void hotkeyArmed();
    // The key grab failed while input access is held; the poll keeps trying.
    void hotkeyRefused();
    // The status between dictations: loading while a model loads, else ready.
    AppStatus restingStatus() const;
    // The recording is dropped: nothing transcribed or pasted.
    void cancelRecording();
    // The words the user reads for a refused shortcut.
    std::string shortcutProblem(HotkeyFailure failure) const;
    // Shows `words` on the pill for timing.messageMs in place of a pasted text.
    void showMessage(const std::string& words);
    void endMessage();
    // Pastes `text` into the focused window, spaced after an earlier dictation there.
    void pasteSpaced(const std::string& text);
    // A dictation's text: pasted, and kept for "Recent".
    void deliver(const std::string& text);

    ComponentFactory factory;
    Timing timing;
    std::unique_ptr<InputAccess> inputAccess;
    std::unique_ptr<AbstractNotifier> notifier;
    UserNotices notices;
    bool modelDownloaded = false;  // the model load fetched files (reported progress)
    bool modelLoading = false;
    bool modelReady = false;
    std::unique_ptr<QTimer> messageTimer;  // while a message is on the pill
    std::deque<std::string> recent;        // newest first
    DictationSpacing spacing;
    AppSettings settings;
    bool modelReadyNoticed = false;
    bool hotkeyReady = false;             // the listener runs (set up once the first model loaded)
    bool hotkeySuspended = false;         // let go while the Settings window records a shortcut
    std::string pendingModel;             // chosen while another load ran
    std::optional<bool> lastPollTrusted;  // the poll logs only changes
    bool hotkeyTakenSaid = false;         // its log line and dialog, once per run
};
