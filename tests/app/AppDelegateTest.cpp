// The controller driven through fakes of its components on a real Qt event loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>

#include "FakeComponents.h"
#include "Log.h"
#include "TranslateSetting.h"

namespace {

// Pumps Qt events in slices of at most 5 ms until `done` holds, so that work queued to the main
// thread actually runs. It returns false after timeoutMs (5 s by default), which the callers turn
// into ASSERT_TRUE failures.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Pumps events for a fixed time regardless of state; tests use it to let late work arrive before
// checking that nothing more happened.
void spin(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The fakes write to one shared Journal and read their behaviour from `script`. The raw pointers
// point at fakes the delegate owns, and they are valid only until `delegate` is reset.
class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The observer can be called from worker threads as well as the main thread, which is why
        // `logs` is guarded by logMutex.
        setLogObserver([this](const std::string& line) {
            std::lock_guard lock(logMutex);
            logs.push_back(line);
        });
        // Resets the stored translate setting, so each test starts in transcribe mode whatever an
        // earlier test left behind.
        writeTranslateToEnglish(false);
    }
    void TearDown() override {
        // The gate is opened first, so a transcription blocked in the fake engine can end; the
        // delegate is then destroyed only once processing has stopped.
        heldTranscription.open();
        setLogObserver({});
        if (delegate) waitUntil([&] { return !delegate->isProcessing; });
        delegate.reset();
    }

    // Builds the controller over fakes; `timing` defaults to fast polls for the tests.
    void launch(AppDelegate::Timing timing = {0, 60, 100}) {
        // Each factory lambda hands its fake to the delegate and keeps a raw pointer to it for the
        // test to drive.
        ComponentFactory f;
        f.makeStatusBarController = [this] {
            auto p = std::make_unique<FakeStatusBar>(journal);
            statusBar = p.get();
            return p;
        };
        f.makeAudioRecorder = [this] {
            auto p = std::make_unique<FakeRecorder>(journal, script);
            recorder = p.get();
            return p;
        };
        f.makeTranscriptionEngine = [this] {
            auto p = std::make_unique<FakeEngine>(journal, script);
            engine = p.get();
            return p;
        };
        f.loadSettings = [this] { return initialSettings; };
        // With firstStart unset, the controller is told this is not a first start.
        f.isFirstStart = [this] { return firstStart && firstStart(); };
        f.openSettings = [this] { journal.add("settings.open"); };
        f.playCue = [this](bool start) { journal.add(start ? "cue:start" : "cue:stop"); };
        f.makeTextInjector = [this] {
            auto p = std::make_unique<FakeInjector>(journal);
            injector = p.get();
            return p;
        };
        f.makeHotkeyManager = [this] {
            auto p = std::make_unique<FakeHotkey>(journal, script);
            hotkey = p.get();
            return p;
        };
        f.makeOverlayWindow = [this] {
            auto p = std::make_unique<FakeOverlay>(journal);
            overlay = p.get();
            return p;
        };
        f.makeInputAccess = [this] { return std::make_unique<FakeInputAccess>(journal, script); };
        f.makeNotifier = [this] {
            auto p = std::make_unique<FakeNotifier>(journal);
            notifier = p.get();
            return p;
        };
        f.runAlert = [this](const std::string& title, const std::string& message) {
            journal.add("alert:" + title + "|" + message);
        };
        // Constructing builds no component yet; applicationDidFinishLaunching calls the factories,
        // which fill in the pointers above.
        delegate = std::make_shared<AppDelegate>(f, timing);
        delegate->applicationDidFinishLaunching();
    }

    // Clears the journal and the logs once ready, so that later comparisons see only what the test
    // itself caused.
    void launchToReady() {
        launch();
        ASSERT_TRUE(waitUntil([&] { return has("status:ready"); }));
        journal.clear();
        clearLogs();
    }

    bool has(const std::string& entry) const {
        auto all = journal.all();
        return std::find(all.begin(), all.end(), entry) != all.end();
    }
    // The last `n` journal entries.
    std::vector<std::string> lastEntries(size_t n) const {
        auto all = journal.all();
        // Clamps n to the journal's size; for example, n = 2 with 5 entries gives entries 3 and 4.
        return {all.end() - std::ptrdiff_t(std::min(n, all.size())), all.end()};
    }
    int count(const std::string& entry) const {
        auto all = journal.all();
        return static_cast<int>(std::count(all.begin(), all.end(), entry));
    }
    std::vector<std::string> logLines() {
        std::lock_guard lock(logMutex);
        return logs;
    }
    void clearLogs() {
        std::lock_guard lock(logMutex);
        logs.clear();
    }
    int logCount(const std::string& line) {
        auto all = logLines();
        return static_cast<int>(std::count(all.begin(), all.end(), line));
    }

    // Declared first, so destroyed last: a transcription may wait for it until TearDown.
    Gate heldTranscription;
    Journal journal;
    Script script;
    std::shared_ptr<AppDelegate> delegate;
    FakeStatusBar* statusBar = nullptr;
    FakeRecorder* recorder = nullptr;
    FakeHotkey* hotkey = nullptr;
    FakeOverlay* overlay = nullptr;
    FakeNotifier* notifier = nullptr;
    FakeInjector* injector = nullptr;
    FakeEngine* engine = nullptr;
    AppSettings initialSettings;
    std::function<bool()> firstStart;
    std::mutex logMutex;
    std::vector<std::string> logs;
};

using Entries = std::vector<std::string>;

TEST_F(AppDelegateTest, LaunchLoadsTheModelAfterHalfASecondThenArmsTheHotkey) {
    QElapsedTimer sinceLaunch;
    sinceLaunch.start();
    // The default Timing holds the real load delay, so status:loading must come no sooner than
    // about 450 ms after launch, allowing 50 ms of timer slack.
    launch(AppDelegate::Timing{});  // the real 0.5 s delay
    // Right after applicationDidFinishLaunching returns, only the six components exist; loading
    // has not begun.
    EXPECT_EQ(journal.all(), (Entries{"make:statusBar", "make:recorder", "make:engine",
                                      "make:injector", "make:hotkey", "make:overlay"}));
    ASSERT_TRUE(waitUntil([&] { return has("status:loading"); }));
    EXPECT_GE(sinceLaunch.elapsed(), 450);
    ASSERT_TRUE(waitUntil([&] { return has("status:ready"); }));

    Entries all = journal.all();
    // Skips the six make: entries checked above.
    EXPECT_EQ(Entries(all.begin() + 6, all.end()),
              (Entries{"status:loading", "engine.load:openai_whisper-large-v3", "progress:0/0",
                       "access.check", "hotkey.start:true", "status:ready"}));
    EXPECT_EQ(logLines(), (Entries{"[Lumvo] AXIsProcessTrusted = true",
                                   "[Lumvo] CGEvent.tapCreate succeeded = true",
                                   "[Lumvo] Ready! Hold Alt+Space to dictate."}));
    // The model loads off the main thread, while status updates, the access check and arming the
    // hotkey all run on the main thread.
    EXPECT_EQ(journal.ranOnMain("engine.load:openai_whisper-large-v3"), false);
    for (const char* step : {"status:loading", "access.check", "hotkey.start:true", "status:ready"})
        EXPECT_EQ(journal.ranOnMain(step), true) << step;
    // Access was granted at once, so no poll timer was ever created.
    EXPECT_EQ(delegate->accessibilityTimer, nullptr);
}

TEST_F(AppDelegateTest, FailedModelLoadShowsTheAlertOnceAndNeverArmsTheHotkey) {
    script.loadError = "Could not reach the model server";
    launch();
    ASSERT_TRUE(waitUntil([&] { return has("alert:Model Loading Failed|Could not reach the model server"); }));
    // Gives any further work time to show up, so the expected list also proves that nothing
    // follows the alert.
    spin(200);
    Entries all = journal.all();
    EXPECT_EQ(Entries(all.begin() + 6, all.end()),
              (Entries{"status:loading", "engine.load:openai_whisper-large-v3", "progress:0/0",
                       "status:error(Model failed)",
                       "alert:Model Loading Failed|Could not reach the model server"}));
    EXPECT_EQ(logLines(), Entries{"[Lumvo] Setup failed: Could not reach the model server"});
    EXPECT_EQ(journal.ranOnMain("status:error(Model failed)"), true);
    // An empty std::function shows that the hotkey callbacks were never connected.
    EXPECT_FALSE(hotkey->onHotkeyDown);  // never connected

    statusBar->onQuit();  // quitting before the listener ever started still stops it
    EXPECT_EQ(lastEntries(2), (Entries{"hotkey.stop", "injector.handOver"}));
}

// Waiting for access, or for another program to let go of the chord: the status says which
// in words, the poll keeps trying quietly (no log line per tick), and the hotkey is armed the
// moment it can be. A taken chord is explained once, in a dialog and a notification.
TEST_F(AppDelegateTest, OnboardingWaitsAndPollsUntilTheListenerStarts) {
    // startResults lines up the fake listener's start results, and 100 failures keep it refusing
    // through the whole wait. tickEntry is the journal entry each poll produces.
    struct Case {
        const char* name;
        bool trusted;
        std::deque<bool> startResults;
        const char* errorStatus;
        Entries setupEntries;
        const char* tickEntry;
        Entries waitLogs;
    };
    const Case cases[] = {
        {"access missing", false, {}, "status:error(Grant Accessibility)",
         {"access.check", "status:error(Grant Accessibility)", "access.prompt", "access.open"},
         "access.check", {"[Lumvo] Waiting for Accessibility permission..."}},
        {"grab refused", true, std::deque<bool>(100, false),
         "status:error(Alt+Space is in use by another program)",
         {"access.check", "hotkey.start:false",
          "status:error(Alt+Space is in use by another program)"},
         "hotkey.start:false",
         {"[Lumvo] Waiting for Alt+Space to be free; the hotkey is armed the moment it is"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal.clear();
        clearLogs();
        script.trusted = c.trusted;
        script.startResults = c.startResults;
        launch();
        // Four ticks prove that the poll keeps running.
        ASSERT_TRUE(waitUntil([&] { return count(c.tickEntry) >= 4; }));
        Entries all = journal.all();
        // Offset 9 skips the six make: entries plus status:loading, engine.load and progress:0/0.
        Entries setup(all.begin() + 9, all.begin() + 9 + c.setupEntries.size());
        EXPECT_EQ(setup, c.setupEntries);
        // The status keeps its error while waiting; later ticks neither log nor repeat it.
        EXPECT_EQ(count(c.errorStatus), 1);
        EXPECT_EQ(count("access.prompt"), c.trusted ? 0 : 1);
        EXPECT_EQ(count("access.open"), c.trusted ? 0 : 1);
        Entries expectedLogs{std::string("[Lumvo] AXIsProcessTrusted = ") +
                             (c.trusted ? "true" : "false")};
        if (c.trusted) expectedLogs.push_back("[Lumvo] CGEvent.tapCreate succeeded = false");
        expectedLogs.insert(expectedLogs.end(), c.waitLogs.begin(), c.waitLogs.end());
        EXPECT_EQ(logLines(), expectedLogs);
        // The dialog about a taken chord shows only in the case where access was granted but the
        // grab was refused.
        const std::string alert = "alert:Alt+Space Is in Use|" +
                                  noticeText(UserNotice::hotkeyTaken).body;
        EXPECT_EQ(count(alert), c.trusted ? 1 : 0);
        EXPECT_EQ(notifier->sent.size(), c.trusted ? 1u : 0u);
        ASSERT_NE(delegate->accessibilityTimer, nullptr);

        // From here each case expects the next tick to reach ready, with the poll timer then
        // cleared.
        script.trusted = true;  // granted, or the other client lets go of the grab
        script.startResults.clear();
        ASSERT_TRUE(waitUntil([&] { return has("status:ready"); }));
        EXPECT_EQ(delegate->accessibilityTimer, nullptr);
        EXPECT_EQ(logLines().back(), "[Lumvo] Ready! Hold Alt+Space to dictate.");
        // The log count at ready; after 200 ms of spinning it must be unchanged, which proves the
        // timer stopped.
        int polls = static_cast<int>(logLines().size());
        spin(200);
        EXPECT_EQ(static_cast<int>(logLines().size()), polls);  // no further ticks
        EXPECT_EQ(count("access.prompt"), c.trusted ? 0 : 1);  // ticks never prompt
        // Each case needs a fresh controller; the next launch() replaces every fake pointer.
        delegate.reset();
    }
}

TEST_F(AppDelegateTest, DownloadProgressReachesTheStatusItemOnTheMainThreadThenClears) {
    // Three download callbacks out of a total of 100; the fake reports them as progress entries.
    script.downloadSteps = {10, 55, 100};
    launch();
    ASSERT_TRUE(waitUntil([&] { return has("status:ready"); }));
    Entries all = journal.all();
    // Index 7 is engine.load, after the six make: entries and status:loading. The three progress
    // lines follow, and all[11] is the reset to 0/0 once the download is done.
    EXPECT_EQ(Entries(all.begin() + 7, all.begin() + 11),
              (Entries{"engine.load:openai_whisper-large-v3", "progress:10/100", "progress:55/100",
                       "progress:100/100"}));
    EXPECT_EQ(journal.ranOnMain("progress:55/100"), true);
    EXPECT_EQ(all[11], "progress:0/0");
}

TEST_F(AppDelegateTest, QuitWhileThePollRunsInvalidatesItAndStopsTheListener) {
    script.trusted = false;
    launch();
    ASSERT_TRUE(waitUntil([&] { return delegate->accessibilityTimer != nullptr; }));
    statusBar->onQuit();
    EXPECT_EQ(lastEntries(2), (Entries{"hotkey.stop", "injector.handOver"}));
    // Quit stops the timer but leaves the pointer set, so isActive() is what shows it stopped.
    ASSERT_NE(delegate->accessibilityTimer, nullptr);  // the field keeps its value
    EXPECT_FALSE(delegate->accessibilityTimer->isActive());
    // The poll count before and after spinning must match, so no tick ran after quit.
    int polls = logCount("[Lumvo] poll: trusted=false");
    spin(200);
    EXPECT_EQ(logCount("[Lumvo] poll: trusted=false"), polls);
}

// captureFails marks cases where capture breaks mid-recording; like a failed start, they end in an
// error status instead of ready.
struct CycleCase {
    const char* name;
    std::optional<std::string> startError;
    AudioFrames frames;
    std::optional<std::string> transcribeError;
    std::string transcript;
    Entries entries;
    Entries logs;
    bool captureFails = false;
};

TEST_F(AppDelegateTest, DictationCycle) {
    // One second of samples at a constant 0.1. The 16000 shows up in the engine.transcribe entry
    // as the frame count.
    const AudioFrames speech(16000, 0.1f);
    const CycleCase cases[] = {
        {"text delivered", {}, speech, {}, "hello world",
         {"recorder.start", "status:recording", "overlay.show:recording", "recorder.stop",
          "status:transcribing", "overlay.show:transcribing", "engine.transcribe:16000:transcribe",
          "overlay.hide", "inject:hello world", "status:ready"},
         {}},
        {"no speech: nothing delivered, the pill says so", {}, speech, {}, "",
         {"recorder.start", "status:recording", "overlay.show:recording", "recorder.stop",
          "status:transcribing", "overlay.show:transcribing", "engine.transcribe:16000:transcribe",
          "overlay.hide", "overlay.show:message", "overlay.note:No speech", "status:ready",
          "overlay.hide"},
         {}},
        {"engine failure ends ready", {}, speech, "decoder exploded", "",
         {"recorder.start", "status:recording", "overlay.show:recording", "recorder.stop",
          "status:transcribing", "overlay.show:transcribing", "engine.transcribe:16000:transcribe",
          "overlay.hide", "status:ready"},
         {"[Lumvo] Transcription failed: decoder exploded"}},
        {"own error logged by case name", {}, speech, "emptyAudio", "",
         {"recorder.start", "status:recording", "overlay.show:recording", "recorder.stop",
          "status:transcribing", "overlay.show:transcribing", "engine.transcribe:16000:transcribe",
          "overlay.hide", "status:ready"},
         {"[Lumvo] Transcription failed: emptyAudio"}},
        {"too short: no transcription, the pill says so", {}, {}, {}, "",
         {"recorder.start", "status:recording", "overlay.show:recording", "recorder.stop",
          "overlay.hide", "overlay.show:message", "overlay.note:Too short \u2014 hold longer",
          "status:ready", "overlay.hide"},
         {"[Lumvo] Recording too short to transcribe; hold the hotkey longer"}},
        {"microphone refused", "mic", speech, {}, "",
         {"recorder.start", "status:error(Mic error)"},
         {"[Lumvo] Failed to start recording: microphonePermissionDenied"}},
        {"sound server error", "Connection refused", speech, {}, "",
         {"recorder.start", "status:error(Mic error)"},
         {"[Lumvo] Failed to start recording: Connection refused"}},
        // Errors named for what happened, in the log and in the status line.
        {"no microphone", "noMicrophone", speech, {}, "",
         {"recorder.start", "status:error(No microphone)"},
         {"[Lumvo] Failed to start recording: noMicrophone"}},
        {"no sound server", "soundServerUnreachable", speech, {}, "",
         {"recorder.start", "status:error(Sound server not reachable)"},
         {"[Lumvo] Failed to start recording: soundServerUnreachable"}},
        // Capture cut off mid-recording: nothing is transcribed or pasted, and the status
        // says why.
        {"capture failed", {}, speech, {}, "[BLANK_AUDIO]",
         {"recorder.start", "status:recording", "overlay.show:recording", "recorder.stop",
          "overlay.hide", "status:error(Recording interrupted)"},
         {"[Lumvo] Recording failed: recordingInterrupted"}, true},
    };
    // A single launch serves every case, so state carries over from one case to the next; the
    // check after the loop depends on that.
    launchToReady();
    for (const CycleCase& c : cases) {
        SCOPED_TRACE(c.name);
        journal.clear();
        clearLogs();
        script.startError = c.startError;
        script.nextFrames = c.frames;
        script.transcribeError = c.transcribeError;
        script.transcript = c.transcript;
        script.captureFails = c.captureFails;

        hotkey->onHotkeyDown();
        hotkey->onHotkeyUp();
        // Failed starts and failed captures never reach status:ready, so for them the wait ends as
        // soon as processing is over.
        ASSERT_TRUE(waitUntil([&] {
            return !delegate->isProcessing &&
                   (has("status:ready") || c.startError || c.captureFails);
        }));
        // A short spin lets entries that arrive after the wait condition land before the
        // comparison.
        spin(20);
        // A message leaves the pill after a while.
        if (c.entries.back() == "overlay.hide")
            ASSERT_TRUE(waitUntil([&] { return journal.all().size() == c.entries.size(); }));
        // After a failed start the release does nothing: the recorder never ran.
        EXPECT_EQ(journal.all(), c.entries);
        EXPECT_EQ(logLines(), c.logs);
        EXPECT_FALSE(delegate->isProcessing);
        // Every entry except engine.* ones must have run on the main thread.
        for (const std::string& e : c.entries)
            EXPECT_EQ(journal.ranOnMain(e), e.rfind("engine.", 0) != 0) << e;
    }

    // The next press after a microphone error works again.
    script.startError.reset();
    script.captureFails = false;
    script.nextFrames = speech;
    script.transcript = "back again";
    hotkey->onHotkeyDown();
    hotkey->onHotkeyUp();
    // It follows "hello world" into the same window.
    ASSERT_TRUE(waitUntil([&] { return has("inject: back again"); }));
}

// A recording that ends on its own while the key is still held is finished at once: at its
// length limit it is transcribed, the log and the pill saying why; cut off, nothing of it is
// pasted. The release that follows does nothing.
TEST_F(AppDelegateTest, RecordingThatEndsOnItsOwnIsFinishedAtOnce) {
    // captureFails is set together with RecordingEnd::captureFailed, so the fake's capture fails
    // for that case.
    struct Case {
        RecordingEnd why;
        bool captureFails;
        Entries entries;
        Entries logs;
    };
    const Case cases[] = {
        {RecordingEnd::lengthLimit, false,
         {"recorder.stop", "status:transcribing", "overlay.show:transcribing",
          "overlay.note:10 min limit", "engine.transcribe:16000:transcribe", "overlay.hide",
          "inject:hello world", "status:ready"},
         {"[Lumvo] Recording stopped at its limit of 10 minutes; transcribing it"}},
        {RecordingEnd::captureFailed, true,
         {"recorder.stop", "overlay.hide", "status:error(Recording interrupted)"},
         {"[Lumvo] Recording failed: recordingInterrupted"}},
    };
    launchToReady();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.captureFails ? "capture failed" : "length limit");
        script.captureFails = c.captureFails;
        hotkey->onHotkeyDown();
        // The recorder callback must already be connected once the key is down.
        ASSERT_TRUE(recorder->onRecordingEnded);
        journal.clear();
        clearLogs();
        // The recorder ends the recording itself while the key is still held.
        recorder->onRecordingEnded(c.why);
        // Waits for at least as many entries as expected; the exact contents are checked per
        // thread below.
        ASSERT_TRUE(waitUntil([&] { return journal.all().size() >= c.entries.size(); }));
        hotkey->onHotkeyUp();  // the key goes up later: nothing more happens
        spin(20);
        // The transcription runs on the worker pool: its entry keeps no order with the main
        // thread's note, so each thread's entries are compared in their own order.
        auto ofThread = [](const Entries& entries, bool worker) {
            Entries out;
            for (const std::string& e : entries)
                if ((e.rfind("engine.", 0) == 0) == worker) out.push_back(e);
            return out;
        };
        EXPECT_EQ(ofThread(journal.all(), false), ofThread(c.entries, false));
        EXPECT_EQ(ofThread(journal.all(), true), ofThread(c.entries, true));
        EXPECT_EQ(logLines(), c.logs);
        EXPECT_FALSE(delegate->isProcessing);
    }
}

// The gate holds the fake engine inside its transcription, so the second press falls while
// processing is still true.
TEST_F(AppDelegateTest, PressDuringTranscriptionIsIgnoredAndProcessingFlagSpansTheTask) {
    launchToReady();
    Gate gate;
    script.transcribeGate = &gate;
    hotkey->onHotkeyDown();
    hotkey->onHotkeyUp();
    // isProcessing is already true when the release returns, before the worker has even started.
    EXPECT_TRUE(delegate->isProcessing);
    ASSERT_TRUE(waitUntil([&] { return has("engine.transcribe:16000:transcribe"); }));
    journal.clear();

    hotkey->onHotkeyDown();
    hotkey->onHotkeyUp();
    spin(50);
    EXPECT_EQ(journal.all(), Entries{});  // no recording, overlay or status change
    EXPECT_TRUE(delegate->isProcessing);

    gate.open();
    ASSERT_TRUE(waitUntil([&] { return !delegate->isProcessing; }));
    EXPECT_EQ(journal.all(), (Entries{"overlay.hide", "inject:hello world", "status:ready"}));
}

// writeTranslateToEnglish stores the setting in the temporary config directory set up in main; the
// toggle callback itself only logs, and each recording reads the stored value again.
TEST_F(AppDelegateTest, TranslateSettingIsReadAfreshForEveryRecording) {
    launchToReady();
    for (bool translate : {true, false, true}) {
        writeTranslateToEnglish(translate);
        statusBar->onTranslateToggled(translate);
        EXPECT_EQ(logLines().back(),
                  std::string("[Lumvo] Translate to English: ") + (translate ? "true" : "false"));
        journal.clear();
        hotkey->onHotkeyDown();
        hotkey->onHotkeyUp();
        ASSERT_TRUE(waitUntil([&] { return has("status:ready"); }));
        EXPECT_TRUE(has(std::string("engine.transcribe:16000:") +
                        (translate ? "translate" : "transcribe")));
    }

    // A toggle during a transcription leaves that transcription as it was.
    Gate gate;
    // The transcription is held open so the setting can change while it runs.
    script.transcribeGate = &gate;
    writeTranslateToEnglish(false);
    journal.clear();
    hotkey->onHotkeyDown();
    hotkey->onHotkeyUp();
    ASSERT_TRUE(waitUntil([&] { return has("engine.transcribe:16000:transcribe"); }));
    writeTranslateToEnglish(true);
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return !delegate->isProcessing; }));
    // The held transcription had already taken transcribe mode, so changing the stored setting
    // during it has no effect on it.
    EXPECT_EQ(count("engine.transcribe:16000:translate"), 0);
}

TEST_F(AppDelegateTest, BandsReachThePillViewOnlyWhileOneIsShown) {
    launchToReady();
    // Only band 0 is non-zero, and the pill entry reports it.
    BandMagnitudes bands{};
    bands[0] = 0.5f;
    hotkey->onHotkeyDown();
    ASSERT_TRUE(recorder->onFrequencyBands);
    recorder->onFrequencyBands(bands);
    EXPECT_EQ(journal.all().back(), "pill.bands:0.500000");

    // Hiding the overlay directly removes the pill view without any dictation event.
    overlay->hide();
    journal.clear();
    recorder->onFrequencyBands(bands);  // no pill view: nothing happens
    EXPECT_EQ(journal.all(), Entries{});
}

TEST_F(AppDelegateTest, CallbacksArrivingAfterTheControllerIsGoneDoNothing) {
    launchToReady();
    hotkey->onHotkeyDown();
    // The std::function copies outlive the fakes that held them, so calling them after the reset
    // reaches the controller's handlers only.
    auto down = hotkey->onHotkeyDown;
    auto up = hotkey->onHotkeyUp;
    auto bands = recorder->onFrequencyBands;
    auto quit = statusBar->onQuit;
    // Fakes die with the controller: keep the journal only.
    delegate.reset();
    journal.clear();
    down();
    up();
    bands(BandMagnitudes{});
    quit();
    EXPECT_EQ(journal.all(), Entries{});
}

// The summaries notified so far.
Entries summaries(const FakeNotifier& n) {
    // Collects only the summary lines, in the order they were sent.
    Entries out;
    for (const FakeNotifier::Sent& s : n.sent) out.push_back(s.summary);
    return out;
}

// A notice is sent only when the load reported download progress; a model already on disk notifies
// nothing.
TEST_F(AppDelegateTest, ModelReadyIsNotifiedOnlyWhenTheLoadDownloadedTheModel) {
    struct Case {
        const char* name;
        std::vector<long long> downloadSteps;
        Entries notified;
    };
    const Case cases[] = {
        {"already on disk", {}, {}},
        {"first run", {40, 100}, {"Lumvo is ready"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal.clear();
        script.downloadSteps = c.downloadSteps;
        launch();
        ASSERT_TRUE(waitUntil([&] { return has("status:ready"); }));
        EXPECT_EQ(summaries(*notifier), c.notified);
        if (!c.notified.empty()) {
            EXPECT_EQ(notifier->sent[0].body,
                      "The speech model has been downloaded. Hold Alt+Space to dictate.");
        }
        // Dictations notify nothing.
        for (int i = 0; i < 3; ++i) {
            journal.clear();
            hotkey->onHotkeyDown();
            hotkey->onHotkeyUp();
            ASSERT_TRUE(waitUntil([&] { return has("status:ready"); }));
        }
        EXPECT_EQ(summaries(*notifier), c.notified);
        delegate.reset();
    }
}

// The fake records the journal length at send time, so entry journalSize - 1 is the last one
// written before the notification.
TEST_F(AppDelegateTest, FailedModelLoadIsNotifiedOnceBeforeTheAlert) {
    script.loadError = "Could not reach the model server";
    launch();
    ASSERT_TRUE(waitUntil(
        [&] { return has("alert:Model Loading Failed|Could not reach the model server"); }));
    ASSERT_EQ(summaries(*notifier), Entries{"Lumvo could not load its speech model"});
    EXPECT_EQ(notifier->sent[0].body, "Could not reach the model server");
    // Sent after the error status, before the modal alert blocks.
    const Entries all = journal.all();
    // The alert's position in the journal; the notification must be sent no later than the alert.
    const size_t alertAt =
        std::find(all.begin(), all.end(),
                  "alert:Model Loading Failed|Could not reach the model server") -
        all.begin();
    EXPECT_EQ(all[notifier->sent[0].journalSize - 1], "status:error(Model failed)");
    EXPECT_LE(notifier->sent[0].journalSize, alertAt);
}

// An episode runs from the first failed start up to the next start that succeeds; a change of
// reason in between sends nothing new.
TEST_F(AppDelegateTest, NoMicrophoneIsNotifiedOncePerEpisodeNotPerPress) {
    launchToReady();
    auto press = [&] {
        journal.clear();
        hotkey->onHotkeyDown();
        hotkey->onHotkeyUp();
        // Each press waits for its outcome and then for processing to end, so presses never
        // overlap.
        ASSERT_TRUE(
            waitUntil([&] { return has("status:ready") || has("status:error(Mic error)"); }));
        ASSERT_TRUE(waitUntil([&] { return !delegate->isProcessing; }));
    };
    script.startError = "mic";
    for (int i = 0; i < 3; ++i) press();
    script.startError = "Connection refused";  // another reason, the same episode
    press();
    ASSERT_EQ(summaries(*notifier), Entries{"No microphone"});
    EXPECT_EQ(notifier->sent[0].body,
              "Lumvo could not start recording. Connect a microphone or choose an input in the "
              "sound settings, then hold Alt+Space again.");

    // A recording that starts ends the episode; the next failure is told again.
    script.startError.reset();
    // A successful start ends the episode.
    press();
    EXPECT_TRUE(has("inject:hello world"));
    script.startError = "mic";
    press();
    press();
    EXPECT_EQ(summaries(*notifier), (Entries{"No microphone", "No microphone"}));
}

TEST_F(AppDelegateTest, HotkeyTakenEntryPointNotifiesOnceUntilRearmed) {
    launchToReady();
    // Notices are counted per kind; the second call of the same kind sends nothing.
    delegate->notifyOnce(UserNotice::hotkeyTaken);
    delegate->notifyOnce(UserNotice::hotkeyTaken);
    ASSERT_EQ(summaries(*notifier), Entries{"Alt+Space is in use by another program"});
    EXPECT_EQ(notifier->sent[0].body, noticeText(UserNotice::hotkeyTaken).body);
    EXPECT_NE(notifier->sent[0].body.find("window menu"), std::string::npos);
    // Other notices are counted apart.
    delegate->notifyOnce(UserNotice::noMicrophone);
    EXPECT_EQ(notifier->sent.size(), 2u);

    // Rearming lets the same kind be sent again; the second argument takes the place of the
    // default shortcut name in the summary.
    delegate->rearmNotice(UserNotice::hotkeyTaken);  // the grab succeeded
    delegate->notifyOnce(UserNotice::hotkeyTaken, "Right Ctrl");
    delegate->notifyOnce(UserNotice::hotkeyTaken, "Right Ctrl");
    ASSERT_EQ(notifier->sent.size(), 3u);
    EXPECT_EQ(notifier->sent[2].summary, "Right Ctrl is in use by another program");
}

// Dictations are kept in memory for the menu, newest first and ten at most; picking one
// copies it, "Paste last dictation" pastes the newest again, spaced like a dictation.
TEST_F(AppDelegateTest, RecentDictationsAreOfferedNewestFirstAndCopiedOrPasted) {
    launchToReady();
    auto dictate = [&](const std::string& text) {
        script.transcript = text;
        hotkey->onHotkeyDown();
        hotkey->onHotkeyUp();
        ASSERT_TRUE(waitUntil([&] { return !delegate->isProcessing; }));
    };
    EXPECT_TRUE(statusBar->recent.empty());
    // After twelve dictations, ten are kept, newest first: Text 12 down to Text 3. The empty
    // transcript after them is left out.
    for (int i = 1; i <= 12; ++i) dictate("Text " + std::to_string(i) + ".");
    dictate("");  // no speech: not a dictation
    ASSERT_EQ(statusBar->recent.size(), 10u);
    EXPECT_EQ(statusBar->recent.front(), "Text 12.");
    EXPECT_EQ(statusBar->recent.back(), "Text 3.");

    journal.clear();
    // Index 1 is the second newest, "Text 11."; index 10 is past the last position, 9, so it does
    // nothing.
    statusBar->onRecentChosen(1);
    statusBar->onRecentChosen(10);  // beyond the list: nothing
    EXPECT_EQ(journal.all(), Entries{"copy:Text 11."});

    // Switching the injector's window means the first paste lands without a leading space, and the
    // second, into the same window, gets one.
    injector->window = "window-2";
    statusBar->onPasteLast();
    statusBar->onPasteLast();
    EXPECT_EQ(lastEntries(2), (Entries{"inject:Text 12.", "inject: Text 12."}));
    EXPECT_EQ(statusBar->recent.size(), 10u);  // pasting again adds nothing
}

TEST_F(AppDelegateTest, ASpaceSeparatesDictationsOnlyWhileTheSettingIsOn) {
    launchToReady();
    script.transcript = "Yes.";
    // The first dictation has nothing before it and the third runs with the setting off; only the
    // second and the fourth get the leading space.
    for (bool on : {true, true, false, true}) {
        delegate->setSpaceBetweenDictations(on);
        hotkey->onHotkeyDown();
        hotkey->onHotkeyUp();
        ASSERT_TRUE(waitUntil([&] { return !delegate->isProcessing; }));
    }
    Entries injected;
    for (const std::string& e : journal.all())
        if (e.rfind("inject:", 0) == 0) injected.push_back(e);
    EXPECT_EQ(injected, (Entries{"inject:Yes.", "inject: Yes.", "inject:Yes.", "inject: Yes."}));
}

// A press while "No speech" is still on the pill starts the next recording at once.
TEST_F(AppDelegateTest, APressEndsAMessageOnThePill) {
    // The note must still be on the pill when the next press comes; the press hides it first, then
    // starts recording.
    launch({0, 60, 60000});
    ASSERT_TRUE(waitUntil([&] { return has("status:ready"); }));
    script.transcript = "";
    hotkey->onHotkeyDown();
    hotkey->onHotkeyUp();
    ASSERT_TRUE(waitUntil([&] { return has("overlay.note:No speech"); }));
    journal.clear();
    hotkey->onHotkeyDown();
    EXPECT_EQ(journal.all(), (Entries{"overlay.hide", "recorder.start", "status:recording",
                                      "overlay.show:recording"}));
    hotkey->onHotkeyUp();
}

// After a failed load the menu offers Retry; a retry that succeeds arms the hotkey.
TEST_F(AppDelegateTest, AFailedModelLoadCanBeRetried) {
    script.loadError = "Could not reach the model server";
    launch();
    ASSERT_TRUE(waitUntil([&] { return has("status:error(Model failed)"); }));
    // The Retry entry is offered only after a failed load.
    EXPECT_TRUE(statusBar->retryAvailable);
    script.loadError.reset();
    journal.clear();
    statusBar->onRetry();
    EXPECT_FALSE(statusBar->retryAvailable);
    // A second Retry while the first load is still running is ignored; the load count below stays
    // at 1.
    statusBar->onRetry();  // a second pick while loading starts nothing more
    ASSERT_TRUE(waitUntil([&] { return has("status:ready"); }));
    EXPECT_EQ(count("engine.load:openai_whisper-large-v3"), 1);
    EXPECT_FALSE(statusBar->retryAvailable);
    EXPECT_TRUE(hotkey->onHotkeyDown);
    // After a successful load, Retry is not offered and picking it starts nothing.
    statusBar->onRetry();  // loaded: nothing to retry
    spin(50);
    EXPECT_EQ(count("engine.load:openai_whisper-large-v3"), 1);
}

// The settings at launch reach every component before the model loads, and the hotkey's
// words follow the shortcut and the mode.
TEST_F(AppDelegateTest, LaunchAppliesTheStoredSettings) {
    initialSettings.shortcut = "Ctrl+Alt+D";
    initialSettings.mode = HotkeyMode::toggle;
    initialSettings.model = "base";
    initialSettings.language = "de";
    initialSettings.microphone = "vmic2";
    initialSettings.customWords = "Lumvo, Qt";
    launch();
    ASSERT_TRUE(waitUntil([&] { return has("status:ready"); }));
    // The shortcut is applied exactly once, at launch.
    EXPECT_EQ(hotkey->shortcutCalls, std::vector<std::string>{"Ctrl+Alt+D"});
    EXPECT_EQ(hotkey->mode, HotkeyMode::toggle);
    EXPECT_EQ(count("engine.load:openai_whisper-base"), 1);
    EXPECT_EQ(engine->language, "de");
    EXPECT_EQ(engine->customWords, "Lumvo, Qt");
    EXPECT_EQ(recorder->microphone, "vmic2");
    // In toggle mode the ready line tells the user to press and press again, rather than hold.
    EXPECT_EQ(logLines().back(),
              "[Lumvo] Ready! Press Ctrl+Alt+D to start dictating and again to stop.");
    statusBar->onOpenSettings();
    EXPECT_EQ(journal.all().back(), "settings.open");
}

// A change in the Settings window takes effect at once: a new model loads in the background
// and replaces the old one, a refused shortcut keeps the old one and says why, and the other
// fields reach their component.
TEST_F(AppDelegateTest, SettingsTakeEffectAtOnce) {
    launchToReady();
    // Each applySetting call passes the whole settings record plus the field that changed.
    AppSettings next = delegate->currentSettings();
    next.model = "small.en";
    delegate->applySetting(next, SettingField::model);
    ASSERT_TRUE(waitUntil([&] { return has("status:ready"); }));
    EXPECT_EQ(journal.all(), (Entries{"status:loading", "engine.load:openai_whisper-small.en",
                                      "progress:0/0", "status:ready"}));
    EXPECT_EQ(logLines().back(), "[Lumvo] Now dictating with openai_whisper-small.en");
    // Changing the model does not arm the hotkey again.
    EXPECT_EQ(count("hotkey.start:true"), 0);  // armed already

    std::vector<std::string> problems;
    // An empty message is reported when a shortcut is accepted, which clears the earlier problem.
    delegate->onShortcutProblem = [&](const std::string& p) { problems.push_back(p); };
    script.shortcutFailure = HotkeyFailure::shortcutInUse;
    next.shortcut = "F9";
    delegate->applySetting(next, SettingField::shortcut);
    script.shortcutFailure = HotkeyFailure::none;
    next.shortcut = "Right Ctrl";
    delegate->applySetting(next, SettingField::shortcut);
    EXPECT_EQ(problems, (std::vector<std::string>{"F9 cannot be used: another program holds it", ""}));
    // The refused F9 never replaced the old shortcut; Right Ctrl is the one that took.
    EXPECT_EQ(hotkey->shortcut(), "Right Ctrl");

    next.language = "fr";
    delegate->applySetting(next, SettingField::language);
    next.microphone = "usb";
    delegate->applySetting(next, SettingField::microphone);
    next.customWords = "Anouk";
    delegate->applySetting(next, SettingField::customWords);
    next.mode = HotkeyMode::automatic;
    delegate->applySetting(next, SettingField::mode);
    EXPECT_EQ(engine->language, "fr");
    EXPECT_EQ(recorder->microphone, "usb");
    EXPECT_EQ(engine->customWords, "Anouk");
    EXPECT_EQ(hotkey->mode, HotkeyMode::automatic);

    // Cues around the recording when they are on.
    next.cueSounds = true;
    delegate->applySetting(next, SettingField::cueSounds);
    journal.clear();
    hotkey->onHotkeyDown();
    hotkey->onHotkeyUp();
    ASSERT_TRUE(waitUntil([&] { return !delegate->isProcessing; }));
    const Entries all = journal.all();
    ASSERT_GE(all.size(), 4u);
    // The start cue comes before the recorder starts.
    EXPECT_EQ(Entries(all.begin(), all.begin() + 2), (Entries{"cue:start", "recorder.start"}));
    EXPECT_EQ(std::count(all.begin(), all.end(), "cue:stop"), 1);

    // While a shortcut is being recorded the current one is let go, then taken again.
    journal.clear();
    delegate->suspendHotkey(true);
    delegate->suspendHotkey(false);
    // Suspending lets go of the hotkey and resuming takes it again; nothing else is touched.
    EXPECT_EQ(journal.all(), (Entries{"hotkey.stop", "hotkey.start:true"}));
}

// Escape while recording drops the recording: nothing is transcribed or pasted.
TEST_F(AppDelegateTest, CancelDropsTheRecording) {
    launchToReady();
    hotkey->onHotkeyDown();
    journal.clear();
    hotkey->onCancel();
    // After cancel, the release finds no recording left to finish.
    hotkey->onHotkeyUp();  // a late release changes nothing
    spin(50);
    EXPECT_EQ(journal.all(), (Entries{"recorder.stop", "overlay.hide", "status:ready"}));
    EXPECT_EQ(logLines().back(), "[Lumvo] Dictation cancelled");

    // A press while transcribing starts nothing and tells the listener so. The fixture's
    // gate outlives the transcription that waits for it, however the test ends.
    script.transcribeGate = &heldTranscription;
    hotkey->onHotkeyDown();
    hotkey->onHotkeyUp();
    ASSERT_TRUE(waitUntil([&] { return delegate->isProcessing; }));
    hotkey->onHotkeyDown();
    // A press during a transcription tells the listener that no recording is running.
    EXPECT_EQ(hotkey->recordingCalls, std::vector<bool>{false});
    heldTranscription.open();
    ASSERT_TRUE(waitUntil([&] { return !delegate->isProcessing; }));
}

// The first start ever says once that Lumvo runs and which shortcut to hold; a first start
// that downloaded the model has said it with the model-ready notice already.
TEST_F(AppDelegateTest, TheFirstStartSaysWhichShortcutToHold) {
    struct Case {
        bool firstStart;
        bool downloads;
        std::vector<std::string> summaries;
    };
    const Case cases[] = {
        {true, false, {"Lumvo is running"}},
        {true, true, {"Lumvo is ready"}},
        {false, false, {}},
    };
    for (const Case& c : cases) {
        initialSettings.shortcut = "Right Ctrl";
        script.downloadSteps = c.downloads ? std::vector<long long>{50, 100} : std::vector<long long>{};
        bool asked = false;
        // asked proves the launch consulted the first-start check in every case.
        firstStart = [&] {
            asked = true;
            return c.firstStart;
        };
        launch();
        ASSERT_TRUE(waitUntil([&] { return has("status:ready"); }));
        EXPECT_TRUE(asked);
        Entries summaries;
        for (const auto& sent : notifier->sent) summaries.push_back(sent.summary);
        EXPECT_EQ(summaries, c.summaries);
        // Only the plain first start has a body naming the shortcut; with a download, the
        // model-ready notice stands in for it.
        if (c.firstStart && !c.downloads)
            EXPECT_NE(notifier->sent[0].body.find("Hold Right Ctrl"), std::string::npos);
        // Resetting between cases makes each launch build a new notifier with an empty sent list.
        delegate.reset();
        journal.clear();
    }
}

TEST_F(AppDelegateTest, StatusNotificationShowsTheMenuLineEachTimeItIsAsked) {
    launchToReady();
    // Each call sends the current menu status: "ready" here, "recording" after the press below.
    delegate->showStatusNotification();
    hotkey->onHotkeyDown();  // recording
    delegate->showStatusNotification();
    hotkey->onHotkeyUp();
    ASSERT_TRUE(waitUntil([&] { return !delegate->isProcessing; }));
    ASSERT_EQ(summaries(*notifier), (Entries{"Lumvo - ready", "Lumvo - recording"}));
    EXPECT_EQ(notifier->sent[0].body, "Lumvo is already running; its menu is in the panel.");
}

TEST_F(AppDelegateTest, WithoutANotifierNoticesAreHarmless) {
    // No notifier, settings loader, first-start check or cue player is given, so the controller
    // has to cope without them.
    ComponentFactory f;
    f.makeStatusBarController = [this] { return std::make_unique<FakeStatusBar>(journal); };
    f.makeAudioRecorder = [this] { return std::make_unique<FakeRecorder>(journal, script); };
    f.makeTranscriptionEngine = [this] { return std::make_unique<FakeEngine>(journal, script); };
    f.makeTextInjector = [this] { return std::make_unique<FakeInjector>(journal); };
    f.makeHotkeyManager = [this] { return std::make_unique<FakeHotkey>(journal, script); };
    f.makeOverlayWindow = [this] { return std::make_unique<FakeOverlay>(journal); };
    f.makeInputAccess = [this] { return std::make_unique<FakeInputAccess>(journal, script); };
    f.runAlert = [](const std::string&, const std::string&) {};
    auto bare = std::make_shared<AppDelegate>(f, AppDelegate::Timing{0, 60});
    // Called before any component exists; the test passes if this and the later calls return
    // without crashing.
    bare->showStatusNotification();  // before launch: no components yet
    bare->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return has("status:ready"); }));
    bare->notifyOnce(UserNotice::hotkeyTaken);
    bare->showStatusNotification();
}

}  // namespace

int main(int argc, char** argv) {
    // Points XDG_CONFIG_HOME at a temporary directory, so the settings the tests write never touch
    // the user's own configuration; the directory is removed when main returns.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    // Widgets (the alert) need a platform; no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication must exist before any test runs, because the alert uses widgets and the tests
    // pump its event loop.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
