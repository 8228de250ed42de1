// Everyday dictation end to end: non-speech pastes nothing, consecutive dictations are
// spaced, recent dictations are offered in the menu, and a hotkey held by another program
// reads in words and is armed once it is free.
#include <xcb/xcb.h>

#include <QDataStream>
#include <cmath>
#include <functional>

#include "EndToEndFixture.h"
#include "X11Keymap.h"

namespace {

using namespace e2e;

// A 16 kHz mono 16-bit WAV of `seconds`, sample i from `sample(i)` in [-1, 1].
QString writeClip(const QString& path, double seconds, const std::function<double(int)>& sample) {
    // Sample count at 16 kHz: 2.0 s gives 32000 samples, which is 64000 bytes of PCM.
    const int count = static_cast<int>(seconds * 16000);
    QByteArray pcm;
    QDataStream out(&pcm, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    for (int i = 0; i < count; ++i)
        out << static_cast<qint16>(std::lround(std::clamp(sample(i), -1.0, 1.0) * 32767));
    QByteArray wav;
    QDataStream w(&wav, QIODevice::WriteOnly);
    w.setByteOrder(QDataStream::LittleEndian);
    w.writeRawData("RIFF", 4);
    // The RIFF chunk size counts everything after this field: 4 bytes of WAVE, 24 of the fmt chunk
    // and 8 of the data header make 36, plus the samples.
    w << quint32(36 + pcm.size());
    w.writeRawData("WAVEfmt ", 8);
    // A 16-byte fmt chunk: PCM format 1, one channel, 16000 samples per second, 32000 bytes per
    // second, 2-byte frames and 16 bits per sample.
    w << quint32(16) << quint16(1) << quint16(1) << quint32(16000) << quint32(32000) << quint16(2)
      << quint16(16);
    w.writeRawData("data", 4);
    w << quint32(pcm.size());
    wav += pcm;
    QFile file(path);
    // Returns an empty path on failure, and callers assert the clip is non-empty before dictating
    // it.
    if (!file.open(QIODevice::WriteOnly) || file.write(wav) != wav.size()) return {};
    return path;
}

// Another X client holding Alt+Space (Mod1 + space) while it lives, as a window manager's
// window-menu shortcut does.
class RivalGrab {
public:
    RivalGrab() {
        // Opens its own connection to the default display, apart from the program under test, so
        // the grab belongs to a different client.
        connection = xcb_connect(nullptr, nullptr);
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        // Takes the first keycode that produces the space keysym in the current keymap; at throws
        // if there is none.
        keycode = X11Keymap(connection).keycodesFor(0x20 /* space */).at(0);
        auto cookie = xcb_grab_key_checked(connection, 0, root, XCB_MOD_MASK_1, keycode,
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        // The checked request with xcb_request_check waits for the server's answer, so grabbed
        // tells whether the grab took hold; a key already grabbed elsewhere comes back as an
        // error.
        xcb_generic_error_t* error = xcb_request_check(connection, cookie);
        grabbed = error == nullptr;
        std::free(error);
    }
    // Disconnecting ends any grab still held, so the key is freed even when letGo was never
    // called.
    ~RivalGrab() { xcb_disconnect(connection); }
    void letGo() {
        xcb_ungrab_key(connection, keycode, root, XCB_MOD_MASK_1);
        // This round trip waits for a reply, so the ungrab has reached the server before the test
        // expects the program to notice.
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
    bool grabbed = false;

private:
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    xcb_keycode_t keycode = 0;
};

TEST_F(EndToEnd, SilenceNoiseAndAClickPasteNothingAndLeaveTheClipboardExact) {
    QTemporaryDir config;
    std::unique_ptr<LumvoProcess> lumvo;
    std::unique_ptr<Peer> owner, field;
    ASSERT_NO_FATAL_FAILURE(startBesideAField(config, lumvo, owner, field));

    // A fixed seed makes the noise clip the same on every run.
    uint32_t seed = 12345;
    auto noise = [&](int) {
        seed = seed * 1664525u + 1013904223u;
        // seed >> 8 keeps the top 24 bits; divided by 2^24 that is [0, 1), mapped to [-1, 1) and
        // scaled to at most 0.3 in magnitude.
        return 0.3 * (static_cast<double>(seed >> 8) / (1u << 24) * 2 - 1);
    };
    // 0.3 s of a 100 Hz square wave in 1.5 s of silence.
    auto click = [](int i) {
        // Samples 8000 to 12799 are 0.5 s to 0.8 s at 16 kHz; outside them the clip is silent.
        if (i < 8000 || i >= 8000 + 4800) return 0.0;
        // The sign flips every 80 samples, a 160-sample period, which is 100 Hz at 16 kHz.
        return (i / 80) % 2 ? 0.8 : -0.8;
    };
    const struct {
        const char* name;
        QString clip;
    } cases[] = {
        {"silence", writeClip(shared->filePath("silence.wav"), 2.0, [](int) { return 0.0; })},
        {"noise", writeClip(shared->filePath("noise.wav"), 2.0, noise)},
        {"click", writeClip(shared->filePath("click.wav"), 1.5, click)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.clip.isEmpty());
        // dictate returns the index of the log line at the key release; later searches start there
        // so lines from earlier cases are not counted.
        const int released = dictate(*lumvo, c.clip);
        ASSERT_GE(released, 0) << "the recording did not start";
        // Said in the log and on the pill; nothing pasted.
        const int said = lumvo->waitForLine("[Lumvo] No speech", 60000, released);
        ASSERT_GE(said, 0);
        // Exactly one of the two no-speech paths is taken: an empty transcription or a recording
        // judged too quiet.
        EXPECT_EQ(lumvo->count("[Lumvo] Transcribed: \"\"", released) +
                      lumvo->count("[Lumvo] No speech: the recording stays below", released),
                  1);
        ASSERT_TRUE(waitForMenuLine(*lumvo, "Lumvo \u2014 Ready", kDeadlineMs));
        EXPECT_TRUE(field->fieldText().isEmpty()) << field->fieldText().toStdString();
        // The clipboard still holds the text it had before the dictation.
        EXPECT_EQ(readSelection()["UTF8_STRING"], "the user's clipboard");
    }
}

TEST_F(EndToEnd, ThreeDictationsAreSpacedAndRecentOffersThemNewestFirst) {
    QTemporaryDir config;
    std::unique_ptr<LumvoProcess> lumvo;
    std::unique_ptr<Peer> owner, field;
    ASSERT_NO_FATAL_FAILURE(startBesideAField(config, lumvo, owner, field));

    QStringList logged;
    for (int i = 0; i < 3; ++i) {
        const int released = dictate(*lumvo, shared->filePath("sentence.wav"));
        ASSERT_GE(released, 0) << "the recording did not start";
        const int line = lumvo->waitForLine("[Lumvo] Transcribed: ", 60000, released);
        ASSERT_GE(line, 0);
        logged << loggedText(*lumvo, line);
        EXPECT_TRUE(transcriptOf(logged.back(), kSentence));
        // Each dictation after the first is joined by one space, so after three the field holds
        // the three transcripts separated by single spaces.
        const QString expected = logged.join(' ');
        ASSERT_TRUE(waitUntil([&] { return field->fieldText() == expected; }, kDeadlineMs))
            << field->fieldText().toStdString();
        // After each paste the clipboard returns to the text it held before.
        ASSERT_TRUE(clipboardBecomes("the user's clipboard"));
    }

    const QString service = trayhost::itemServiceOf(lumvo->pid());
    QList<MenuEntry> recent;
    // The Recent submenu is polled until it lists all three dictations.
    ASSERT_TRUE(
        waitUntil([&] { return (recent = trayhost::submenuLayout(service, "Recent")).size() == 3; },
                  kDeadlineMs));
    for (int i = 0; i < 3; ++i) {
        // Newest first; long texts are cut short with an ellipsis.
        const QString label = recent[i].label();
        // A label ending in an ellipsis loses it before the prefix check; recent[0] must match the
        // third dictation and recent[2] the first.
        EXPECT_TRUE(logged[2 - i].startsWith(label.chopped(label.endsWith(u'\u2026') ? 1 : 0)))
            << label.toStdString() << " for " << logged[2 - i].toStdString();
    }

    // Picking one puts it on the clipboard, and it stays there.
    ASSERT_TRUE(trayhost::clickId(service, recent[1].id));
    ASSERT_TRUE(clipboardBecomes(logged[1].toUtf8()))
        << readSelection()["UTF8_STRING"].toStdString();
    // The log numbers entries from 1, so recent[1] is entry 2.
    ASSERT_GE(lumvo->waitForLine("[Lumvo] Copied recent dictation 2", kDeadlineMs), 0);

    // "Paste last dictation" pastes the newest again into the focused field, spaced.
    const QString before = field->fieldText();
    ASSERT_TRUE(trayhost::clickEntry(service, "Paste last dictation"));
    ASSERT_TRUE(
        waitUntil([&] { return field->fieldText() == before + " " + logged[2]; }, kDeadlineMs))
        << field->fieldText().toStdString();
    // The paste leaves the clipboard on the entry picked from Recent.
    EXPECT_TRUE(clipboardBecomes(logged[1].toUtf8()));
}

TEST_F(EndToEnd, AltSpaceHeldByAnotherProgramReadsInWordsAndIsArmedOnceFree) {
    // The grab is taken before the program starts, so the program finds Alt+Space already held.
    auto rival = std::make_unique<RivalGrab>();
    ASSERT_TRUE(rival->grabbed);
    QTemporaryDir config;
    LumvoProcess lumvo(environment(sharedData(), config.path()));
    // The long deadline covers startup, which includes loading the model.
    ASSERT_GE(lumvo.waitForLine("[Lumvo] Alt+Space is in use by another program", 180000), 0);
    EXPECT_TRUE(waitForMenuLine(lumvo, "Lumvo \u2014 Error: Alt+Space is in use by another program",
                                kDeadlineMs))
        << firstMenuLine(lumvo).toStdString();
    // The one-time explanation.
    ToolResult alert =
        runTool("xdotool", {"search", "--sync", "--name", "Alt\\+Space Is in Use"}, kDeadlineMs);
    // xdotool's --name takes a regular expression, hence the escaped plus; exit code 0 means a
    // matching window appeared.
    ASSERT_EQ(alert.exitCode, 0) << "no explanation dialog";
    // Uses the first window id in xdotool's output.
    const QString window = QString(alert.out).split('\n').first();
    ASSERT_TRUE(waitUntil([&] { return xdotool({"windowfocus", "--sync", window}); }, kDeadlineMs));
    // Return dismisses the dialog once it has focus.
    xdotool({"key", "--window", window, "Return"});

    // The key is freed while the program runs, and the program must arm the shortcut without a
    // restart.
    rival->letGo();
    ASSERT_GE(lumvo.waitForLine("[Lumvo] Ready! Hold Alt+Space to dictate.", kDeadlineMs), 0);
    EXPECT_TRUE(waitForMenuLine(lumvo, "Lumvo \u2014 Ready", kDeadlineMs));
    // Said once, and the poll stayed quiet.
    EXPECT_EQ(lumvo.count("[Lumvo] Alt+Space is in use by another program"), 1);
    EXPECT_EQ(lumvo.count("[Lumvo] Waiting for Alt+Space to be free"), 1);
    // No poll lines were printed while waiting.
    EXPECT_EQ(lumvo.count("[Lumvo] poll:"), 0);
    EXPECT_EQ(lumvo.count("[Lumvo] Waiting for Accessibility"), 0);

    // Only lines from here on count toward the recording.
    const int before = static_cast<int>(lumvo.lines.size());
    xdotool({"keydown", "alt+space"});
    EXPECT_GE(lumvo.waitForLine("[Lumvo] Recording started", kDeadlineMs, before), 0);
    // Space is released before Alt, as a user letting go of the chord would do.
    xdotool({"keyup", "space", "alt"});
}

}  // namespace
