/*
 * Runs the dictation app's main-thread control flow. Launch builds every component from the
 * factory, applies the stored settings and wires the component callbacks, then starts the model
 * load after a delay. The load runs on the worker pool and posts its outcome back. The first
 * success arms the hotkey, or starts a poll that arms it once input access is held and the key
 * grab succeeds. A key press starts recording; the release, or an early end, stops it. The frames
 * are then transcribed in the background, and the text is pasted with spacing and kept for
 * "Recent". The flags modelLoading, modelReady, hotkeyReady and isProcessing are changed only on
 * the main thread, which is why each background step posts back before touching them. The
 * controller must be owned by a shared_ptr, because launch and the background tasks call
 * shared_from_this.
 */
#include "AppDelegate.h"

#include <QCoreApplication>

#include "BackgroundTasks.h"
#include "DictationError.h"
#include "Log.h"
#include "TranslateSetting.h"

namespace {
const char* boolText(bool value) {
    return value ? "true" : "false";
}

// The status line of a recording that could not start or was cut off: what happened, where
// the error names it; "Mic error" otherwise.
std::string recordingErrorStatus(std::exception_ptr error) {
    // Rethrows only to inspect the stored exception's type. A DictationError of an unlisted kind
    // leaves the switch, and any other exception is swallowed, so both reach the generic line
    // below.
    try {
        std::rethrow_exception(error);
    } catch (const DictationError& e) {
        switch (e.which()) {
            case DictationError::noMicrophone:
                return "No microphone";
            case DictationError::soundServerUnreachable:
                return "Sound server not reachable";
            case DictationError::recordingInterrupted:
                return "Recording interrupted";
            default:
                break;
        }
    } catch (...) {
    }
    return "Mic error";
}
}  // namespace

// The factory is moved in and kept whole, because its optional hooks (openSettings, playCue,
// runAlert, isFirstStart) are called long after launch.
AppDelegate::AppDelegate(ComponentFactory factory, Timing timing)
    : factory(std::move(factory)), timing(timing) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
    // Every other method uses these components, so this must run before any of them.
    statusBarController = factory.makeStatusBarController();
    audioRecorder = factory.makeAudioRecorder();
    transcriptionEngine = factory.makeTranscriptionEngine();
    textInjector = factory.makeTextInjector();
    hotkeyManager = factory.makeHotkeyManager();
    overlayWindow = factory.makeOverlayWindow();
    inputAccess = factory.makeInputAccess();
    // When makeNotifier is unset, notifier stays empty and notices receives a null pointer.
    if (factory.makeNotifier) notifier = factory.makeNotifier();
    notices.setNotifier(notifier.get());

    // The settings are applied to the components before any callback is bound, so no callback sees
    // a half-configured component.
    settings = factory.loadSettings ? factory.loadSettings() : AppSettings{};
    audioRecorder->setMicrophone(settings.microphone.toStdString());
    transcriptionEngine->setLanguage(settings.language.toStdString());
    transcriptionEngine->setCustomWords(settings.customWords.toStdString());
    // A shortcut that cannot be parsed keeps the default (the manager has said why).
    hotkeyManager->setShortcut(settings.shortcut.toStdString());
    hotkeyManager->setMode(settings.mode);
    // The text is read back from the manager, so the menu shows the shortcut actually in effect
    // rather than the stored one.
    statusBarController->setHotkeyText(hotkeyManager->shortcut());

    // Callbacks capture a weak pointer so that components owned by the controller do not keep it
    // alive. Each callback locks the pointer and does nothing once the controller is gone. If the
    // controller is not owned by a shared_ptr, the weak pointer is empty and these callbacks never
    // act.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    statusBarController->onOpenSettings = [weak] {
        auto self = weak.lock();
        if (self && self->factory.openSettings) self->factory.openSettings();
    };
    audioRecorder->onMicrophoneMissing = [weak](const std::string& missing) {
        if (auto self = weak.lock()) self->notices.show(UserNotice::microphoneGone, missing);
    };
    statusBarController->onQuit = [weak] {
        if (auto self = weak.lock()) self->quitApplication();
    };
    // This callback only logs the change; the translate choice itself is read afresh by each
    // transcription task.
    statusBarController->onTranslateToggled = [](bool value) {
        logLine(std::string("[Lumvo] Translate to English: ") + boolText(value));
    };
    statusBarController->onRecentChosen = [weak](size_t index) {
        if (auto self = weak.lock()) self->copyRecentDictation(index);
    };
    statusBarController->onPasteLast = [weak] {
        if (auto self = weak.lock()) self->pasteLastDictation();
    };
    statusBarController->onRetry = [weak] {
        if (auto self = weak.lock()) self->retryModel();
    };
    // Download progress of the first run's model fetch, shown beside the loading status.
    transcriptionEngine->onDownloadProgress = [weak](long long done, long long total) {
        postToMain([weak, done, total] {
            auto self = weak.lock();
            if (!self) return;
            if (total > 0) self->modelDownloaded = true;
            self->statusBarController->setDownloadProgress(done, total);
        });
    };

    // The delayed launch action holds the controller strongly.
    QTimer::singleShot(timing.modelLoadDelayMs, QCoreApplication::instance(),
                       [self = shared_from_this()] { self->setupModel(); });
}

// For example, a model setting of "base" gives "openai_whisper-base".
std::string AppDelegate::modelName() const {
    return "openai_whisper-" + settings.model.toStdString();
}

// modelLoading blocks a second load while one runs, which is why applySetting parks a new choice
// in pendingModel. The name is captured now, so a setting changed during the load does not alter
// what this task loads. Clearing pendingModel keeps the choice that started this load from being
// loaded again.
void AppDelegate::setupModel() {
    if (modelLoading) return;
    modelLoading = true;
    pendingModel.clear();
    statusBarController->setRetryAvailable(false);
    statusBarController->setStatus(AppStatus::loading());
    runInBackground([self = shared_from_this(), name = modelName()] {
        // A model chosen while this one loaded is loaded next.
        auto loadChosenNext = [self, name] {
            if (!self->pendingModel.empty() && self->pendingModel != name) self->setupModel();
        };
        try {
            // Runs on a worker thread. The captured shared pointer keeps the controller alive
            // until the task ends.
            self->transcriptionEngine->loadModel(name);
        } catch (...) {
            // The error text is taken here on the worker thread, and the UI work is posted to the
            // main thread.
            std::string error = textualForm(std::current_exception());
            logLine("[Lumvo] Setup failed: " + error);
            postToMain([self, error, loadChosenNext] {
                self->modelLoading = false;
                self->modelReady = false;
                self->statusBarController->setDownloadProgress(0, 0);
                self->statusBarController->setStatus(AppStatus::error("Model failed"));
                self->statusBarController->setRetryAvailable(true);
                self->notices.show(UserNotice::modelFailed, error);
                // When a model was chosen during this load, no alert is shown. The chosen model is
                // loaded next only if its name differs from the one that just failed.
                if (!self->pendingModel.empty()) return loadChosenNext();
                // runAlert is modal and returns only when dismissed, so this posted step holds the
                // main thread until then.
                self->showAlert("Model Loading Failed", error);
            });
            return;
        }
        postToMain([self, loadChosenNext] {
            self->modelLoading = false;
            self->modelReady = true;
            self->statusBarController->setDownloadProgress(0, 0);
            self->notices.rearm(UserNotice::modelFailed);
            // modelReadyNoticed makes hotkeyArmed skip the welcome notice, since this notice has
            // just been shown. modelDownloaded is reset so that a later switch reports its own
            // download.
            if (self->modelDownloaded) {
                self->notices.show(UserNotice::modelReady);
                self->modelReadyNoticed = true;
            }
            self->modelDownloaded = false;
            // A switch of model: the hotkey is armed already.
            if (self->hotkeyReady) {
                self->statusBarController->setStatus(self->restingStatus());
                logLine("[Lumvo] Now dictating with " + self->modelName());
            } else if (!self->accessibilityTimer) {
                self->setupHotkey();
            }
            loadChosenNext();
        });
    });
}

// Acts only when no load is running and none has succeeded.
void AppDelegate::retryModel() {
    if (modelLoading || modelReady) return;
    logLine("[Lumvo] Retrying the model load");
    setupModel();
}

void AppDelegate::showAlert(const std::string& title, const std::string& message) {
    factory.runAlert(title, message);
}

void AppDelegate::notifyOnce(UserNotice notice, const std::string& detail) {
    notices.show(notice, detail);
}

void AppDelegate::rearmNotice(UserNotice notice) {
    notices.rearm(notice);
}

// Without a notifier nothing is shown, even though the line is built.
void AppDelegate::showStatusNotification() {
    // Before launch has made the components there is no status to show yet.
    const std::string line =
        statusBarController ? statusBarController->statusLine() : std::string("Lumvo");
    if (notifier) notifier->notify(line, "Lumvo is already running; its menu is in the panel.");
}

void AppDelegate::setupHotkey() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The handlers are bound before any start, so the first press after a successful grab already
    // reaches the controller.
    hotkeyManager->onHotkeyDown = [weak] {
        if (auto self = weak.lock()) self->handleHotkeyDown();
    };
    hotkeyManager->onHotkeyUp = [weak] {
        if (auto self = weak.lock()) self->handleHotkeyUp();
    };
    hotkeyManager->onCancel = [weak] {
        if (auto self = weak.lock()) self->cancelRecording();
    };

    bool trusted = inputAccess->isProcessTrusted(false);
    logLine(std::string("[Lumvo] AXIsProcessTrusted = ") + boolText(trusted));
    // Seeding the last reading means the poll logs only a change from this one. A trusted reading
    // here also keeps the poll from reporting the refusal a second time.
    lastPollTrusted = trusted;
    // There are three outcomes. If trusted and the grab succeeds, the hotkey is armed and no poll
    // runs. If trusted but the grab fails, the refusal is shown and polled. If not trusted, the
    // status asks for access, the access settings are opened, and the poll waits.
    if (trusted) {
        bool started = hotkeyManager->start();
        logLine(std::string("[Lumvo] CGEvent.tapCreate succeeded = ") + boolText(started));
        if (started) {
            clearAccessibilityTimer();
            hotkeyArmed();
            return;
        }
        hotkeyRefused();
    } else {
        statusBarController->setStatus(AppStatus::error("Grant Accessibility"));
        inputAccess->isProcessTrusted(true);
        inputAccess->openAccessSettings();
        logLine("[Lumvo] Waiting for Accessibility permission...");
    }
    scheduleAccessibilityPoll();
}

void AppDelegate::hotkeyArmed() {
    // The first start ever says where Lumvo is and how to use it, unless the notice of the
    // model's first download has just said so.
    if (!hotkeyReady && factory.isFirstStart && factory.isFirstStart() && !modelReadyNoticed)
        notices.show(UserNotice::welcome, hotkeyManager->shortcut());
    hotkeyReady = true;
    // During a model switch this shows loading, not ready.
    statusBarController->setStatus(restingStatus());
    notices.rearm(UserNotice::hotkeyTaken);
    const std::string shortcut = hotkeyManager->shortcut();
    switch (settings.mode) {
        case HotkeyMode::hold:
            logLine("[Lumvo] Ready! Hold " + shortcut + " to dictate.");
            break;
        case HotkeyMode::toggle:
            logLine("[Lumvo] Ready! Press " + shortcut + " to start dictating and again to stop.");
            break;
        case HotkeyMode::automatic:
            logLine("[Lumvo] Ready! Tap " + shortcut +
                    " to start and stop, or hold it to dictate.");
            break;
    }
}

// HotkeyFailure::none gives an empty string. The input-access case does not name the shortcut, and
// grabFailed falls through to the generic line.
std::string AppDelegate::shortcutProblem(HotkeyFailure failure) const {
    const std::string shortcut = hotkeyManager->shortcut();
    switch (failure) {
        case HotkeyFailure::none:
            return {};
        case HotkeyFailure::shortcutInUse:
            return shortcut + " is in use by another program";
        case HotkeyFailure::noSuchKey:
            return shortcut + " has no key on this keyboard";
        case HotkeyFailure::invalidShortcut:
            return shortcut + " cannot be used as a shortcut";
        case HotkeyFailure::noInputAccess:
            return "Keys cannot be watched on this desktop";
        case HotkeyFailure::grabFailed:
            break;
    }
    return shortcut + " could not be grabbed";
}

void AppDelegate::hotkeyRefused() {
    const HotkeyFailure failure = hotkeyManager->lastFailure();
    const std::string problem = shortcutProblem(failure);
    statusBarController->setStatus(AppStatus::error(problem));
    // Failures other than shortcutInUse only set the status line.
    if (failure != HotkeyFailure::shortcutInUse) return;
    const std::string shortcut = hotkeyManager->shortcut();
    notices.show(UserNotice::hotkeyTaken, shortcut);
    // Said once; the poll keeps trying quietly and arms the hotkey the moment it is free.
    if (hotkeyTakenSaid) return;
    hotkeyTakenSaid = true;
    logLine("[Lumvo] Waiting for " + shortcut +
            " to be free; the hotkey is armed the moment it is");
    // After this call returns, so that the poll is already running behind the dialog.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // A zero-delay single shot runs from the event loop after the current caller returns. The weak
    // pointer drops the alert if the controller is gone by then.
    QTimer::singleShot(0, QCoreApplication::instance(), [weak, shortcut] {
        if (auto self = weak.lock())
            self->showAlert(shortcut + " Is in Use",
                            noticeText(UserNotice::hotkeyTaken, shortcut).body);
    });
}

// For example, a hotkey armed while a switched model still loads gets loading.
AppStatus AppDelegate::restingStatus() const {
    return modelLoading ? AppStatus::loading() : AppStatus::ready();
}

void AppDelegate::scheduleAccessibilityPoll() {
    // Clearing first keeps at most one poll timer. The new timer has no Qt parent and is owned
    // only by this field.
    clearAccessibilityTimer();
    accessibilityTimer = std::make_unique<QTimer>();
    accessibilityTimer->setInterval(timing.accessibilityPollMs);
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    QObject::connect(accessibilityTimer.get(), &QTimer::timeout, [weak] {
        if (auto self = weak.lock()) self->pollAccessibility();
    });
    accessibilityTimer->start();
}

void AppDelegate::clearAccessibilityTimer() {
    if (!accessibilityTimer) return;
    accessibilityTimer->stop();
    // The poll may be running inside this timer's own signal: delete it afterwards.
    accessibilityTimer.release()->deleteLater();
}

void AppDelegate::pollAccessibility() {
    bool trusted = inputAccess->isProcessTrusted(false);
    // Only changes are logged: the poll runs every two seconds for as long as it takes.
    if (lastPollTrusted != trusted)
        logLine(std::string("[Lumvo] poll: trusted=") + boolText(trusted));
    // A missing reading counts as untrusted, and the refusal is reported only on the tick where
    // trust first appears. For example: untrusted; trusted with a failed grab (refusal shown);
    // trusted with a failed grab (silent retry); trusted with a successful grab (timer cleared,
    // hotkey armed).
    const bool wasTrusted = lastPollTrusted.value_or(false);
    lastPollTrusted = trusted;
    if (!trusted) return;
    if (hotkeyManager->start()) {
        clearAccessibilityTimer();
        hotkeyArmed();
    } else if (!wasTrusted) {
        hotkeyRefused();
    }
}

void AppDelegate::handleHotkeyDown() {
    // A press during transcription starts nothing.
    if (isProcessing) {
        // No recording starts: the listener must not wait for a stop press (toggle mode).
        hotkeyManager->setRecording(false);
        return;
    }
    // A message still on the pill gives way to the new recording's pill.
    if (messageTimer) endMessage();

    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The band and end callbacks are rebound at each press. The bands go to the pill only when the
    // overlay has a content view.
    audioRecorder->onFrequencyBands = [weak](const BandMagnitudes& bands) {
        auto self = weak.lock();
        if (!self) return;
        if (AbstractPillView* view = self->overlayWindow->contentView()) view->setRawBands(bands);
    };

    audioRecorder->onRecordingEnded = [weak](RecordingEnd why) {
        if (auto self = weak.lock()) self->handleRecordingEnded(why);
    };

    // The cue plays on the sound server's own thread: it never delays the recording.
    if (settings.cueSounds && factory.playCue) factory.playCue(true);
    try {
        audioRecorder->startRecording();
    } catch (...) {
        // Any start failure shows the noMicrophone notice, whatever the error kind. The status
        // line still names the kind, and the overlay is never shown.
        hotkeyManager->setRecording(false);
        logLine("[Lumvo] Failed to start recording: " + textualForm(std::current_exception()));
        statusBarController->setStatus(
            AppStatus::error(recordingErrorStatus(std::current_exception())));
        notices.show(UserNotice::noMicrophone);
        return;
    }
    // A successful start rearms the notice, so a later microphone failure is reported again.
    notices.rearm(UserNotice::noMicrophone);
    statusBarController->setStatus(AppStatus::recording());
    overlayWindow->show(OverlayMode::recording);
}

void AppDelegate::handleHotkeyUp() {
    // A release with no recording running does nothing, for example after a failed start, a
    // cancel, or a stop at the length limit.
    if (!audioRecorder->isRecording()) return;
    finishRecording();
}

void AppDelegate::handleRecordingEnded(RecordingEnd why) {
    // If the release has already finished this recording, a late end notice does nothing.
    if (!audioRecorder->isRecording()) return;
    hotkeyManager->setRecording(false);
    if (why == RecordingEnd::lengthLimit) {
        logLine("[Lumvo] Recording stopped at its limit of " +
                std::to_string(kLongestRecordingSeconds / 60) + " minutes; transcribing it");
    }
    finishRecording();
    // The pill says why the recording ended while its words are being transcribed.
    if (why == RecordingEnd::lengthLimit && isProcessing)
        overlayWindow->setNote(std::to_string(kLongestRecordingSeconds / 60) + " min limit");
}

void AppDelegate::cancelRecording() {
    // The frames are discarded and stop errors are ignored. No stop cue plays, and the status
    // returns to resting.
    if (!audioRecorder->isRecording()) return;
    try {
        audioRecorder->stopRecording();
    } catch (...) {
    }
    logLine("[Lumvo] Dictation cancelled");
    overlayWindow->hide();
    statusBarController->setStatus(restingStatus());
}

void AppDelegate::applySetting(const AppSettings& next, SettingField changed) {
    // The settings are replaced whole before the switch, so modelName() in the model case and
    // later dictations read the new values.
    settings = next;
    switch (changed) {
        case SettingField::shortcut: {
            // The refusal reason comes from this return value, while the menu text is read back
            // from the manager.
            const HotkeyFailure failure = hotkeyManager->setShortcut(next.shortcut.toStdString());
            statusBarController->setHotkeyText(hotkeyManager->shortcut());
            std::string problem;
            if (failure != HotkeyFailure::none) {
                // The old shortcut stays; say why the new one is not used.
                problem =
                    next.shortcut.toStdString() + " cannot be used: " +
                    (failure == HotkeyFailure::shortcutInUse ? "another program holds it"
                     : failure == HotkeyFailure::noSuchKey   ? "no key of this keyboard makes it"
                                                             : "it is not a usable shortcut");
            }
            // An empty string is passed on success, which tells the Settings window the shortcut
            // can be used.
            if (onShortcutProblem) onShortcutProblem(problem);
            // Once the hotkey is armed, this replaces any earlier refusal shown in the status.
            if (failure == HotkeyFailure::none && hotkeyReady)
                statusBarController->setStatus(restingStatus());
            break;
        }
        case SettingField::mode:
            hotkeyManager->setMode(next.mode);
            break;
        case SettingField::model:
            // During a load only the latest choice is kept. For example, while "tiny" loads,
            // choosing "small" then "base" leaves pendingModel as "openai_whisper-base", and only
            // that one loads next.
            if (modelLoading) {
                pendingModel = modelName();
            } else {
                setupModel();
            }
            break;
        case SettingField::language:
            transcriptionEngine->setLanguage(next.language.toStdString());
            break;
        case SettingField::microphone:
            audioRecorder->setMicrophone(next.microphone.toStdString());
            // Rearmed so that a missing new microphone is reported again.
            notices.rearm(UserNotice::microphoneGone);
            break;
        case SettingField::customWords:
            transcriptionEngine->setCustomWords(next.customWords.toStdString());
            break;
        case SettingField::cueSounds:
        case SettingField::spaceBetweenDictations:
        case SettingField::translateToEnglish:
            break;  // read at each dictation
    }
}

void AppDelegate::suspendHotkey(bool suspended) {
    // Ignored before the hotkey is first armed, and for a repeat of the current state.
    if (!hotkeyReady || suspended == hotkeySuspended) return;
    hotkeySuspended = suspended;
    if (suspended) {
        hotkeyManager->stop();
    } else if (!hotkeyManager->start()) {
        hotkeyRefused();
        scheduleAccessibilityPoll();
    }
}

void AppDelegate::finishRecording() {
    // The stop cue plays before stopping, so it also plays when the stop then fails.
    if (settings.cueSounds && factory.playCue) factory.playCue(false);
    AudioFrames frames;
    try {
        frames = audioRecorder->stopRecording();
    } catch (...) {
        // Nothing of a failed recording is transcribed or pasted.
        logLine("[Lumvo] Recording failed: " + textualForm(std::current_exception()));
        overlayWindow->hide();
        statusBarController->setStatus(
            AppStatus::error(recordingErrorStatus(std::current_exception())));
        return;
    }
    // Empty frames count as too short. The message stays on the pill for timing.messageMs (1200 ms
    // by default).
    if (frames.empty()) {
        logLine("[Lumvo] Recording too short to transcribe; hold the hotkey longer");
        overlayWindow->hide();
        showMessage(kTooShortMessage);
        statusBarController->setStatus(restingStatus());
        return;
    }
    // isProcessing is set before the background work and cleared only in its posted steps, so
    // presses are turned away until the transcription ends.
    isProcessing = true;
    statusBarController->setStatus(AppStatus::transcribing());
    overlayWindow->show(OverlayMode::transcribing);
    processRecording(std::move(frames));
}

void AppDelegate::processRecording(AudioFrames frames) {
    // The task keeps the controller and the frames alive until it ends.
    runInBackground([self = shared_from_this(), frames = std::move(frames)] {
        // Read on the worker thread for each dictation, which is why applySetting does nothing for
        // translateToEnglish.
        bool translate = readTranslateToEnglish();
        std::string text;
        try {
            text = self->transcriptionEngine->transcribe(frames, translate);
        } catch (...) {
            logLine("[Lumvo] Transcription failed: " + textualForm(std::current_exception()));
            // A failed transcription shows no message: the pill is hidden and the status returns
            // to resting.
            postToMain([self] {
                self->overlayWindow->hide();
                self->isProcessing = false;
                self->statusBarController->setStatus(self->restingStatus());
            });
            return;
        }
        postToMain([self, text = std::move(text)] {
            self->overlayWindow->hide();
            // The pill is hidden first; for empty text, showMessage then shows it again in message
            // mode.
            if (text.empty()) {
                self->showMessage(kNoSpeechMessage);
            } else {
                self->deliver(text);
            }
            self->isProcessing = false;
            self->statusBarController->setStatus(self->restingStatus());
        });
    });
}

void AppDelegate::pasteSpaced(const std::string& text) {
    // The window and time are read once and used by both spaced and remember, so the stored paste
    // matches the one just checked.
    const std::string window = textInjector->focusedWindow();
    const auto now = DictationSpacing::Clock::now();
    const std::string pasted =
        settings.spaceBetweenDictations ? spacing.spaced(text, window, now) : text;
    textInjector->inject(pasted);
    // The paste is remembered even when spacing is off, so turning spacing on compares against the
    // real last paste.
    spacing.remember(pasted, window, now);
}

void AppDelegate::deliver(const std::string& text) {
    pasteSpaced(text);
    recent.push_front(text);
    // The list is capped at kRecentCount: the eleventh dictation drops the oldest, and the whole
    // list is handed to the menu each time.
    if (recent.size() > kRecentCount) recent.pop_back();
    statusBarController->setRecentDictations({recent.begin(), recent.end()});
}

void AppDelegate::copyRecentDictation(size_t index) {
    // An out-of-range index is ignored. The log counts from 1, so index 0 is logged as recent
    // dictation 1.
    if (index >= recent.size()) return;
    textInjector->copyToClipboard(recent[index]);
    logLine("[Lumvo] Copied recent dictation " + std::to_string(index + 1) + " to the clipboard");
}

void AppDelegate::pasteLastDictation() {
    // Nothing is pasted during a recording or a transcription, so a repeat paste cannot interleave
    // with a new dictation's paste.
    if (recent.empty() || isProcessing || audioRecorder->isRecording()) return;
    pasteSpaced(recent.front());
    logLine("[Lumvo] Pasted the last dictation again");
}

void AppDelegate::showMessage(const std::string& words) {
    overlayWindow->show(OverlayMode::message);
    overlayWindow->setNote(words);
    // Assigning a new timer destroys any earlier one, so only the latest message's timeout hides
    // the pill.
    messageTimer = std::make_unique<QTimer>();
    messageTimer->setSingleShot(true);
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    QObject::connect(messageTimer.get(), &QTimer::timeout, [weak] {
        if (auto self = weak.lock()) self->endMessage();
    });
    messageTimer->start(timing.messageMs);
}

void AppDelegate::endMessage() {
    // Without a message timer nothing happens, so a press with no message showing leaves the
    // overlay alone.
    if (!messageTimer) return;
    messageTimer->stop();
    // May run inside the timer's own signal: delete it afterwards.
    messageTimer.release()->deleteLater();
    overlayWindow->hide();
}

void AppDelegate::quitApplication() {
    // Invalidate the poll but keep the field as it is.
    if (accessibilityTimer) accessibilityTimer->stop();
    // The listener is stopped so the shortcut is released before the process ends.
    hotkeyManager->stop();
    // The user's clipboard that Lumvo put back after a dictation would go with the process.
    textInjector->handOverClipboard();
}
