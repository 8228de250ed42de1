// The text injector: its order of steps over scripted platform seams, and the real X11
// selections and paste keystroke under the headless desktop, pasting into a field of a
// second process and into two terminal emulators.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <poll.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "DesktopTestSupport.h"
#include "InjectPlatformFactory.h"
#include "Log.h"
#include "PasteChord.h"
#include "SelectionItemsFile.h"
#include "TextInjector.h"
#include "X11Connection.h"
#include "X11Keymap.h"
#include "X11SelectionStore.h"

namespace {

// ---- Order of the steps, over scripted seams --------------------------------------------

const char* name(Selection s) { return s == Selection::clipboard ? "clipboard" : "primary"; }

// Journals into a vector shared with ScriptedSender, so one list shows the order of store and
// keystroke steps together.
struct ScriptedStore : SelectionStore {
    explicit ScriptedStore(std::vector<std::string>& j) : journal(j) {}
    SelectionSnapshot snapshot(Selection s, std::chrono::steady_clock::time_point,
                               size_t limit) override {
        journal.push_back(std::string("snapshot:") + name(s));
        limits.push_back(limit);
        // A snapshot of incompleteSelection comes back with no items and a reason; every other
        // holds one item whose target, "saved-clipboard" or "saved-primary", lets a later restore
        // entry show which snapshot was put back.
        if (s == incompleteSelection) return {{}, "image/png: more than fits"};
        return {{{std::string("saved-") + name(s), "T", 8, "bytes"}}, {}};
    }
    HandOver handOver(Selection s, std::chrono::steady_clock::time_point) override {
        journal.push_back(std::string("handOver:") + name(s));
        return HandOver::toManager;
    }
    std::optional<Selection> incompleteSelection;
    std::vector<size_t> limits;
    // Only the first item's target is journaled, enough to match a restore to its snapshot; an
    // empty list journals "restore:<selection>:".
    void replace(Selection s, const SelectionItems& items) override {
        journal.push_back(std::string("restore:") + name(s) + ":" +
                          (items.empty() ? "" : items[0].target));
    }
    // Each extra pair is appended as ":key=value", which is where the password-manager hint in the
    // expected entries comes from.
    void replaceWithText(Selection s, const std::string& text,
                         const std::vector<std::pair<std::string, std::string>>& extra) override {
        std::string entry = std::string("text:") + name(s) + ":" + text;
        for (auto& [k, v] : extra) entry += ":" + k + "=" + v;
        journal.push_back(entry);
    }
    std::vector<std::string>& journal;
};

// The paste and the typing succeed or fail together, through succeeds.
struct ScriptedSender : KeystrokeSender {
    ScriptedSender(std::vector<std::string>& j, PasteChord c, bool ok)
        : journal(j), chord(c), succeeds(ok) {}
    PasteChord pasteChordForFocus() override { return chord; }
    bool sendPaste(PasteChord c) override {
        // The chord is journaled as its enum's integer: in the cases below 0, 1 and 2 go with
        // controlV, controlShiftV and shiftInsert.
        journal.push_back("paste:" + std::to_string(int(c)));
        return succeeds;
    }
    bool typeText(const std::string& text) override {
        journal.push_back("type:" + text);
        return succeeds;
    }
    // Journaled so a test sees when the keys bound for typing are given back.
    void restoreKeymap() override { journal.push_back("keymap"); }
    std::vector<std::string>& journal;
    PasteChord chord;
    bool succeeds;
};

TEST(TextInjectorSteps, OrderOfStepsAndTheDelayedRestoration) {
    struct Case {
        PasteChord chord;
        bool pasteSucceeds;
        std::vector<std::string> atOnce, restored;
    };
    const std::string hint = ":x-kde-passwordManagerHint=secret";
    const Case cases[] = {
        {PasteChord::controlV, true,
         {"snapshot:clipboard", "text:clipboard:hello" + hint, "paste:0"},
         {"restore:clipboard:saved-clipboard"}},
        // A keystroke that could not be posted: the restoration runs all the same.
        {PasteChord::controlShiftV, false,
         {"snapshot:clipboard", "text:clipboard:hello" + hint, "paste:1"},
         {"restore:clipboard:saved-clipboard"}},
        // Shift+Insert pastes the primary selection: it is used and restored too.
        {PasteChord::shiftInsert, true,
         {"snapshot:clipboard", "snapshot:primary", "text:clipboard:hello" + hint,
          "text:primary:hello" + hint, "paste:2"},
         {"restore:clipboard:saved-clipboard", "restore:primary:saved-primary"}},
    };
    for (const Case& c : cases) {
        // The trace names each case by the chord's integer.
        SCOPED_TRACE(int(c.chord));
        std::vector<std::string> journal;
        TextInjector injector(std::make_unique<ScriptedStore>(journal),
                              std::make_unique<ScriptedSender>(journal, c.chord, c.pasteSucceeds));
        QElapsedTimer sinceInject;
        sinceInject.start();
        injector.inject("hello");
        EXPECT_EQ(journal, c.atOnce);  // returns before the restoration
        std::vector<std::string> all = c.atOnce;
        all.insert(all.end(), c.restored.begin(), c.restored.end());
        // Waits, at most 10 s, for the restore entries to join the ones made at once.
        ASSERT_TRUE(waitUntil([&] { return journal.size() >= all.size(); }, 10000));
        EXPECT_EQ(journal, all);
        // The restoration waits the whole delay; a busy machine only makes it later.
        EXPECT_GE(sinceInject.elapsed(), TextInjector::defaultRestoreDelay.count());
    }
}

TEST(TextInjectorSteps, RestoreDelayIsTheOneGiven) {
    std::vector<std::string> journal;
    // The third argument replaces the default delay before the restoration.
    TextInjector injector(std::make_unique<ScriptedStore>(journal),
                          std::make_unique<ScriptedSender>(journal, PasteChord::controlV, true),
                          std::chrono::milliseconds(1200));
    QElapsedTimer sinceInject;
    sinceInject.start();
    injector.inject("hello");
    // Four entries: snapshot, text, paste and restore, so the wait ends only once the restore is
    // in.
    ASSERT_TRUE(waitUntil([&] { return journal.size() == 4; }, 10000));
    EXPECT_EQ(journal.back(), "restore:clipboard:saved-clipboard");
    EXPECT_GE(sinceInject.elapsed(), 1200);
}

TEST(TextInjectorSteps, EmptyTextDoesNothing) {
    std::vector<std::string> journal;
    TextInjector injector(std::make_unique<ScriptedStore>(journal),
                          std::make_unique<ScriptedSender>(journal, PasteChord::controlV, true));
    // Empty text touches neither the store nor the sender.
    injector.inject("");
    EXPECT_TRUE(journal.empty());
    // A restoration the empty text had scheduled would come due before this one's.
    injector.inject("hello");
    ASSERT_TRUE(waitUntil([&] { return journal.size() >= 4; }, 10000));
    // The comparison is exact: any extra entry, a second restore or a keymap, fails it.
    EXPECT_EQ(journal,
              (std::vector<std::string>{"snapshot:clipboard",
                                        "text:clipboard:hello:x-kde-passwordManagerHint=secret",
                                        "paste:0", "restore:clipboard:saved-clipboard"}));
}

// A 100 MB image was lost to a dictation: a clipboard the snapshot cannot hold whole is left
// with its owner and the text is typed; the spare keys typing bound are given back later.
TEST(TextInjectorSteps, ClipboardThatCannotBeHeldWholeIsLeftAloneAndTheTextTyped) {
    struct Case {
        const char* name;
        PasteChord chord;
        Selection incomplete;
        bool typed;
        std::vector<std::string> journal;
        std::vector<std::string> logs;
    };
    // Shared start of the expected log line; each case adds the selection, the reason the store
    // gave and the rest.
    const std::string left = "[Lumvo] Clipboard left as it is (";
    const Case cases[] = {
        {"clipboard too large", PasteChord::controlV, Selection::clipboard, true,
         {"snapshot:clipboard", "type:hello", "keymap"},
         {left + "clipboard: image/png: more than fits); typing the text instead"}},
        // xterm's primary selection counts as much as the clipboard.
        {"primary too large", PasteChord::shiftInsert, Selection::primary, true,
         {"snapshot:clipboard", "snapshot:primary", "type:hello", "keymap"},
         {left + "primary: image/png: more than fits); typing the text instead"}},
        {"typing impossible too", PasteChord::controlV, Selection::clipboard, false,
         {"snapshot:clipboard", "type:hello"},
         {left + "clipboard: image/png: more than fits); typing the text instead",
          "[Lumvo] The text could not be typed either: nothing was pasted (the text is in the "
          "\"Transcribed\" line)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> journal, logs;
        setLogObserver([&logs](const std::string& line) { logs.push_back(line); });
        auto store = std::make_unique<ScriptedStore>(journal);
        // The selection the scripted snapshot reports as too large for this case.
        store->incompleteSelection = c.incomplete;
        ScriptedStore* scripted = store.get();
        // The fourth argument caps each snapshot at 4096 bytes; the scripted store only records it
        // and reports incompleteness through incompleteSelection.
        TextInjector injector(std::move(store),
                              std::make_unique<ScriptedSender>(journal, c.chord, c.typed),
                              TextInjector::defaultRestoreDelay, 4096);
        injector.inject("hello");
        // Every snapshot call got the cap the injector was built with.
        EXPECT_EQ(scripted->limits, std::vector<size_t>(scripted->limits.size(), 4096));
        ASSERT_TRUE(waitUntil([&] { return journal.size() >= c.journal.size(); }, 10000));
        // Waits the restore delay plus 100 ms past the expected entries, so a restoration that did
        // come would be in the journal before the exact comparison.
        spin(int(TextInjector::defaultRestoreDelay.count()) + 100);  // no restoration comes
        // No case has a restore entry, since an incomplete snapshot means the clipboard is never
        // replaced; keymap follows only a typing that succeeded, and a failed typing adds the
        // second log line instead.
        EXPECT_EQ(journal, c.journal);
        EXPECT_EQ(logs, c.logs);
        // logs ends with this iteration while the observer holds a reference to it, so the
        // observer is cleared first.
        setLogObserver({});
    }
}

// At quit the restorations still pending run first, then the clipboard is handed over.
TEST(TextInjectorSteps, HandOverAtQuitPutsBackWhatIsPendingFirst) {
    std::vector<std::string> journal;
    // 30 s puts the restoration far past the test, so it is still pending when handOverClipboard
    // runs.
    TextInjector injector(std::make_unique<ScriptedStore>(journal),
                          std::make_unique<ScriptedSender>(journal, PasteChord::controlV, true),
                          std::chrono::seconds(30));
    injector.inject("hello");
    injector.handOverClipboard();
    // handOverClipboard does its work before it returns: the pending restore, the keymap and the
    // hand over are all journaled by then, in that order.
    EXPECT_EQ(journal, (std::vector<std::string>{
                           "snapshot:clipboard",
                           "text:clipboard:hello:x-kde-passwordManagerHint=secret", "paste:0",
                           "restore:clipboard:saved-clipboard", "keymap", "handOver:clipboard"}));
}

// The keeper gets the saved formats through a file: every byte survives, a cut file is refused.
TEST(SelectionItemsFileTest, RoundTripAndTruncation) {
    // The PNG bytes are built with an explicit length of 6 so the embedded NUL is kept; the last
    // item carries no bytes at all and a 32-bit format.
    const SelectionItems items = {{"UTF8_STRING", "UTF8_STRING", 8, "caf\xc3\xa9"},
                                  {"image/png", "image/png", 8, std::string("\x89PNG\0\xff", 6)},
                                  {"application/x-empty", "ATOM", 32, ""}};
    const std::string bytes = encodeSelectionItems(items);
    EXPECT_EQ(decodeSelectionItems(bytes), items);
    EXPECT_EQ(decodeSelectionItems(encodeSelectionItems({})), SelectionItems{});
    // Cuts at zero bytes, five bytes and one short of the whole must each be refused, not read as
    // fewer items.
    for (size_t cut : {size_t(0), size_t(5), bytes.size() - 1})
        EXPECT_EQ(decodeSelectionItems(std::string_view(bytes).substr(0, cut)), std::nullopt) << cut;
}

TEST(PasteChordTest, TerminalsGetTheirOwnChord) {
    struct Case {
        const char *instance, *windowClass;
        PasteChord chord;
    };
    const Case cases[] = {
        {"xterm", "XTerm", PasteChord::shiftInsert},
        {"urxvt", "URxvt", PasteChord::shiftInsert},
        {"lxterminal", "Lxterminal", PasteChord::controlShiftV},
        {"gnome-terminal-server", "Gnome-terminal", PasteChord::controlShiftV},
        {"konsole", "konsole", PasteChord::controlShiftV},
        {"kitty", "kitty", PasteChord::controlShiftV},
        {"Alacritty", "Alacritty", PasteChord::controlShiftV},
        {"xfce4-terminal", "Xfce4-terminal", PasteChord::controlShiftV},
        {"lumvo-desktop-peer", "lumvo-desktop-peer", PasteChord::controlV},
        {"Navigator", "firefox", PasteChord::controlV},
        {"xtermish", "", PasteChord::controlV},
        {"", "", PasteChord::controlV},
    };
    // Each row is the instance and class a focused window reports; the last rows expect the
    // fallback controlV for an instance with an empty class and for two empty strings.
    for (const Case& c : cases)
        EXPECT_EQ(pasteChordForWindowClass(c.instance, c.windowClass), c.chord)
            << c.instance << " / " << c.windowClass;
}

// ---- The real selections and keystroke under the X server -------------------------------

// Keycodes of modifier keys that are down on the server now.
std::vector<int> heldModifierKeys() {
    // Opens a connection of its own to the display in DISPLAY, apart from the injector's.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    X11Keymap keymap(c);
    std::vector<int> held;
    if (auto* keys = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
        // The reply holds one bit per keycode: keycode k is bit k % 8 of byte k / 8; X keycodes
        // start at 8, so lower bits are skipped.
        for (int code = 8; code < 256; ++code)
            if ((keys->keys[code / 8] & (1u << (code % 8))) && keymap.isModifierKey(code))
                held.push_back(code);
        // xcb replies are malloc'd and freed by the caller.
        std::free(keys);
    }
    xcb_disconnect(c);
    return held;
}

// The platform's selections, counting the injector's restorations as they happen.
struct WatchedStore : SelectionStore {
    WatchedStore(std::unique_ptr<SelectionStore> real, int& restorations)
        : real(std::move(real)), restorations(restorations) {}
    SelectionSnapshot snapshot(Selection s, std::chrono::steady_clock::time_point deadline,
                               size_t limit) override {
        return real->snapshot(s, deadline, limit);
    }
    HandOver handOver(Selection s, std::chrono::steady_clock::time_point deadline) override {
        return real->handOver(s, deadline);
    }
    void replace(Selection s, const SelectionItems& items) override {
        real->replace(s, items);
        // Counted after the real replace returns, so a waiter that sees the count also finds the
        // selection restored; replaceWithText is not counted, so restorations counts only
        // put-backs of saved items.
        ++restorations;
    }
    void replaceWithText(Selection s, const std::string& text,
                         const std::vector<std::pair<std::string, std::string>>& extra) override {
        real->replaceWithText(s, text, extra);
    }
    std::unique_ptr<SelectionStore> real;
    int& restorations;
};

class InjectorDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both selections start empty, whatever ran before.
        X11SelectionStore store;
        // An empty replace leaves each selection empty, as the assert below checks for the
        // clipboard.
        store.replace(Selection::clipboard, {});
        store.replace(Selection::primary, {});
        ASSERT_TRUE(readSelection().empty()) << "the clipboard could not be emptied";
        // The field peer is a second process whose focused text field receives the pasted or typed
        // text.
        field = std::make_unique<Peer>(QStringList{"field"});
        ASSERT_FALSE(startFocusedField(*field).isEmpty()) << "the field peer did not start";
        // Wrapped in WatchedStore so restorations counts the real store's put-backs.
        injector = std::make_unique<TextInjector>(
            std::make_unique<WatchedStore>(makeSelectionStore(), restorations),
            makeKeystrokeSender());
    }
    void TearDown() override {
        // The injector is destroyed while the field and the owner still run.
        injector.reset();
        // Lets go of modifiers a test left down, such as the held Alt, so the next test starts
        // with none.
        xdotool({"keyup", "alt", "ctrl", "shift"});
        owner.reset();
        field.reset();
    }
    void own(const QStringList& args) {
        owner = std::make_unique<Peer>(args);
        // The peer prints "owned" once it owns the selection; an empty line means it did not.
        ASSERT_FALSE(owner->waitForLine("owned").isEmpty()) << "the clipboard owner did not start";
    }
    bool fieldGets(const QString& text) {
        return waitUntil([&] { return field->fieldText() == text; }, 10000);
    }
    // Waits until the injector has put back `count` selections in all.
    void waitForRestorations(int count) {
        ASSERT_TRUE(waitUntil([&] { return restorations >= count; }, 10000))
            << restorations << " of " << count << " restorations";
    }

    std::unique_ptr<Peer> field, owner;
    int restorations = 0;
    std::unique_ptr<TextInjector> injector;
};

TEST_F(InjectorDesktopTest, PastesAndRestoresEveryFormatWithItsBytes) {
    own({"own"});
    // The owner's formats before the injection are the reference for the comparison after it.
    auto before = readSelection();
    for (const char* format : {"UTF8_STRING", "text/html", "image/png",
                               "application/x-lumvo-custom", "application/x-lumvo-large"})
        ASSERT_TRUE(before.count(format)) << format << " missing from the owner's clipboard";

    const QString text = QString::fromUtf8("Dictated text, ünïcode ✓");
    injector->inject(text.toStdString());
    EXPECT_TRUE(fieldGets(text)) << "field holds: " << field->fieldText().toStdString();
    // The field peer's class gets controlV, so only the clipboard is replaced and one restoration
    // is awaited.
    waitForRestorations(1);

    auto after = readSelection();
    // PIXMAP and BITMAP hand out a server resource of the owner, not data: not restored.
    before.erase("PIXMAP");
    before.erase("BITMAP");
    std::vector<std::string> beforeNames, afterNames;
    for (auto& [k, v] : before) beforeNames.push_back(k);
    for (auto& [k, v] : after) afterNames.push_back(k);
    // The restored clipboard offers the same format names, in the same order, as the owner did.
    EXPECT_EQ(afterNames, beforeNames);
    for (auto& [format, bytes] : before) {
        // The owner encodes its other image formats afresh on every read; PNG is stable.
        if (format.rfind("image/", 0) == 0 && format != "image/png") continue;
        // Compared with == so a failure prints the format's name, not its bytes.
        EXPECT_TRUE(after[format] == bytes) << format << " differs after the restoration";
    }
}

TEST_F(InjectorDesktopTest, EmptyClipboardIsEmptyAgain) {
    injector->inject("into an empty clipboard");
    EXPECT_TRUE(fieldGets("into an empty clipboard"));
    waitForRestorations(1);
    // A clipboard empty before the injection is empty again after the restoration, not left
    // holding the text.
    EXPECT_TRUE(readSelection().empty());
}

TEST_F(InjectorDesktopTest, AltStillHeldChangesNothingAndNoModifierStaysDown) {
    ASSERT_TRUE(xdotool({"keydown", "alt"}));
    // Confirms the held Alt is down on the server before the injection.
    ASSERT_FALSE(heldModifierKeys().empty());
    injector->inject("alt was held");
    EXPECT_TRUE(fieldGets("alt was held"));
    // Afterwards no modifier key is down, the Alt pressed here included.
    EXPECT_TRUE(heldModifierKeys().empty());
}

TEST_F(InjectorDesktopTest, TwoInjectionsApartLeaveTheFirstTextOnTheClipboard) {
    own({"own-text", "user text"});
    // A restoration long enough for the second paste to come while the first is pending.
    injector = std::make_unique<TextInjector>(
        std::make_unique<WatchedStore>(makeSelectionStore(), restorations), makeKeystrokeSender(),
        std::chrono::seconds(3));
    injector->inject("first ");
    ASSERT_TRUE(fieldGets("first "));
    // Still zero: the 3 s delay has not run out when the second injection begins.
    ASSERT_EQ(restorations, 0) << "the first restoration came before the second paste";
    injector->inject("second");
    EXPECT_TRUE(fieldGets("first second"));
    waitForRestorations(2);
    // The second snapshot was taken while "first " was on the clipboard, so the last restoration
    // puts "first " back, not the owner's "user text".
    EXPECT_EQ(readSelection()["UTF8_STRING"], QByteArray("first "));
}

// The window that owns `selection` now, XCB_NONE for none.
xcb_window_t selectionOwner(const char* selection = "CLIPBOARD") {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_window_t owner = XCB_NONE;
    // An internAtom result of zero leaves the owner at XCB_NONE.
    if (xcb_atom_t atom = x11::internAtom(c, selection)) {
        if (auto* reply =
                xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom), nullptr)) {
            owner = reply->owner;
            std::free(reply);
        }
    }
    xcb_disconnect(c);
    return owner;
}

// A hung owner's clipboard cannot be read: it is left with its owner (it was emptied) and the
// text is typed.
TEST_F(InjectorDesktopTest, HungClipboardOwnerDoesNotFreezeTheInjection) {
    own({"own-text", "owner that hangs"});
    const xcb_window_t ownerWindow = selectionOwner();
    ::kill(owner->pid(), SIGSTOP);
    // The owner, stopped just above, answers no selection request while the injection is timed.
    QElapsedTimer timer;
    timer.start();
    injector->inject("typed anyway");
    qint64 took = timer.elapsed();
    ::kill(owner->pid(), SIGCONT);
    // An unbounded read would wait about 5 s for the owner; the margin over the budget is
    // for a busy machine.
    EXPECT_LT(took, TextInjector::snapshotBudgetMs + 2500);
    EXPECT_TRUE(fieldGets("typed anyway"));
    // The same window still owns the clipboard: the injector did not take it over and typed the
    // text instead.
    EXPECT_EQ(selectionOwner(), ownerWindow);
    EXPECT_EQ(readSelection()["UTF8_STRING"], QByteArray("owner that hangs"));
    // No restoration, since nothing was replaced.
    EXPECT_EQ(restorations, 0);
}

// A clipboard above the snapshot's limit stays with its owner, every format as it was; the
// text is typed, characters the keyboard lacks included, and the spare keys typing bound are
// empty again afterwards.
TEST_F(InjectorDesktopTest, ClipboardAboveTheLimitStaysWithItsOwnerAndTheTextIsTyped) {
    own({"own"});  // text, HTML, an image, a 700 KB custom type
    const auto before = readSelection();
    const xcb_window_t ownerWindow = selectionOwner();
    // A 256 KB cap, below the owner's 700 KB custom format, makes the snapshot incomplete.
    injector = std::make_unique<TextInjector>(
        std::make_unique<WatchedStore>(makeSelectionStore(), restorations), makeKeystrokeSender(),
        TextInjector::defaultRestoreDelay, 256 * 1024);
    // Reads every keysym of every keycode, to compare the mapping before and after the typing.
    auto keysymsNow = [] {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        const xcb_setup_t* setup = xcb_get_setup(c);
        // min to max inclusive: 8 to 255, for example, gives 248 keycodes, which fits the uint8_t
        // the request takes.
        const int count = setup->max_keycode - setup->min_keycode + 1;
        std::vector<xcb_keysym_t> all;
        if (auto* map = xcb_get_keyboard_mapping_reply(
                c, xcb_get_keyboard_mapping(c, setup->min_keycode, uint8_t(count)), nullptr)) {
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
            all.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map));
            std::free(map);
        }
        xcb_disconnect(c);
        return all;
    };
    const auto keymapBefore = keysymsNow();

    // Includes characters no key on the keyboard produces, which typing binds to spare keys.
    const QString text = QString::fromUtf8("Typed Text, \u00fcn\u00efcode \u2713 \u4f60\u597d!");
    injector->inject(text.toStdString());
    EXPECT_TRUE(fieldGets(text)) << "field holds: " << field->fieldText().toStdString();
    EXPECT_EQ(selectionOwner(), ownerWindow);
    auto after = readSelection();
    for (const auto& [format, bytes] : before) {
        if (format.rfind("image/", 0) == 0 && format != "image/png") continue;
        EXPECT_TRUE(after[format] == bytes) << format << " changed";
    }
    EXPECT_EQ(restorations, 0);
    // Polled for up to 10 s: the mapping must come back to the one read before the injection.
    EXPECT_TRUE(waitUntil([&] { return keysymsNow() == keymapBefore; }, 10000))
        << "the spare keys were not given back";
}

// Whether process `pid` has ended (gone, or a zombie nobody has reaped yet).
bool processEnded(qint64 pid) {
    // stat's second field is the command name in parentheses, which may itself hold spaces or ')',
    // so the state letter is read two characters after the last ')': "123 (cat) Z ..." gives 'Z'.
    QFile stat("/proc/" + QString::number(pid) + "/stat");
    // No stat file means the process is gone and reaped.
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    // A line with no ')' is also counted as ended.
    return close < 0 || line.mid(close + 2, 1) == "Z";
}

// A minimal clipboard manager (freedesktop ClipboardManager protocol) on a connection and
// thread of its own: it owns CLIPBOARD_MANAGER and, asked to SAVE_TARGETS, copies the listed
// formats of the clipboard, then answers.
class FakeClipboardManager {
public:
    FakeClipboardManager() : c(xcb_connect(nullptr, nullptr)) {
        window = xcb_generate_id(c);
        uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // A 1×1 input-only window at (-1,-1) on the root, there only to own CLIPBOARD_MANAGER and
        // receive selection events, with property changes in its event mask.
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window,
                          xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          &mask);
        manager = x11::internAtom(c, "CLIPBOARD_MANAGER");
        xcb_set_selection_owner(c, window, manager, XCB_CURRENT_TIME);
        // Setting the owner gets no reply, so the owner is read back; owns tells the test whether
        // this window holds the selection.
        if (auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, manager),
                                                        nullptr)) {
            owns = owner->owner == window;
            std::free(owner);
        }
        // Started last, after the window and atom it uses exist.
        thread = std::thread([this] { run(); });
    }
    ~FakeClipboardManager() {
        // The loop sees stop within one 50 ms poll, and is joined before the connection it uses is
        // closed.
        stop = true;
        thread.join();
        xcb_disconnect(c);
    }
    // Returns a copy made under the lock, so the test can read while the thread may still write.
    std::map<std::string, std::string> saved() {
        std::lock_guard lock(mutex);
        return copies;
    }
    bool owns = false;

private:
    using Event = std::unique_ptr<xcb_generic_event_t, void (*)(void*)>;
    Event next(int timeoutMs) {
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        // Events already queued by xcb do not wake poll on the socket, so the queue is checked
        // first; after the wait a null Event means the timeout passed with nothing.
        if (auto* e = xcb_poll_for_event(c)) return Event(e, std::free);
        ::poll(&fd, 1, timeoutMs);
        return Event(xcb_poll_for_event(c), std::free);
    }
    void run() {
        // The 0x7f mask clears the bit X sets on events sent by another client, so a sent
        // selection request is handled too.
        while (!stop)
            if (Event e = next(50); e && (e->response_type & 0x7f) == XCB_SELECTION_REQUEST)
                handle(*reinterpret_cast<xcb_selection_request_event_t*>(e.get()));
    }
    std::string name(xcb_atom_t atom) {
        auto* reply = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr);
        std::string n(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
        std::free(reply);
        return n;
    }
    void handle(const xcb_selection_request_event_t& r) {
        bool saved = false;
        // Every other request, and any request on another selection, is answered with a NONE
        // property below.
        if (r.selection == manager && r.target == x11::internAtom(c, "SAVE_TARGETS")) {
            // The requestor's property lists the targets to save as atoms; the length 4096 is
            // counted in 32-bit units, and count divides the byte length by 4.
            auto* list = xcb_get_property_reply(
                c, xcb_get_property(c, 0, r.requestor, r.property, XCB_ATOM_ATOM, 0, 4096), nullptr);
            const auto* targets = static_cast<const xcb_atom_t*>(xcb_get_property_value(list));
            const int count = xcb_get_property_value_length(list) / 4;
            const xcb_atom_t clipboard = x11::internAtom(c, "CLIPBOARD");
            const xcb_atom_t into = x11::internAtom(c, "_FAKE_MANAGER_COPY");
            for (int i = 0; i < count; ++i) {
                // Each target is asked of the clipboard owner in turn, into a property on this
                // window.
                xcb_convert_selection(c, window, clipboard, targets[i], into, XCB_CURRENT_TIME);
                xcb_flush(c);
                // Up to 100 waits of 50 ms, 5 s per target; events other than a SelectionNotify,
                // other selection requests included, are passed over.
                for (int waited = 0; waited < 100; ++waited) {
                    Event e = next(50);
                    if (!e || (e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
                    // Delete set to 1 removes the property after reading; a length of UINT32_MAX/4
                    // in 32-bit units asks for all of it.
                    auto* data = xcb_get_property_reply(
                        c, xcb_get_property(c, 1, window, into, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                            UINT32_MAX / 4),
                        nullptr);
                    std::lock_guard lock(mutex);
                    // Stored under the target's atom name, so saved()["UTF8_STRING"] finds the
                    // text.
                    copies[name(targets[i])] =
                        std::string(static_cast<const char*>(xcb_get_property_value(data)),
                                    xcb_get_property_value_length(data));
                    std::free(data);
                    break;
                }
            }
            std::free(list);
            saved = true;
        }
        // Answers the SAVE_TARGETS request: the property is echoed when the save ran and NONE when
        // the request was refused.
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = r.time;
        notify.requestor = r.requestor;
        notify.selection = r.selection;
        notify.target = r.target;
        notify.property = saved ? r.property : xcb_atom_t(XCB_ATOM_NONE);
        // Sent with an empty event mask to the requestor window, which delivers it to the client
        // that created that window.
        xcb_send_event(c, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
        xcb_flush(c);
    }

    // Used by the constructor, then only by the thread until join, then closed by the destructor.
    xcb_connection_t* c;
    xcb_window_t window = 0;
    xcb_atom_t manager = XCB_ATOM_NONE;
    // Atomic because the destructor sets it on the test thread while run reads it.
    std::atomic<bool> stop{false};
    std::mutex mutex;
    // Target name to its bytes, guarded by mutex.
    std::map<std::string, std::string> copies;
    std::thread thread;
};

// After a dictation Lumvo serves the user's restored clipboard, which would vanish with it:
// at quit it goes to a running clipboard manager, else to the keeper, which serves it after
// Lumvo is gone until something else is copied.
TEST_F(InjectorDesktopTest, QuitHandsTheRestoredClipboardOver) {
    enum class Way { manager, keeper, none };
    struct Case {
        Way way;
        std::string log;
    };
    const Case cases[] = {
        {Way::manager, "[Lumvo] Clipboard handed to the clipboard manager"},
        {Way::keeper,
         "[Lumvo] Clipboard handed to lumvo-clipboard-keeper, which serves it until something "
         "else is copied"},
        {Way::none,
         "[Lumvo] Nothing took over the clipboard: what Lumvo put back on it goes when Lumvo "
         "quits"},
    };
    QString typed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        // The keeper case takes the keeper program from the build directory named in the
        // environment; the other cases pass an empty path, leaving no keeper to start.
        const std::string keeper =
            c.way == Way::keeper ? qEnvironmentVariable("LUMVO_BUILD_DIR").toStdString() +
                                       "/lumvo-clipboard-keeper"
                                 : std::string();
        auto store = std::make_unique<X11SelectionStore>(keeper);
        // Kept to read the keeper's pid later; the injector owns the store.
        X11SelectionStore* x11Store = store.get();
        injector = std::make_unique<TextInjector>(
            std::make_unique<WatchedStore>(std::move(store), restorations), makeKeystrokeSender());
        // The fixture's counter carries over from the previous case, so it starts again at zero.
        restorations = 0;
        own({"own-text", "copied before"});
        injector->inject("dictated");
        // The field peer lives across all cases, so its text gains one "dictated" per case.
        typed += "dictated";
        ASSERT_TRUE(fieldGets(typed));
        waitForRestorations(1);
        std::unique_ptr<FakeClipboardManager> manager;
        if (c.way == Way::manager) {
            // Created only after the restoration and destroyed at the end of its iteration, so the
            // keeper and none cases run with no manager.
            manager = std::make_unique<FakeClipboardManager>();
            ASSERT_TRUE(manager->owns);
        }
        std::vector<std::string> logs;
        setLogObserver([&logs](const std::string& line) { logs.push_back(line); });
        injector->handOverClipboard();
        setLogObserver({});
        // Exactly one log line, naming the way the clipboard went.
        EXPECT_EQ(logs, std::vector<std::string>{c.log});
        if (c.way == Way::manager) EXPECT_EQ(manager->saved()["UTF8_STRING"], "copied before");
        if (c.way == Way::keeper) {
            const qint64 keeperPid = x11Store->keeperPid();
            ASSERT_GT(keeperPid, 0);
            // Destroying the injector stands for the application quitting; the keeper now serves
            // the clipboard.
            injector.reset();  // Lumvo is gone
            EXPECT_EQ(readSelection()["UTF8_STRING"], QByteArray("copied before"));
            // Something else is copied: the keeper has nothing left to do.
            Peer next({"own-text", "copied after"});
            ASSERT_FALSE(next.waitForLine("owned").isEmpty());
            // The keeper exits once another client owns the clipboard; processEnded counts a
            // zombie as ended.
            EXPECT_TRUE(waitUntil([&] { return processEnded(keeperPid); }, 10000))
                << "the keeper still runs";
            EXPECT_EQ(readSelection()["UTF8_STRING"], QByteArray("copied after"));
        }
    }
}

TEST_F(InjectorDesktopTest, TransientEntryCarriesTheTextAndThePasswordManagerHint) {
    X11SelectionStore store;
    store.replaceWithText(Selection::clipboard, "h\xc3\xa9llo \xe2\x9c\x93",
                          {{"x-kde-passwordManagerHint", "secret"}});
    auto entry = readSelection();
    EXPECT_EQ(entry["UTF8_STRING"], QByteArray("h\xc3\xa9llo \xe2\x9c\x93"));
    EXPECT_EQ(entry["text/plain;charset=utf-8"], QByteArray("h\xc3\xa9llo \xe2\x9c\x93"));
    // STRING is Latin-1: the two-byte UTF-8 sequence becomes its one byte 0xE9, and the three-byte
    // character, which Latin-1 lacks, becomes '?'.
    EXPECT_EQ(entry["STRING"], QByteArray("h\xe9llo ?"));
    EXPECT_EQ(entry["x-kde-passwordManagerHint"], QByteArray("secret"));
    // Empties the clipboard again, as the assert after it checks.
    store.replace(Selection::clipboard, {});
    EXPECT_TRUE(readSelection().empty());
}

TEST_F(InjectorDesktopTest, LargeFormatOfAnotherOwnerIsReadInPiecesAndRestored) {
    // xclip hands data this large over in INCR pieces.
    QTemporaryDir dir;
    QByteArray large(3 * 1024 * 1024, '\0');
    // A byte pattern that varies with position, so a piece placed at the wrong offset would not
    // compare equal.
    for (int i = 0; i < large.size(); ++i) large[i] = char((i * 13) ^ (i >> 11));
    QFile file(dir.filePath("large"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(large);
    file.close();
    ASSERT_EQ(runTool("xclip", {"-selection", "clipboard", "-t", "application/x-lumvo-large",
                                "-i", file.fileName()})
                  .exitCode,
              0);
    // xclip's first process ends before its background one owns the clipboard.
    ASSERT_TRUE(waitUntil([] { return selectionOwner() != XCB_NONE; }, 10000));

    X11SelectionStore store;
    auto in5s = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
    // Over the byte limit the snapshot stops before the data reaches this process.
    SelectionSnapshot tooLarge = store.snapshot(Selection::clipboard, in5s(), 1 << 20);
    EXPECT_FALSE(tooLarge.complete());
    EXPECT_EQ(tooLarge.incomplete,
              "application/x-lumvo-large: more data than a snapshot may hold (1 MB)");
    // 8 MB is room for the 3 MB format, so this snapshot is complete.
    SelectionSnapshot snap = store.snapshot(Selection::clipboard, in5s(), 8 << 20);
    EXPECT_TRUE(snap.complete()) << snap.incomplete;
    const SelectionItems& saved = snap.items;
    auto it = std::find_if(saved.begin(), saved.end(), [](const SelectionItem& item) {
        return item.target == "application/x-lumvo-large";
    });
    ASSERT_NE(it, saved.end());
    // All 3 MB compared byte for byte after being read in pieces.
    EXPECT_TRUE(it->bytes == std::string(large.constData(), large.size()));
    store.replace(Selection::clipboard, saved);
    // Putting the saved items back serves the large format again, and a fresh read gets the same 3
    // MB.
    EXPECT_TRUE(readSelection()["application/x-lumvo-large"] == large);
    store.replace(Selection::clipboard, {});
}

// Terminals paste with their own chord; xterm reads the primary selection.
TEST_F(InjectorDesktopTest, TerminalsReceiveTheTextThroughTheirOwnChord) {
    struct Case {
        QString program;
        QStringList args;  // %1: the command, %2: the title
    };
    const Case cases[] = {
        {"xterm", {"-T", "%2", "-e", "%1"}},
        {"lxterminal", {"--no-remote", "-t", "%2", "-e", "%1"}},
    };
    QTemporaryDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program.toStdString());
        Peer clipboardOwner({"own-text", "clipboard before"});
        Peer primaryOwner({"own-text", "primary before", "primary"});
        ASSERT_FALSE(clipboardOwner.waitForLine("owned").isEmpty());
        ASSERT_FALSE(primaryOwner.waitForLine("owned").isEmpty());

        QString out = dir.filePath(c.program + ".out"), title = "lumvo-" + c.program;
        // stty -icanon hands each byte to cat without waiting for the newline the pasted text
        // lacks; -echo keeps the terminal from echoing it; cat writes what it reads to out.
        QString command = "sh -c 'stty -icanon -echo; exec cat > " + out + "'";
        QStringList args;
        // a is a copy, so replace changes only the copy appended to args.
        for (QString a : c.args) args << a.replace("%1", command).replace("%2", title);
        QProcess terminal;
        terminal.start(c.program, args);
        // --sync waits until a window with that title exists; the first line of output is its id.
        ToolResult found = runTool("xdotool", {"search", "--sync", "--name", title});
        ASSERT_EQ(found.exitCode, 0) << "no terminal window appeared";
        QString window = QString(found.out).split('\n').first();
        // The output file appears once cat runs inside the terminal, so the shell is ready to read
        // input.
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(out); }, 5000));
        // The window can be found before it is viewable; focusing it fails until then.
        ASSERT_TRUE(waitUntil([&] { return xdotool({"windowfocus", "--sync", window}); }, 5000));
        spin(300);

        const QByteArray text = "echo dictated into " + c.program.toUtf8();
        const int restorationsBefore = restorations;
        injector->inject(text.toStdString());
        QFile file(out);
        // The file is reread on each poll and must hold exactly the text, nothing more.
        EXPECT_TRUE(waitUntil(
            [&] {
                file.open(QIODevice::ReadOnly);
                QByteArray got = file.readAll();
                file.close();
                return got == text;
            },
            5000))
            << "the terminal did not receive the text";
        // xterm pastes with Shift+Insert: both selections come back.
        waitForRestorations(restorationsBefore + (c.program == "xterm" ? 2 : 1));
        EXPECT_EQ(readSelection()["UTF8_STRING"], QByteArray("clipboard before"));
        // xterm's primary selection is put back; lxterminal's was never touched.
        EXPECT_EQ(readSelection("primary")["UTF8_STRING"], QByteArray("primary before"));
        terminal.kill();
        terminal.waitForFinished(3000);
    }
}

}  // namespace

// Every test runs through runDesktopTests instead of gtest's default main.
int main(int argc, char** argv) { return runDesktopTests(argc, argv); }
