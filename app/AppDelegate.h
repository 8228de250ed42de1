// The application controller: owns the components, loads the model, arms the hotkey and
// runs the dictation cycle. All state lives on the main thread.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "AudioTypes.h"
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
    // Shows a modal warning alert with one "OK" button; returns when it is dismissed.
    std::function<void(const std::string& title, const std::string& message)> runAlert;
};

struct AppDelegateTiming {
    int modelLoadDelayMs = 500;      // end of launch to the start of model loading
    int accessibilityPollMs = 2000;  // interval of the input-access poll
};

class AppDelegate : public QObject, public std::enable_shared_from_this<AppDelegate> {
    Q_OBJECT

public:
    static constexpr const char* kModelName = "openai_whisper-large-v3";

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

    ComponentFactory factory;
    Timing timing;
    std::unique_ptr<InputAccess> inputAccess;
    std::unique_ptr<AbstractNotifier> notifier;
    UserNotices notices;
    bool modelDownloaded = false;  // the model load fetched files (reported progress)
};
