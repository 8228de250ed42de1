// Fakes of the component contracts that write every call into one shared journal.
#pragma once

#include <QCoreApplication>
#include <QThread>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "DictationError.h"

// Calls in the order they happened, each tagged with whether it ran on the main thread.
class Journal {
public:
    // Both vectors grow under one lock, so entries and mainThread always have the same length and
    // index i of one matches index i of the other.
    void add(const std::string& entry) {
        std::lock_guard lock(mutex);
        // Requires a QCoreApplication to exist before any fake records an entry.
        bool onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
        entries.push_back(entry);
        mainThread.push_back(onMain);
    }
    // Returns a copy taken under the lock, so a test can read it while worker threads keep adding
    // entries.
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex);
        return entries;
    }
    // Whether the first entry equal to `entry` ran on the main thread.
    std::optional<bool> ranOnMain(const std::string& entry) const {
        std::lock_guard lock(mutex);
        // Only the first match counts; a later repeat of the same entry, perhaps on another
        // thread, is never consulted.
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i] == entry) return mainThread[i];
        // nullopt means the entry never happened, which is different from false (it happened off
        // the main thread).
        return std::nullopt;
    }
    void clear() {
        std::lock_guard lock(mutex);
        entries.clear();
        mainThread.clear();
    }

private:
    // mutable so that the const readers can lock it.
    mutable std::mutex mutex;
    std::vector<std::string> entries;
    std::vector<bool> mainThread;
};

// A one-shot gate a fake can wait on from a worker thread.
class Gate {
public:
    // The flag is set under the lock before notifying, so a wait() that starts afterwards returns
    // at once; the gate never closes again.
    void open() {
        std::lock_guard lock(mutex);
        opened = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        // The predicate covers spurious wakeups and also the case where open() ran before wait()
        // was called.
        cv.wait(lock, [this] { return opened; });
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool opened = false;
};

struct FakeStatusBar : AbstractStatusBarController {
    // Construction is journaled so that tests can check the order in which components are made.
    explicit FakeStatusBar(Journal& j) : journal(j) { journal.add("make:statusBar"); }
    void setStatus(const AppStatus& status) override {
        journal.add("status:" + toString(status));
        shown = status;
    }
    // Built from the last status passed to setStatus; reading it adds nothing to the journal.
    std::string statusLine() const override { return "Lumvo - " + toString(shown); }
    AppStatus shown = AppStatus::loading();
    void setDownloadProgress(long long done, long long total) override {
        journal.add("progress:" + std::to_string(done) + "/" + std::to_string(total));
    }
    // Kept apart from the journal, whose exact sequences other tests compare.
    void setRecentDictations(const std::vector<std::string>& texts) override { recent = texts; }
    void setRetryAvailable(bool available) override { retryAvailable = available; }
    std::vector<std::string> recent;
    bool retryAvailable = false;
    Journal& journal;
};

struct FakePillView : AbstractPillView {
    explicit FakePillView(Journal& j) : journal(j) {}
    void setRawBands(const BandMagnitudes& bands) override {
        // Only the first band is journaled.
        journal.add("pill.bands:" + std::to_string(bands[0]));
    }
    Journal& journal;
};

struct FakeOverlay : AbstractOverlayWindow {
    explicit FakeOverlay(Journal& j) : journal(j) { journal.add("make:overlay"); }
    void show(OverlayMode mode) override {
        journal.add(std::string("overlay.show:") + toString(mode));
        // The pill view is created on the first show and kept across repeated shows; hide destroys
        // it, so contentView returns null while the overlay is hidden.
        if (!view) view = std::make_unique<FakePillView>(journal);
    }
    void hide() override {
        journal.add("overlay.hide");
        view.reset();
    }
    AbstractPillView* contentView() override { return view.get(); }
    void setNote(const std::string& note) override { journal.add("overlay.note:" + note); }
    Journal& journal;
    std::unique_ptr<FakePillView> view;
};

// What the scripted fakes do; shared by the test and the fakes it makes.
struct Script {
    // Recorder
    // "mic", "noMicrophone", "soundServerUnreachable" throw that DictationError (mic: a
    // refused permission), anything else a runtime_error
    std::optional<std::string> startError;
    // 16000 frames of 0.1f; this count appears in the engine's journal entry as
    // "engine.transcribe:16000".
    AudioFrames nextFrames = AudioFrames(16000, 0.1f);
    bool captureFails = false;  // stopRecording throws recordingInterrupted
    // Engine
    std::optional<std::string> loadError;
    std::vector<long long> downloadSteps;  // bytes reported, of a total of 100, during load
    std::optional<std::string> transcribeError;  // "emptyAudio" throws DictationError
    std::string transcript = "hello world";
    Gate* transcribeGate = nullptr;  // when set, transcribe waits for it
    // Hotkey and input access
    std::deque<bool> startResults;  // popped per start(); empty means true
    HotkeyFailure startFailure = HotkeyFailure::shortcutInUse;  // of a start that fails
    HotkeyFailure shortcutFailure = HotkeyFailure::none;         // of every setShortcut
    bool trusted = true;
};

struct FakeRecorder : AbstractAudioRecorder {
    FakeRecorder(Journal& j, Script& s) : journal(j), script(s) { journal.add("make:recorder"); }
    void startRecording() override {
        journal.add("recorder.start");
        // The named errors are checked before the generic case, so any other string becomes a
        // runtime_error; on any throw, recording stays false.
        if (script.startError == "mic") throw DictationError(DictationError::microphonePermissionDenied);
        if (script.startError == "noMicrophone") throw DictationError(DictationError::noMicrophone);
        if (script.startError == "soundServerUnreachable")
            throw DictationError(DictationError::soundServerUnreachable);
        if (script.startError) throw std::runtime_error(*script.startError);
        recording = true;
    }
    AudioFrames stopRecording() override {
        journal.add("recorder.stop");
        // Stopping while not recording returns empty frames and ignores captureFails.
        if (!recording) return {};
        recording = false;
        // recording is cleared before the throw, so after an interrupted capture isRecording
        // already reports false.
        if (script.captureFails) throw DictationError(DictationError::recordingInterrupted);
        return script.nextFrames;
    }
    bool isRecording() const override { return recording; }
    void setMicrophone(std::string name) override { microphone = std::move(name); }
    std::string microphone;
    Journal& journal;
    Script& script;
    bool recording = false;
};

struct FakeEngine : AbstractTranscriptionEngine {
    FakeEngine(Journal& j, Script& s) : journal(j), script(s) { journal.add("make:engine"); }
    void loadModel(const std::string& name) override {
        journal.add("engine.load:" + name);
        // Progress is reported synchronously inside loadModel and before any loadError is thrown,
        // so a failing load still shows its progress; the reported total is always 100.
        for (long long done : script.downloadSteps)
            if (onDownloadProgress) onDownloadProgress(done, 100);
        if (script.loadError) throw std::runtime_error(*script.loadError);
    }
    std::string transcribe(const AudioFrames& frames, bool translate) override {
        journal.add("engine.transcribe:" + std::to_string(frames.size()) +
                    (translate ? ":translate" : ":transcribe"));
        // The journal entry is written before blocking, so a test can see that transcription began
        // while the gate holds this thread and the app keeps running.
        if (script.transcribeGate) script.transcribeGate->wait();
        if (script.transcribeError == "emptyAudio") throw DictationError(DictationError::emptyAudio);
        if (script.transcribeError) throw std::runtime_error(*script.transcribeError);
        return script.transcript;
    }
    void setLanguage(const std::string& code) override { language = code; }
    void setCustomWords(const std::string& words) override { customWords = words; }
    std::string language, customWords;
    Journal& journal;
    Script& script;
};

struct FakeInjector : AbstractTextInjector {
    explicit FakeInjector(Journal& j) : journal(j) { journal.add("make:injector"); }
    void inject(const std::string& text) override { journal.add("inject:" + text); }
    void handOverClipboard() override { journal.add("injector.handOver"); }
    void copyToClipboard(const std::string& text) override { journal.add("copy:" + text); }
    // Returns the window field, so a test can change the focused window between dictations.
    std::string focusedWindow() override { return window; }
    std::string window = "window-1";  // where the next paste goes
    Journal& journal;
};

struct FakeHotkey : AbstractHotkeyManager {
    FakeHotkey(Journal& j, Script& s) : journal(j), script(s) { journal.add("make:hotkey"); }
    bool start() override {
        bool result = true;
        // Each start consumes one scripted result; once the queue is empty, every start succeeds.
        if (!script.startResults.empty()) {
            result = script.startResults.front();
            script.startResults.pop_front();
        }
        // lastFailure reflects only the most recent start: none after a success,
        // script.startFailure after a failure.
        failure = result ? HotkeyFailure::none : script.startFailure;
        journal.add(std::string("hotkey.start:") + (result ? "true" : "false"));
        return result;
    }
    void stop() override { journal.add("hotkey.stop"); }
    HotkeyFailure lastFailure() const override { return failure; }
    // Kept apart from the journal, whose exact sequences other tests compare.
    HotkeyFailure setShortcut(const std::string& text) override {
        shortcutCalls.push_back(text);
        // A rejected shortcut leaves shortcutText unchanged, but it is still recorded in
        // shortcutCalls.
        if (script.shortcutFailure == HotkeyFailure::none) shortcutText = text;
        return script.shortcutFailure;
    }
    std::string shortcut() const override { return shortcutText; }
    void setMode(HotkeyMode next) override { mode = next; }
    void setRecording(bool recording) override { recordingCalls.push_back(recording); }
    Journal& journal;
    Script& script;
    std::string shortcutText = "Alt+Space";
    HotkeyFailure failure = HotkeyFailure::none;
    std::vector<std::string> shortcutCalls;
    HotkeyMode mode = HotkeyMode::hold;
    std::vector<bool> recordingCalls;
};

struct FakeInputAccess : InputAccess {
    FakeInputAccess(Journal& j, Script& s) : journal(j), script(s) {}
    bool isProcessTrusted(bool prompt) override {
        // The entry tells a silent check from a prompting one; the answer is script.trusted either
        // way.
        journal.add(prompt ? "access.prompt" : "access.check");
        return script.trusted;
    }
    void openAccessSettings() override { journal.add("access.open"); }
    Journal& journal;
    Script& script;
};

// Notifications in the order they came, each with how many journal entries preceded it.
// Kept apart from the journal, whose exact sequences other tests compare.
struct FakeNotifier : AbstractNotifier {
    struct Sent {
        std::string summary, body;
        size_t journalSize;
    };
    explicit FakeNotifier(Journal& j) : journal(j) {}
    void notify(const std::string& summary, const std::string& body) override {
        // journalSize counts the entries already journaled when the notification arrives; for
        // example, 3 places it after the third journaled call.
        sent.push_back({summary, body, journal.all().size()});
    }
    Journal& journal;
    std::vector<Sent> sent;
};
