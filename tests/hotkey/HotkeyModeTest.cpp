// The listener over a scripted grabber, without a display server: the modes' tables of
// key events to calls, Escape's cancel, the shortcut's change and start's failures.
#include <gtest/gtest.h>

#include <Qt>
#include <map>

#include "HotkeyManager.h"
#include "LogCapture.h"

namespace {

// Records every call and holds what it was told to grab; refuses what `results` says.
struct ScriptedGrabber : KeyGrabber {
    // The scripted result is looked up by the chord's canonical text, so a test refuses a chord by
    // writing it as shortcutText does, e.g. results["Esc"]; a chord with no entry is grabbed. Only
    // a grabbed chord is added to held, so held shows what the manager really has.
    GrabResult grab(const KeyChord& chord) override {
        calls.push_back("grab " + shortcutText(chord));
        auto it = results.find(shortcutText(chord));
        GrabResult result = it == results.end() ? GrabResult::grabbed : it->second;
        if (result == GrabResult::grabbed) held.push_back(chord);
        return result;
    }
    void release(const KeyChord& chord) override {
        calls.push_back("release " + shortcutText(chord));
        // std::erase drops every equal chord, so one release undoes a chord that was grabbed
        // twice.
        std::erase(held, chord);
    }
    void releaseAll() override {
        // The call log records releaseAll as a single entry, which tells a stop apart from
        // releases of single chords.
        calls.push_back("releaseAll");
        held.clear();
    }
    bool holds(const KeyChord& chord) const {
        return std::find(held.begin(), held.end(), chord) != held.end();
    }
    std::map<std::string, GrabResult> results;
    std::vector<std::string> calls;
    std::vector<KeyChord> held;
};

// Stands in for the input permission check; with trusted false, start reports noInputAccess.
struct ScriptedAccess : InputAccess {
    bool isProcessTrusted(bool) override { return trusted; }
    void openAccessSettings() override {}
    bool trusted = true;
};

constexpr uint32_t alt = ModifierFlag::alt, ctrl = ModifierFlag::control;
// The chord every Rig grabs first, as the expected grabber call logs below show.
const KeyChord altSpace{Qt::Key_Space, alt};

// Every helper sends the same chord, Space with Alt, and varies only the modifiers the event
// reports; t is the time stamp whose differences the automatic mode uses to tell a tap from a
// hold.
KeyEvent down(uint32_t t, uint32_t mods = alt) {
    return {KeyEventType::keyDown, altSpace, mods, t};
}
KeyEvent up(uint32_t t, uint32_t mods = alt) {
    return {KeyEventType::keyUp, altSpace, mods, t};
}
KeyEvent escape(uint32_t t) {
    return {KeyEventType::keyDown, escapeChord(), 0, t};
}
KeyEvent escapeUp(uint32_t t) {
    return {KeyEventType::keyUp, escapeChord(), 0, t};
}
// An event with no chord: a key that matches neither the shortcut nor Escape.
KeyEvent otherKey(uint32_t t) {
    return {KeyEventType::keyDown, std::nullopt, alt, t};
}
// A modifier change, reported without a chord and with no modifiers left down.
KeyEvent modifierKey(uint32_t t) {
    return {KeyEventType::flagsChanged, std::nullopt, 0, t};
}

// A started listener whose callbacks write "D" (start), "U" (stop) and "C" (cancel).
struct Rig {
    // The grabber is created here and handed to the manager, which owns it; the raw pointer stays
    // usable as long as manager lives, which is the Rig's whole life.
    Rig() {
        auto owned = std::make_unique<ScriptedGrabber>();
        grabber = owned.get();
        manager =
            std::make_unique<HotkeyManager>(std::move(owned), std::make_unique<ScriptedAccess>());
        // Each callback also checks isRecording, so a manager that calls back before updating its
        // state fails inside the callback.
        manager->onHotkeyDown = [this] {
            calls += "D";
            // Callbacks run after the state they report.
            EXPECT_TRUE(manager->isRecording());
        };
        manager->onHotkeyUp = [this] {
            calls += "U";
            EXPECT_FALSE(manager->isRecording());
        };
        manager->onCancel = [this] {
            calls += "C";
            EXPECT_FALSE(manager->isRecording());
        };
        // start grabs the shortcut at once, so every grabber call log in a Rig begins with that
        // grab.
        EXPECT_TRUE(manager->start());
    }
    // Feeds the event through the grabber's onKeyEvent hook as a display server would report it,
    // and returns the manager's verdict: drop swallows the key, pass lets it reach other programs.
    KeyVerdict send(const KeyEvent& event) { return grabber->onKeyEvent(event); }

    ScriptedGrabber* grabber;
    std::unique_ptr<HotkeyManager> manager;
    std::string calls;
};

struct Step {
    KeyEvent event;
    KeyVerdict verdict;
    const char* calls;  // every call so far
    bool recording;     // afterwards; Escape is grabbed exactly then
};
constexpr KeyVerdict drop = KeyVerdict::drop, pass = KeyVerdict::pass;

struct ModeCase {
    const char* name;
    HotkeyMode mode;
    std::vector<Step> steps;
};

// Hold traces: with Alt, Ctrl and Shift down the press still starts; once Alt is let go, the
// repeat at 130 no longer matches and passes, but the release at 200 is dropped and stops. After
// Escape's cancel, the still-held key's repeat at 500 and its release at 900 are dropped without a
// call, and only the fresh press at 1000 starts again.
TEST(HotkeyModes, EventSequencesGiveTheirCalls) {
    // Automatic traces: down at 1000 and up at 1299 is 299 apart and counts as a tap, so recording
    // continues until the next press; the hold case releases 300 after its press and stops. In the
    // wrap case 0x100 − 0xffffff00 taken modulo 2^32 is 0x200, 512, so that release ends a hold.
    const ModeCase cases[] = {
        {"hold: repeats add nothing",
         HotkeyMode::hold,
         {{down(0), drop, "D", true},
          {down(500), drop, "D", true},
          {down(530), drop, "D", true},
          {up(900), drop, "DU", false}}},
        {"hold: other keys, chords and a release without its press pass",
         HotkeyMode::hold,
         {{down(0, 0), pass, "", false},
          {down(0, ctrl), pass, "", false},
          {up(10, 0), pass, "", false},
          {modifierKey(20), pass, "", false},
          {otherKey(30), pass, "", false},
          {escape(40), pass, "", false}}},
        {"hold: extra modifiers count, the release ignores them",
         HotkeyMode::hold,
         {{down(0, alt | ctrl | ModifierFlag::shift), drop, "D", true},
          // Alt let go first: its change and Space's repeats pass, the release drops.
          {modifierKey(100), pass, "D", true},
          {down(130, 0), pass, "D", true},
          {up(200, 0), drop, "DU", false}}},
        {"hold: Escape cancels, the release adds nothing",
         HotkeyMode::hold,
         {{down(0), drop, "D", true},
          {escape(100), drop, "DC", false},
          {escapeUp(150), pass, "DC", false},
          {down(500), drop, "DC", false},
          {up(900), drop, "DC", false},
          {down(1000), drop, "DCD", true}}},
        {"toggle: a press starts, the next stops; releases and repeats add nothing",
         HotkeyMode::toggle,
         {{down(0), drop, "D", true},
          {down(500), drop, "D", true},
          {up(600), drop, "D", true},
          {down(2000), drop, "DU", false},
          {up(2100), drop, "DU", false},
          {down(3000), drop, "DUD", true}}},
        {"toggle: Escape cancels, then passes",
         HotkeyMode::toggle,
         {{down(0), drop, "D", true},
          {up(100), drop, "D", true},
          {escape(500), drop, "DC", false},
          {escape(600), pass, "DC", false},
          {down(1000), drop, "DCD", true}}},
        {"auto: a tap toggles",
         HotkeyMode::automatic,
         {{down(1000), drop, "D", true},
          {up(1299), drop, "D", true},
          {down(5000), drop, "DU", false},
          {up(9000), drop, "DU", false}}},
        {"auto: a hold is push-to-talk",
         HotkeyMode::automatic,
         {{down(1000), drop, "D", true},
          {down(1200), drop, "D", true},
          {up(1300), drop, "DU", false}}},
        {"auto: the server clock wraps during a hold",
         HotkeyMode::automatic,
         {{down(0xffffff00u), drop, "D", true}, {up(0x100), drop, "DU", false}}},
        {"auto: Escape cancels a tapped recording",
         HotkeyMode::automatic,
         {{down(0), drop, "D", true},
          {up(100), drop, "D", true},
          {escape(2000), drop, "DC", false},
          {down(3000), drop, "DCD", true},
          {up(3100), drop, "DCD", true}}},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // setMode is called on a listener that start has already armed, and the very next event
        // follows the new mode.
        rig.manager->setMode(c.mode);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = c.steps[i];
            EXPECT_EQ(rig.send(s.event), s.verdict);
            EXPECT_EQ(rig.calls, s.calls);
            EXPECT_EQ(rig.manager->isRecording(), s.recording);
            // Escape is grabbed exactly while recording: in the toggle cancel case the second
            // Escape at 600 passes because the cancel also let Escape go.
            EXPECT_EQ(rig.grabber->holds(escapeChord()), s.recording);
        }
    }
}

TEST(HotkeyModes, MissedReleaseStopsAtTheNextRelease) {
    // A press whose release was never seen: the next press calls nothing, its release stops.
    Rig rig;
    rig.send(down(0));
    // Forces the pressed flag as if the release of the press at 0 had been lost; the press at 5000
    // is then taken as a repeat and calls nothing, and its release at 5100 stops the recording and
    // clears the flag.
    rig.manager->isHotkeyPressed = true;
    EXPECT_EQ(rig.send(down(5000)), drop);
    EXPECT_EQ(rig.send(up(5100)), drop);
    EXPECT_EQ(rig.calls, "DU");
    EXPECT_FALSE(rig.manager->isHotkeyPressed);
}

TEST(HotkeyModes, ControllerEndingTheRecordingResetsTheToggle) {
    Rig rig;
    rig.manager->setMode(HotkeyMode::toggle);
    rig.send(down(0));
    rig.send(up(100));
    // The recording could not start, or the controller ended it.
    rig.manager->setRecording(false);
    // Ending the recording from outside also lets Escape go and resets the toggle, so the press at
    // 1000 calls onHotkeyDown again, giving "DD" rather than "DU".
    EXPECT_FALSE(rig.grabber->holds(escapeChord()));
    rig.send(down(1000));
    EXPECT_EQ(rig.calls, "DD") << "the next press starts again, not stops";

    // Inside the start callback, as a controller whose recorder fails does.
    Rig failing;
    failing.manager->setMode(HotkeyMode::automatic);
    // The replaced callback writes nothing, so the empty call string shows that onHotkeyUp never
    // ran for the release at 100: the recording the callback ended is not stopped a second time.
    failing.manager->onHotkeyDown = [&] { failing.manager->setRecording(false); };
    failing.send(down(0));
    failing.send(up(100));
    EXPECT_FALSE(failing.manager->isRecording());
    EXPECT_FALSE(failing.grabber->holds(escapeChord()));
    EXPECT_EQ(failing.calls, "");

    // A recording started elsewhere takes Escape and stops at the next toggle press.
    Rig elsewhere;
    elsewhere.manager->setMode(HotkeyMode::toggle);
    // setRecording(true) grabs Escape at once, without any press of the shortcut.
    elsewhere.manager->setRecording(true);
    EXPECT_TRUE(elsewhere.grabber->holds(escapeChord()));
    elsewhere.send(down(0));
    // Only "U": the first toggle press of this Rig ends the recording instead of starting one.
    EXPECT_EQ(elsewhere.calls, "U");
}

TEST(HotkeyModes, EscapeIsTakenOnlyWhileRunningAndRecording) {
    Rig rig;
    rig.manager->setMode(HotkeyMode::toggle);
    rig.send(down(0));
    EXPECT_TRUE(rig.grabber->holds(escapeChord()));
    // stop gives up every grab with one releaseAll but keeps the recording flag; the next start
    // grabs the shortcut and then Escape again, as the call log below lists.
    rig.manager->stop();
    EXPECT_TRUE(rig.grabber->held.empty());
    EXPECT_TRUE(rig.manager->isRecording());
    ASSERT_TRUE(rig.manager->start());
    EXPECT_TRUE(rig.grabber->holds(escapeChord())) << "a recording that ran through a stop";
    EXPECT_EQ(rig.grabber->calls,
              (std::vector<std::string>{"grab Alt+Space", "grab Esc", "releaseAll",
                                        "grab Alt+Space", "grab Esc"}));

    // Escape held by another program: the recording runs without a cancel.
    Rig refused;
    // Escape's grab is refused: the recording still starts with onHotkeyDown, the refusal is
    // logged, and the release still stops it.
    refused.grabber->results["Esc"] = GrabResult::refused;
    // Created after the Rig, so start's own lines are not among those captured.
    LogCapture log;
    refused.send(down(0));
    EXPECT_EQ(refused.calls, "D");
    EXPECT_TRUE(log.has("[Lumvo] Escape is in use by another program: it cannot cancel"));
    refused.send(up(500));
    EXPECT_EQ(refused.calls, "DU");
}

TEST(HotkeyLifecycle, StartReportsEachFailureWithItsLines) {
    struct Case {
        bool trusted;
        GrabResult grab;
        HotkeyFailure failure;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {false,
         GrabResult::grabbed,
         HotkeyFailure::noInputAccess,
         {"[Lumvo] Accessibility permission not granted"}},
        {true,
         GrabResult::refused,
         HotkeyFailure::shortcutInUse,
         {"[Lumvo] Failed to create event tap", "[Lumvo] Alt+Space is in use by another program"}},
        {true,
         GrabResult::noSuchKey,
         HotkeyFailure::noSuchKey,
         {"[Lumvo] Failed to create event tap", "[Lumvo] Alt+Space has no key on this keyboard"}},
        {true,
         GrabResult::failed,
         HotkeyFailure::grabFailed,
         {"[Lumvo] Failed to create event tap", "[Lumvo] Alt+Space could not be grabbed"}},
        {true,
         GrabResult::grabbed,
         HotkeyFailure::none,
         {"[Lumvo] Hotkey listener started (Alt+Space)"}},
    };
    for (const Case& c : cases) {
        // The last expected line names the case in failure output.
        SCOPED_TRACE(c.lines.back());
        auto grabber = std::make_unique<ScriptedGrabber>();
        auto access = std::make_unique<ScriptedAccess>();
        grabber->results["Alt+Space"] = c.grab;
        access->trusted = c.trusted;
        ScriptedGrabber* g = grabber.get();
        LogCapture log;
        {
            // The block ends the manager, which owns the grabber, so g is used only inside it.
            HotkeyManager manager(std::move(grabber), std::move(access));
            EXPECT_EQ(manager.start(), c.failure == HotkeyFailure::none);
            EXPECT_EQ(manager.lastFailure(), c.failure);
            EXPECT_EQ(log.lines, c.lines);
            // Access is checked before any grab: an untrusted start makes no grabber call, a
            // trusted one makes exactly one, the shortcut's grab, whatever its result.
            EXPECT_EQ(g->calls.size(), c.trusted ? 1u : 0u);
            // Stop lets go of a running listener's grabs, and does nothing otherwise.
            manager.stop();
            // On a running listener stop adds one releaseAll, for two calls in all; after a failed
            // start it adds nothing.
            EXPECT_EQ(g->calls.size(), c.failure == HotkeyFailure::none ? 2u : c.trusted ? 1u : 0u);
        }
    }
}

TEST(HotkeyShortcut, ChangeGrabsTheNewChordBeforeLettingTheOldGo) {
    Rig rig;
    LogCapture log;
    // Lower-case text is accepted and written back in canonical form; the new chord is grabbed
    // before the old is released, so a refused new chord still leaves the old one held.
    EXPECT_EQ(rig.manager->setShortcut("ctrl+alt+d"), HotkeyFailure::none);
    EXPECT_EQ(rig.manager->shortcut(), "Ctrl+Alt+D");
    EXPECT_EQ(rig.grabber->calls,
              (std::vector<std::string>{"grab Alt+Space", "grab Ctrl+Alt+D", "release Alt+Space"}));
    EXPECT_TRUE(log.has("[Lumvo] Shortcut set to Ctrl+Alt+D"));
    // The old chord's events pass; the new one's start and stop.
    EXPECT_EQ(rig.send(down(0)), pass);
    const KeyChord ctrlAltD{Qt::Key_D, ctrl | alt};
    // Alt+Space, just sent, passes now that it is no longer the shortcut; the new chord's press
    // and its release 890 later are dropped and give "DU".
    EXPECT_EQ(rig.send({KeyEventType::keyDown, ctrlAltD, ctrl | alt, 10}), drop);
    EXPECT_EQ(rig.send({KeyEventType::keyUp, ctrlAltD, ctrl | alt, 900}), drop);
    EXPECT_EQ(rig.calls, "DU");

    // The same chord again, however written, changes nothing.
    rig.grabber->calls.clear();
    // The same modifiers in another order read to the same chord, so neither a grab nor a release
    // is made.
    EXPECT_EQ(rig.manager->setShortcut("Alt+Ctrl+D"), HotkeyFailure::none);
    EXPECT_TRUE(rig.grabber->calls.empty());

    // A lone modifier: its key alone starts, whatever the modifiers before it.
    EXPECT_EQ(rig.manager->setShortcut("Right Ctrl"), HotkeyFailure::none);
    const KeyChord rightCtrl{Qt::Key_Control, 0, KeySide::right};
    // The press reports Shift without Ctrl and the release reports Ctrl and Shift, yet both are
    // taken: the modifiers reported with a lone modifier key are not compared.
    EXPECT_EQ(rig.send({KeyEventType::keyDown, rightCtrl, ModifierFlag::shift, 2000}), drop);
    EXPECT_EQ(rig.send({KeyEventType::keyUp, rightCtrl, ctrl | ModifierFlag::shift, 2500}), drop);
    EXPECT_EQ(rig.calls, "DUDU");
}

TEST(HotkeyShortcut, FailedChangeKeepsTheOldChordArmed) {
    struct Case {
        const char* text;
        GrabResult grab;
        HotkeyFailure failure;
        std::string line;
    };
    const Case cases[] = {
        {"Ctrl+Alt+D", GrabResult::refused, HotkeyFailure::shortcutInUse,
         "[Lumvo] Shortcut Ctrl+Alt+D is in use by another program; Alt+Space stays"},
        {"F35", GrabResult::noSuchKey, HotkeyFailure::noSuchKey,
         "[Lumvo] Shortcut F35 has no key on this keyboard; Alt+Space stays"},
        {"Ctrl+Alt+Nonsense", GrabResult::grabbed, HotkeyFailure::invalidShortcut,
         "[Lumvo] Shortcut \"Ctrl+Alt+Nonsense\" refused: not a key with modifiers (such as "
         "Ctrl+Alt+D) or a lone modifier (such as Right Ctrl)"},
        {"D", GrabResult::grabbed, HotkeyFailure::invalidShortcut,
         "[Lumvo] Shortcut \"D\" refused: it would take that key from every program: add "
         "Ctrl, Alt or Meta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Rig rig;
        // Keyed by the text as given, which equals shortcutText for the two valid texts; the two
        // invalid texts are refused by parsing before any grab.
        rig.grabber->results[c.text] = c.grab;
        LogCapture log;
        EXPECT_EQ(rig.manager->setShortcut(c.text), c.failure);
        EXPECT_EQ(rig.manager->lastFailure(), c.failure);
        EXPECT_EQ(rig.manager->shortcut(), "Alt+Space");
        EXPECT_TRUE(log.has(c.line)) << (log.lines.empty() ? "" : log.lines.back());
        EXPECT_TRUE(rig.grabber->holds(altSpace));
        // Exactly one chord held: the failed change grabbed nothing extra and released nothing.
        EXPECT_EQ(rig.grabber->held.size(), 1u);
        rig.send(down(0));
        EXPECT_EQ(rig.calls, "D");
    }
}

TEST(HotkeyShortcut, BeforeStartOnlyTheTextIsChecked) {
    auto owned = std::make_unique<ScriptedGrabber>();
    ScriptedGrabber* grabber = owned.get();
    HotkeyManager manager(std::move(owned), std::make_unique<ScriptedAccess>());
    // Before start setShortcut only parses: a bare Space is refused and F9 is accepted without any
    // grabber call.
    EXPECT_EQ(manager.setShortcut("Space"), HotkeyFailure::invalidShortcut);
    EXPECT_EQ(manager.setShortcut("F9"), HotkeyFailure::none);
    EXPECT_TRUE(grabber->calls.empty());
    grabber->results["F9"] = GrabResult::refused;
    LogCapture log;
    // F9's refusal is scripted only now, so this start makes the first grab of F9.
    EXPECT_FALSE(manager.start());
    EXPECT_EQ(manager.lastFailure(), HotkeyFailure::shortcutInUse);
    // A poll retrying the start says why once.
    EXPECT_FALSE(manager.start());
    // The retried start fails the same way but logs nothing new: each line appears once.
    EXPECT_EQ(log.count("[Lumvo] Failed to create event tap"), 1);
    EXPECT_EQ(log.count("[Lumvo] F9 is in use by another program"), 1);
    // Changed while the start keeps failing: the next start grabs the new chord.
    EXPECT_EQ(manager.setShortcut("Ctrl+F9"), HotkeyFailure::none);
    // The changed text is taken by the next start: only Ctrl+F9 ends up held, neither the refused
    // F9 nor Escape.
    EXPECT_TRUE(manager.start());
    EXPECT_EQ(grabber->held, std::vector<KeyChord>{(KeyChord{Qt::Key_F9, ctrl})});
}

TEST(HotkeyShortcut, ChangeWhileHeldLeavesTheRecordingToTheNewChord) {
    Rig rig;
    rig.send(down(0));
    ASSERT_TRUE(rig.manager->isHotkeyPressed);
    // Changing the shortcut during a press clears the pressed flag but leaves the recording and
    // Escape's grab in place.
    ASSERT_EQ(rig.manager->setShortcut("F9"), HotkeyFailure::none);
    EXPECT_FALSE(rig.manager->isHotkeyPressed);
    EXPECT_TRUE(rig.manager->isRecording());
    EXPECT_TRUE(rig.grabber->holds(escapeChord()));
    const KeyChord f9{Qt::Key_F9, 0};
    // F9 carries no modifier; its press and release together add only the stop, for "DU" in all.
    rig.send({KeyEventType::keyDown, f9, 0, 100});
    rig.send({KeyEventType::keyUp, f9, 0, 200});
    EXPECT_EQ(rig.calls, "DU");
}

}  // namespace
