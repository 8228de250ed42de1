// The hotkey listener: its decision table over a scripted grabber, and the real X11 grab
// under the headless desktop, with a second process owning the focused field.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <QProcess>
#include <cstdlib>
#include <mutex>

#include "DesktopTestSupport.h"
#include "FakeComponents.h"
#include "HotkeyManager.h"
#include "Log.h"
#include "X11InputAccess.h"
#include "X11Keymap.h"

namespace {

constexpr int qtKeySpace = 0x20, qtKeyAlt = 0x01000023, qtKeyX = 0x58;
constexpr int qtAltModifier = 0x08000000;

struct ScriptedGrabber : KeyGrabber {
    bool grab(GrabKey key, uint32_t modifiers) override {
        grabbed = {key, modifiers};
        ++grabs;
        return !refuse;
    }
    void release() override { ++releases; }
    bool refuse = false;
    int grabs = 0, releases = 0;
    std::pair<GrabKey, uint32_t> grabbed{GrabKey::other, 0};
};

struct ScriptedAccess : InputAccess {
    bool isProcessTrusted(bool prompt) override {
        prompted |= prompt;
        return trusted;
    }
    void openAccessSettings() override {}
    bool trusted = true, prompted = false;
};

// Collects the "[Lumvo] " lines written while it lives.
struct LogCapture {
    LogCapture() {
        setLogObserver([this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        });
    }
    ~LogCapture() { setLogObserver({}); }
    bool has(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    int count(const std::string& line) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// ---- The decision table, without a display server ------------------------------------

struct Step {
    KeyEvent event;
    KeyVerdict verdict;
    int downs, ups;  // callback counts after the step
    bool pressed;    // isHotkeyPressed after the step
};

constexpr uint32_t alt = ModifierFlag::alt, ctrl = ModifierFlag::control;
const KeyEvent spaceDown{KeyEventType::keyDown, GrabKey::space, 0};
KeyEvent down(uint32_t mods) { return {KeyEventType::keyDown, GrabKey::space, mods}; }
KeyEvent up(uint32_t mods) { return {KeyEventType::keyUp, GrabKey::space, mods}; }

void runSteps(const std::vector<Step>& steps, bool startPressed = false) {
    auto grabber = std::make_unique<ScriptedGrabber>();
    ScriptedGrabber* g = grabber.get();
    HotkeyManager manager(std::move(grabber), std::make_unique<ScriptedAccess>());
    manager.isHotkeyPressed = startPressed;
    int downs = 0, ups = 0;
    // The flag is set before the callback runs.
    manager.onHotkeyDown = [&] {
        ++downs;
        EXPECT_TRUE(manager.isHotkeyPressed);
    };
    manager.onHotkeyUp = [&] {
        ++ups;
        EXPECT_FALSE(manager.isHotkeyPressed);
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        // Events reach the listener through the grabber's callback.
        EXPECT_EQ(g->onKeyEvent(steps[i].event), steps[i].verdict);
        EXPECT_EQ(downs, steps[i].downs);
        EXPECT_EQ(ups, steps[i].ups);
        EXPECT_EQ(manager.isHotkeyPressed, steps[i].pressed);
    }
}

TEST(HotkeyDecision, PressRepeatsAndReleaseGiveOneDownAndOneUp) {
    runSteps({{down(alt), KeyVerdict::drop, 1, 0, true},
              {down(alt), KeyVerdict::drop, 1, 0, true},
              {down(alt), KeyVerdict::drop, 1, 0, true},
              {up(alt), KeyVerdict::drop, 1, 1, false}});
}

TEST(HotkeyDecision, OtherKeysAndChordsPass) {
    runSteps({{spaceDown, KeyVerdict::pass, 0, 0, false},
              {up(0), KeyVerdict::pass, 0, 0, false},  // release with no recognised press
              {{KeyEventType::flagsChanged, GrabKey::modifier, 0}, KeyVerdict::pass, 0, 0, false},
              {{KeyEventType::keyDown, GrabKey::other, alt}, KeyVerdict::pass, 0, 0, false},
              {{KeyEventType::keyUp, GrabKey::other, alt}, KeyVerdict::pass, 0, 0, false},
              {up(alt), KeyVerdict::pass, 0, 0, false}});
}

TEST(HotkeyDecision, ExtraModifiersCountAndReleaseIgnoresModifiers) {
    runSteps({{down(alt | ctrl | ModifierFlag::shift), KeyVerdict::drop, 1, 0, true},
              // Alt let go first: the flags change and Space repeats pass, the release drops.
              {{KeyEventType::flagsChanged, GrabKey::modifier, alt}, KeyVerdict::pass, 1, 0, true},
              {spaceDown, KeyVerdict::pass, 1, 0, true},
              {up(0), KeyVerdict::drop, 1, 1, false}});
}

TEST(HotkeyDecision, MissedReleaseKeepsThePressedFlag) {
    // A press whose release was never seen: the next press calls nothing, its release does.
    runSteps({{down(alt), KeyVerdict::drop, 0, 0, true}, {up(alt), KeyVerdict::drop, 0, 1, false}},
             /*startPressed=*/true);
}

TEST(HotkeyLifecycle, StartReportsEachFailureWithItsLine) {
    struct Case {
        bool trusted, refuse, started;
        std::string line;
    };
    for (const Case& c : {Case{false, false, false, "[Lumvo] Accessibility permission not granted"},
                          Case{true, true, false, "[Lumvo] Failed to create event tap"},
                          Case{true, false, true, "[Lumvo] Hotkey listener started (Alt+Space)"}}) {
        SCOPED_TRACE(c.line);
        auto grabber = std::make_unique<ScriptedGrabber>();
        auto access = std::make_unique<ScriptedAccess>();
        ScriptedGrabber* g = grabber.get();
        ScriptedAccess* a = access.get();
        g->refuse = c.refuse;
        a->trusted = c.trusted;
        HotkeyManager manager(std::move(grabber), std::move(access));
        LogCapture log;
        EXPECT_EQ(manager.start(), c.started);
        EXPECT_TRUE(log.has(c.line));
        EXPECT_EQ(log.lines.size(), 1u);
        EXPECT_FALSE(a->prompted);
        EXPECT_EQ(g->grabs, c.trusted ? 1 : 0);  // nothing is grabbed without access
        if (c.trusted) {
            EXPECT_EQ(g->grabbed, std::make_pair(GrabKey::space, alt));
        }
        manager.stop();
        EXPECT_EQ(g->releases, c.started ? 1 : 0);  // stop without a listener does nothing
        manager.stop();
        EXPECT_EQ(g->releases, c.started ? 1 : 0);
    }
}

// ---- The real grab under the X server ---------------------------------------------------

// Another X client that holds Alt+Space (Mod1 only) while it lives.
class RivalGrab {
public:
    RivalGrab() {
        connection = xcb_connect(nullptr, nullptr);
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        keycode = spaceKeycode();
        grabbed = grab();
    }
    ~RivalGrab() { xcb_disconnect(connection); }
    bool grab() {
        auto cookie = xcb_grab_key_checked(connection, 0, root, XCB_MOD_MASK_1, keycode,
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        xcb_generic_error_t* error = xcb_request_check(connection, cookie);
        std::free(error);
        return error == nullptr;
    }
    void letGo() {
        xcb_ungrab_key(connection, keycode, root, XCB_MOD_MASK_1);
        xcb_flush(connection);
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
    bool grabbed = false;

private:
    xcb_keycode_t spaceKeycode() {
        X11Keymap keymap(connection);
        return keymap.keycodesFor(Keysym::space).at(0);
    }
    xcb_connection_t* connection;
    xcb_window_t root;
    xcb_keycode_t keycode;
};

// Events reach the other process (or this one) a moment after xdotool has sent them.
// The deadline only ends a test that would otherwise hang.
bool eventually(const std::function<bool()>& done) {
    return waitUntil(done, 10000);
}

class HotkeyDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(runTool("xset", {"r", "on"}).exitCode, 0);
        peer = std::make_unique<Peer>(QStringList{"field"});
        ASSERT_FALSE(startFocusedField(*peer).isEmpty()) << "the field peer did not start";
        manager = std::make_unique<HotkeyManager>();
        manager->onHotkeyDown = [this] { ++downs; };
        manager->onHotkeyUp = [this] { ++ups; };
        ASSERT_TRUE(manager->start());
    }
    void TearDown() override {
        manager.reset();
        xdotool({"keyup", "space", "alt", "ctrl", "shift", "super", "x"});
        peer.reset();
    }
    // Runs one xdotool chain, then lets the events arrive.
    void keys(const QString& chain) {
        ASSERT_TRUE(xdotool(chain.split(' ')));
        spin(300);
    }
    bool fieldSaw(int key, int modifiers = -1) {
        for (const QByteArray& line : peer->lines) {
            QList<QByteArray> parts = line.split(' ');
            if (parts.size() == 4 && parts[0] == "key" && parts[1] == "press" &&
                parts[2].toInt() == key && (modifiers < 0 || parts[3].toInt() == modifiers))
                return true;
        }
        return false;
    }

    std::unique_ptr<Peer> peer;
    std::unique_ptr<HotkeyManager> manager;
    int downs = 0, ups = 0;
};

TEST_F(HotkeyDesktopTest, HeldHotkeyWithAutoRepeatGivesOneDownAndOneUp) {
    // The server repeats held keys: Space alone held reaches the field many times.
    keys("keydown space sleep 1.5 keyup space");
    EXPECT_TRUE(eventually([&] { return peer->fieldText().count(' ') > 3; }));
    const QString before = peer->fieldText();

    keys("keydown alt+space sleep 2 keyup space keyup alt");
    EXPECT_TRUE(eventually([&] { return ups == 1; }));
    EXPECT_EQ(downs, 1);
    EXPECT_EQ(ups, 1);
    EXPECT_FALSE(manager->isHotkeyPressed);
    EXPECT_EQ(peer->fieldText(), before) << "a grabbed Space reached the field";
}

TEST_F(HotkeyDesktopTest, SpaceAltAndAltWithAnotherKeyReachTheField) {
    keys("key space");
    EXPECT_TRUE(eventually([&] { return peer->fieldText() == " "; }));
    keys("key alt");
    EXPECT_TRUE(eventually([&] { return fieldSaw(qtKeyAlt); }));
    keys("key alt+x");
    EXPECT_TRUE(eventually([&] { return fieldSaw(qtKeyX, qtAltModifier); }));
    EXPECT_EQ(downs, 0);
    EXPECT_EQ(ups, 0);
}

TEST_F(HotkeyDesktopTest, ExtraModifiersAndLocksStillMakeTheHotkey) {
    struct Case {
        const char* before;
        const char* chord;  // held, then released in reverse order
        const char* after;
    };
    // The lock keys are toggled on around the chord and off again afterwards.
    const Case cases[] = {{"", "ctrl alt space", ""},
                          {"", "shift alt space", ""},
                          {"", "super alt space", ""},
                          {"key Caps_Lock", "alt space", "key Caps_Lock"},
                          {"key Num_Lock", "alt space", "key Num_Lock"}};
    int expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " " + c.chord);
        QStringList held = QString(c.chord).split(' ');
        QStringList released(held.rbegin(), held.rend());
        if (*c.before) keys(c.before);
        keys("keydown " + held.join('+') + " sleep 0.2 keyup " + released.join(" keyup "));
        if (*c.after) keys(c.after);
        ++expected;
        EXPECT_TRUE(eventually([&] { return ups == expected; }));
        EXPECT_EQ(downs, expected);
        EXPECT_EQ(ups, expected);
    }
    EXPECT_FALSE(peer->fieldText().contains(' '));
}

TEST_F(HotkeyDesktopTest, AltReleasedBeforeSpaceStillGivesTheUp) {
    keys("keydown alt+space sleep 0.2 keyup alt sleep 0.2 keyup space");
    EXPECT_TRUE(eventually([&] { return ups == 1; }));
    EXPECT_EQ(downs, 1);
    EXPECT_EQ(ups, 1);
    EXPECT_FALSE(manager->isHotkeyPressed);
}

TEST_F(HotkeyDesktopTest, ReleaseWithoutRecognisedPressPasses) {
    // Space goes down alone (to the field); Alt joins before Space is let go.
    keys("keydown space keydown alt keyup space keyup alt");
    EXPECT_TRUE(eventually([&] { return peer->fieldText() == " "; }));
    EXPECT_EQ(downs, 0);
    EXPECT_EQ(ups, 0);
}

TEST_F(HotkeyDesktopTest, MissedReleaseLeavesThePressedFlagSet) {
    keys("keydown alt+space");
    EXPECT_TRUE(eventually([&] { return downs == 1; }));
    // The listener is away while Space goes up: the release is missed.
    manager->stop();
    keys("keyup space keyup alt");
    EXPECT_TRUE(manager->isHotkeyPressed);
    ASSERT_TRUE(manager->start());
    keys("keydown alt+space sleep 0.2 keyup space keyup alt");
    EXPECT_TRUE(eventually([&] { return ups == 1; }));
    EXPECT_EQ(downs, 1);
    EXPECT_FALSE(manager->isHotkeyPressed);
}

TEST_F(HotkeyDesktopTest, StopReleasesEveryGrab) {
    manager->stop();
    keys("key alt+space");
    EXPECT_TRUE(eventually([&] { return fieldSaw(qtKeySpace, qtAltModifier); }))
        << "Alt+Space did not reach the field";
    EXPECT_EQ(downs, 0);
    RivalGrab rival;
    EXPECT_TRUE(rival.grabbed) << "a grab was left behind";
}

TEST(HotkeyGrabTest, GrabHeldByAnotherClientFailsStartUntilReleased) {
    RivalGrab rival;
    ASSERT_TRUE(rival.grabbed);
    HotkeyManager manager;
    LogCapture log;
    EXPECT_FALSE(manager.start());
    EXPECT_TRUE(log.has("[Lumvo] Failed to create event tap"));
    rival.letGo();
    EXPECT_TRUE(manager.start());
    // And the failed attempt left none of its grabs behind: once stopped, the rival can
    // take the chord again.
    manager.stop();
    EXPECT_TRUE(rival.grab());
}

TEST(HotkeyGrabTest, InputAccessNeedsXtestAndXkb) {
    X11InputAccess here;
    EXPECT_TRUE(here.isProcessTrusted(false));

    // A second X server without XTEST.
    QProcess server;
    server.start("Xvfb", {"-displayfd", "1", "-extension", "XTEST", "-nolisten", "tcp"});
    ASSERT_TRUE(waitUntil([&] { return server.canReadLine(); }, 10000)) << "Xvfb did not start";
    QByteArray display = ":" + server.readLine().trimmed();
    QByteArray saved = qgetenv("DISPLAY");
    qputenv("DISPLAY", display);
    {
        X11InputAccess there;
        EXPECT_FALSE(there.isProcessTrusted(false));
        HotkeyManager manager;
        LogCapture log;
        EXPECT_FALSE(manager.start());
        EXPECT_TRUE(log.has("[Lumvo] Accessibility permission not granted"));
    }
    qputenv("DISPLAY", ":1999");  // no server at all
    EXPECT_FALSE(X11InputAccess().isProcessTrusted(false));
    qputenv("DISPLAY", saved);
    server.terminate();
    server.waitForFinished(5000);
}

// The onboarding with the real listener and input access: another client holds the chord
// at first, and the poll (shortened from its 2 s) starts the listener once it lets go.
TEST(HotkeyOnboardingTest, PollStartsTheListenerOnceTheGrabIsFree) {
    auto rival = std::make_unique<RivalGrab>();
    ASSERT_TRUE(rival->grabbed);

    Journal journal;
    Script script;
    LogCapture log;
    HotkeyManager* hotkey = nullptr;
    ComponentFactory f;
    f.makeStatusBarController = [&] { return std::make_unique<FakeStatusBar>(journal); };
    f.makeAudioRecorder = [&] { return std::make_unique<FakeRecorder>(journal, script); };
    f.makeTranscriptionEngine = [&] { return std::make_unique<FakeEngine>(journal, script); };
    f.makeTextInjector = [&] { return std::make_unique<FakeInjector>(journal); };
    f.makeHotkeyManager = [&] {
        auto p = std::make_unique<HotkeyManager>();
        hotkey = p.get();
        return p;
    };
    f.makeOverlayWindow = [&] { return std::make_unique<FakeOverlay>(journal); };
    f.makeInputAccess = [] { return std::make_unique<X11InputAccess>(); };
    f.runAlert = [](const std::string&, const std::string&) {};
    auto delegate = std::make_shared<AppDelegate>(f, AppDelegate::Timing{0, 100});
    delegate->applicationDidFinishLaunching();

    auto statusIs = [&](const std::string& s) {
        auto all = journal.all();
        return !all.empty() && std::find(all.rbegin(), all.rend(), s) != all.rend();
    };
    ASSERT_TRUE(waitUntil([&] { return statusIs("status:error(Tap failed)"); }, 10000));
    EXPECT_TRUE(log.has("[Lumvo] AXIsProcessTrusted = true"));
    EXPECT_TRUE(log.has("[Lumvo] CGEvent.tapCreate succeeded = false"));
    EXPECT_TRUE(log.has("[Lumvo] Waiting for Accessibility permission..."));
    // Ticks while the chord is still taken change nothing.
    ASSERT_TRUE(waitUntil([&] { return log.count("[Lumvo] poll: trusted=true") >= 2; }, 10000));
    EXPECT_FALSE(statusIs("status:ready"));

    rival->letGo();
    ASSERT_TRUE(waitUntil([&] { return statusIs("status:ready"); }, 10000));
    EXPECT_TRUE(log.has("[Lumvo] Ready! Hold Alt+Space to dictate."));
    EXPECT_EQ(delegate->accessibilityTimer, nullptr);

    // The first press now reaches the dictation cycle.
    ASSERT_TRUE(xdotool({"keydown", "alt+space"}));
    EXPECT_TRUE(eventually([&] { return statusIs("recorder.start"); }));
    ASSERT_TRUE(xdotool({"keyup", "space", "alt"}));
    EXPECT_TRUE(eventually([&] { return statusIs("recorder.stop"); }));
    ASSERT_NE(hotkey, nullptr);
    EXPECT_FALSE(hotkey->isHotkeyPressed);
    waitUntil([&] { return !delegate->isProcessing; });
    delegate.reset();
}

}  // namespace

int main(int argc, char** argv) { return runDesktopTests(argc, argv); }
