// The shortcut listener's real X11 grabs under the headless desktop, with a second process
// owning the focused field and other X clients holding chords.
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <QProcess>
#include <cstdlib>

#include "DesktopTestSupport.h"
#include "FakeComponents.h"
#include "HotkeyManager.h"
#include "LogCapture.h"
#include "X11InputAccess.h"
#include "X11Keymap.h"

namespace {

constexpr int qtKeySpace = 0x20, qtKeyAlt = 0x01000023, qtKeyX = 0x58, qtKeyD = 0x44;
constexpr int qtKeyEscape = 0x01000000, qtKeyControl = 0x01000021;
constexpr int qtAltModifier = 0x08000000;

// ---- The real grab under the X server ---------------------------------------------------

// Another X client that holds one key with one modifier mask (Alt+Space: Mod1) while it
// lives.
class RivalGrab {
public:
    explicit RivalGrab(xcb_keysym_t keysym = XK_space, uint16_t mask = XCB_MOD_MASK_1)
        : mask(mask) {
        connection = xcb_connect(nullptr, nullptr);
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        keycode = X11Keymap(connection).keycodesFor(keysym).at(0);
        grabbed = grab();
    }
    ~RivalGrab() { xcb_disconnect(connection); }
    bool grab() {
        auto cookie = xcb_grab_key_checked(connection, 0, root, mask, keycode, XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC);
        xcb_generic_error_t* error = xcb_request_check(connection, cookie);
        std::free(error);
        return error == nullptr;
    }
    void letGo() {
        xcb_ungrab_key(connection, keycode, root, mask);
        xcb_flush(connection);
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
    // Whether a press of its chord reached this client (drains what has arrived).
    bool sawPress() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            pressed |= (event->response_type & 0x7f) == XCB_KEY_PRESS;
            std::free(event);
        }
        return pressed;
    }
    bool grabbed = false;

private:
    xcb_connection_t* connection;
    xcb_window_t root;
    xcb_keycode_t keycode;
    uint16_t mask;
    bool pressed = false;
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
        manager->onCancel = [this] { ++cancels; };
        ASSERT_TRUE(manager->start());
    }
    void TearDown() override {
        manager.reset();
        xdotool({"keyup", "space", "alt", "ctrl", "shift", "super", "x", "d", "F9", "Control_R",
                 "Control_L", "Escape"});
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

    int countPresses(int key) {
        int n = 0;
        for (const QByteArray& line : peer->lines) {
            QList<QByteArray> parts = line.split(' ');
            n += parts.size() == 4 && parts[0] == "key" && parts[1] == "press" &&
                 parts[2].toInt() == key;
        }
        return n;
    }

    std::unique_ptr<Peer> peer;
    std::unique_ptr<HotkeyManager> manager;
    int downs = 0, ups = 0, cancels = 0;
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

TEST_F(HotkeyDesktopTest, EveryKindOfChordStartsAndStops) {
    struct Case {
        const char* shortcut;
        const char* keys;  // xdotool's names, held together
    };
    const Case cases[] = {{"F9", "F9"},
                          {"Ctrl+Alt+D", "ctrl+alt+d"},
                          {"Meta+F9", "super+F9"},
                          {"Media Play", "XF86AudioPlay"},
                          // Chords sharing a key, both ways: letting the old one go
                          // keeps the new one's grabs of that key.
                          {"Ctrl", "Control_L"},
                          {"Right Ctrl", "Control_R"},
                          {"Ctrl", "Control_R"},
                          {"Left Alt", "Alt_L"},
                          // Extra modifiers count, as with Alt+Space.
                          {"F9", "shift+F9"},
                          {"Right Ctrl", "shift+Control_R"}};
    int expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.shortcut) + " by " + c.keys);
        ASSERT_EQ(manager->setShortcut(c.shortcut), HotkeyFailure::none);
        keys(QString("keydown %1 sleep 0.2 keyup %1").arg(c.keys));
        ++expected;
        EXPECT_TRUE(eventually([&] { return ups == expected; }));
        EXPECT_EQ(downs, expected);
    }
    // The other Ctrl is not Right Ctrl: it reaches the field.
    ASSERT_EQ(manager->setShortcut("Right Ctrl"), HotkeyFailure::none);
    keys("key Control_L");
    EXPECT_TRUE(eventually([&] { return fieldSaw(qtKeyControl); }));
    EXPECT_EQ(downs, expected);
    EXPECT_FALSE(fieldSaw(qtKeyD)) << "a grabbed chord reached the field";
}

TEST_F(HotkeyDesktopTest, NewShortcutReplacesTheOldOne) {
    ASSERT_EQ(manager->setShortcut("Ctrl+Alt+D"), HotkeyFailure::none);
    EXPECT_EQ(manager->shortcut(), "Ctrl+Alt+D");
    keys("key ctrl+alt+d");
    EXPECT_TRUE(eventually([&] { return ups == 1; }));
    // The old chord is free again: it reaches the field and another client can take it.
    keys("key alt+space");
    EXPECT_TRUE(eventually([&] { return fieldSaw(qtKeySpace, qtAltModifier); }));
    EXPECT_EQ(downs, 1);
    EXPECT_FALSE(fieldSaw(qtKeyD));
    RivalGrab rival;
    EXPECT_TRUE(rival.grabbed) << "a grab of Alt+Space was left behind";
}

TEST_F(HotkeyDesktopTest, ShortcutAnotherProgramHoldsIsRefusedAndTheOldOneStays) {
    RivalGrab rival(XK_d, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1);
    ASSERT_TRUE(rival.grabbed);
    LogCapture log;
    EXPECT_EQ(manager->setShortcut("Ctrl+Alt+D"), HotkeyFailure::shortcutInUse);
    EXPECT_EQ(manager->lastFailure(), HotkeyFailure::shortcutInUse);
    EXPECT_EQ(manager->shortcut(), "Alt+Space");
    EXPECT_TRUE(
        log.has("[Lumvo] Shortcut Ctrl+Alt+D is in use by another program; Alt+Space stays"));
    keys("key alt+space");
    EXPECT_TRUE(eventually([&] { return ups == 1; }));
    // None of the refused chord's grabs stayed behind (those with extra modifiers were made).
    RivalGrab other(XK_d, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT);
    EXPECT_TRUE(other.grabbed);

    // A key this keyboard lacks.
    EXPECT_EQ(manager->setShortcut("F35"), HotkeyFailure::noSuchKey);
    EXPECT_EQ(manager->shortcut(), "Alt+Space");
}

TEST_F(HotkeyDesktopTest, ChordWithExtraModifiersThatAnotherProgramHoldsStaysItsOwn) {
    // As a window manager holds Alt+F9: F9 is still free, Alt+F9 stays the other client's.
    RivalGrab rival(XK_F9, XCB_MOD_MASK_1);
    ASSERT_TRUE(rival.grabbed);
    ASSERT_EQ(manager->setShortcut("F9"), HotkeyFailure::none);
    keys("key F9");
    EXPECT_TRUE(eventually([&] { return ups == 1; }));
    keys("key alt+F9");
    EXPECT_TRUE(eventually([&] { return rival.sawPress(); }));
    EXPECT_EQ(downs, 1);
}

TEST_F(HotkeyDesktopTest, ToggleAndAutoModes) {
    manager->setMode(HotkeyMode::toggle);
    keys("key alt+space");
    EXPECT_TRUE(eventually([&] { return downs == 1; }));
    keys("key alt+space");
    EXPECT_TRUE(eventually([&] { return ups == 1; }));

    // Auto: a tap toggles. The tap's limit is raised so that a loaded machine that delays
    // xdotool between press and release still makes a tap.
    manager->setMode(HotkeyMode::automatic);
    manager->tapMs = 5000;
    keys("key alt+space");
    EXPECT_TRUE(eventually([&] { return downs == 2; }));
    keys("key alt+space");
    EXPECT_TRUE(eventually([&] { return ups == 2; }));
    // A hold past the limit is push-to-talk.
    manager->tapMs = 300;
    keys("keydown alt+space sleep 1 keyup space keyup alt");
    EXPECT_TRUE(eventually([&] { return ups == 3; }));
    EXPECT_EQ(downs, 3);
    EXPECT_FALSE(peer->fieldText().contains(' '));
}

TEST_F(HotkeyDesktopTest, EscapeCancelsOnlyWhileRecording) {
    // Not recording: Escape is the field's.
    keys("key Escape");
    EXPECT_TRUE(eventually([&] { return countPresses(qtKeyEscape) == 1; }));

    // Toggle mode: nothing holds the keyboard while recording, Escape's own grab cancels.
    manager->setMode(HotkeyMode::toggle);
    keys("key alt+space");
    ASSERT_TRUE(eventually([&] { return downs == 1; }));
    keys("key Escape");
    EXPECT_TRUE(eventually([&] { return cancels == 1; }));
    EXPECT_FALSE(manager->isRecording());
    // Escape is given back at once; the field's next key shows the earlier one did not come.
    keys("key Escape key x");
    EXPECT_TRUE(eventually([&] { return fieldSaw(qtKeyX); }));
    EXPECT_EQ(countPresses(qtKeyEscape), 2);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(ups, 0);

    // Hold mode, Escape while the chord is held: the release adds nothing.
    manager->setMode(HotkeyMode::hold);
    keys("keydown alt+space sleep 0.2 key Escape sleep 0.2 keyup space keyup alt");
    EXPECT_TRUE(eventually([&] { return cancels == 2; }));
    EXPECT_EQ(downs, 2);
    EXPECT_EQ(ups, 0);

    // The controller ending a recording gives Escape back too.
    manager->setMode(HotkeyMode::toggle);
    keys("key alt+space");
    ASSERT_TRUE(eventually([&] { return downs == 3; }));
    manager->setRecording(false);
    keys("key Escape");
    EXPECT_TRUE(eventually([&] { return countPresses(qtKeyEscape) == 3; }));
    EXPECT_EQ(cancels, 2);
}

TEST(HotkeyGrabTest, GrabHeldByAnotherClientFailsStartUntilReleased) {
    RivalGrab rival;
    ASSERT_TRUE(rival.grabbed);
    HotkeyManager manager;
    LogCapture log;
    EXPECT_FALSE(manager.start());
    EXPECT_EQ(manager.lastFailure(), HotkeyFailure::shortcutInUse);
    EXPECT_TRUE(log.has("[Lumvo] Failed to create event tap"));
    EXPECT_TRUE(log.has("[Lumvo] Alt+Space is in use by another program"));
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

    // Counts the poll's attempts, which log nothing once the cause has been said.
    struct CountingHotkey : HotkeyManager {
        bool start() override {
            ++starts;
            return HotkeyManager::start();
        }
        int starts = 0;
    };
    Journal journal;
    Script script;
    LogCapture log;
    CountingHotkey* hotkey = nullptr;
    ComponentFactory f;
    f.makeStatusBarController = [&] { return std::make_unique<FakeStatusBar>(journal); };
    f.makeAudioRecorder = [&] { return std::make_unique<FakeRecorder>(journal, script); };
    f.makeTranscriptionEngine = [&] { return std::make_unique<FakeEngine>(journal, script); };
    f.makeTextInjector = [&] { return std::make_unique<FakeInjector>(journal); };
    f.makeHotkeyManager = [&] {
        auto p = std::make_unique<CountingHotkey>();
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
    const std::string taken = "status:error(" + std::string("Alt+Space is in use by another program") + ")";
    ASSERT_TRUE(waitUntil([&] { return statusIs(taken); }, 10000));
    ASSERT_NE(hotkey, nullptr);
    EXPECT_TRUE(log.has("[Lumvo] AXIsProcessTrusted = true"));
    EXPECT_TRUE(log.has("[Lumvo] CGEvent.tapCreate succeeded = false"));
    // Ticks while the chord is still taken change nothing and say nothing new.
    ASSERT_TRUE(waitUntil([&] { return hotkey->starts >= 3; }, 10000));
    EXPECT_FALSE(statusIs("status:ready"));
    EXPECT_EQ(hotkey->lastFailure(), HotkeyFailure::shortcutInUse);
    EXPECT_EQ(log.count("[Lumvo] Failed to create event tap"), 1);
    EXPECT_EQ(log.count("[Lumvo] Alt+Space is in use by another program"), 1);

    rival->letGo();
    ASSERT_TRUE(waitUntil([&] { return statusIs("status:ready"); }, 10000));
    EXPECT_TRUE(log.has("[Lumvo] Ready! Hold Alt+Space to dictate."));
    EXPECT_EQ(delegate->accessibilityTimer, nullptr);

    // The first press now reaches the dictation cycle.
    ASSERT_TRUE(xdotool({"keydown", "alt+space"}));
    EXPECT_TRUE(eventually([&] { return statusIs("recorder.start"); }));
    ASSERT_TRUE(xdotool({"keyup", "space", "alt"}));
    EXPECT_TRUE(eventually([&] { return statusIs("recorder.stop"); }));
    EXPECT_FALSE(hotkey->isHotkeyPressed);
    waitUntil([&] { return !delegate->isProcessing; });
    delegate.reset();
}

}  // namespace

int main(int argc, char** argv) {
    return runDesktopTests(argc, argv);
}
