// Dictation end to end: the first run, the translate toggle, a missing microphone, an
// unreachable hub, quick releases, and fifty dictations in a row; the text arrives in a second
// process's field.
#include "EndToEndFixture.h"
#include "PrivatePulseServer.h"

namespace {

using namespace e2e;

TEST_F(EndToEnd, FirstRunFetchesTheModelThenADictationLandsInTheFocusedField) {
    QTemporaryDir config;
    LumvoProcess lumvo(environment(sharedData(), config.path()));
    int ready = lumvo.waitForLine("[Lumvo] Ready! Hold Alt+Space to dictate.", 180000);
    ASSERT_GE(ready, 0) << "the program did not become ready";

    // The start-up lines in their order, with download progress among them.
    const QByteArray order[] = {
        "[Lumvo] Loading model: openai_whisper-large-v3",
        "[Lumvo] Downloading model.safetensors: 50%",
        "[Lumvo] Speech engine ready with model openai_whisper-large-v3",
        "[Lumvo] AXIsProcessTrusted = true",
        "[Lumvo] CGEvent.tapCreate succeeded = true",
        "[Lumvo] Ready! Hold Alt+Space to dictate.",
    };
    int at = 0;
    for (const QByteArray& line : order) {
        int found = lumvo.find(line, at);
        EXPECT_GE(found, at) << "missing or out of order: " << line.toStdString();
        if (found >= 0) at = found;
    }
    ASSERT_TRUE(waitForMenuLine(lumvo, "Lumvo \u2014 Ready", kDeadlineMs))
        << firstMenuLine(lumvo).toStdString();

    Peer owner({"own-text", "clipboard before dictation"});
    ASSERT_FALSE(owner.waitForLine("owned").isEmpty());
    Peer field({"field"});
    ASSERT_FALSE(startFocusedField(field).isEmpty());
    xdotool({"mousemove", "640", "300"});

    int before = static_cast<int>(lumvo.lines.size());
    xdotool({"keydown", "alt+space"});
    ASSERT_GE(lumvo.waitForLine("[Lumvo] Recording started", kDeadlineMs, before), 0);
    EXPECT_TRUE(waitForMenuLine(lumvo, "Lumvo \u2014 Recording...", kDeadlineMs));
    // The pill under the pointer while recording: dark capsule, orange bars, grey desk.
    auto dark = [](QRgb c) { return std::max({qRed(c), qGreen(c), qBlue(c)}) < 70; };
    auto orange = [](QRgb c) { return qRed(c) > 150 && qRed(c) > qGreen(c) + 40 && qBlue(c) < 90; };
    // The capsule's top edge, found from the pointer down a column clear of the bars: the
    // pill hangs about 20 px below the pointer, so the pointer stays uncovered.
    auto capsuleTop = [&](const QImage& image) {
        for (int y = 300; y < 360; ++y)
            if (dark(image.pixel(640 - 60, y)) && dark(image.pixel(640 - 60, y + 10))) return y;
        return -1;
    };
    auto orangeBars = [&](const QImage& image, int top) {
        const QPoint pill(640 - 80, top - 1);
        int bars = 0;
        for (int i = 0; i < 16; ++i) bars += orange(image.pixel(pill + QPoint(38 + 5.5 * i, 22)));
        return bars;
    };
    QProcess player;
    player.start("paplay", {shared->filePath("sentence.wav")});
    // Screenshots while the sentence plays, until one shows the bars risen with the speech.
    QString shot = artifactsDir() + "/e2e-recording.png";
    QImage image;
    do {
        spin(200);
        ASSERT_EQ(runTool("import", {"-window", "root", shot}).exitCode, 0);
        image.load(shot);
    } while (
        player.state() != QProcess::NotRunning &&
        (image.isNull() || capsuleTop(image) <= 300 || orangeBars(image, capsuleTop(image)) < 4));
    waitUntil([&] { return player.state() == QProcess::NotRunning; }, 20000);
    spin(300);
    int released = static_cast<int>(lumvo.lines.size());
    xdotool({"keyup", "space", "alt"});
    // Transcribing shows from the release to the paste: seen in the log, and in the menu
    // unless the paste came first.
    ASSERT_GE(lumvo.waitForLine("[Lumvo] Stopped: ", kDeadlineMs, released), 0);
    EXPECT_TRUE(waitForMenuLine(lumvo, "Lumvo \u2014 Transcribing...", kDeadlineMs) ||
                lumvo.find("[Lumvo] Transcribed: ", released) >= 0);

    ASSERT_TRUE(waitUntil([&] { return !field.fieldText().isEmpty(); }, 60000))
        << "no text arrived in the field";
    EXPECT_TRUE(transcriptOf(field.fieldText(), kSentence));
    EXPECT_TRUE(waitForMenuLine(lumvo, "Lumvo \u2014 Ready", kDeadlineMs));
    EXPECT_TRUE(clipboardBecomes("clipboard before dictation"))
        << readSelection()["UTF8_STRING"].toStdString();

    // The pill as the last screenshot while recording caught it.
    ASSERT_FALSE(image.isNull());
    const int top = capsuleTop(image);
    ASSERT_GT(top, 300) << "no capsule below the pointer; see " << shot.toStdString();
    EXPECT_LE(top, 300 + 30) << "capsule top at y " << top;
    const QPoint pill(640 - 80, top - 1);
    EXPECT_TRUE(dark(image.pixel(pill + QPoint(20, 22))));
    EXPECT_TRUE(dark(image.pixel(pill + QPoint(140, 22))));
    EXPECT_GE(orangeBars(image, top), 4)
        << "bars on the pill's middle line (capsule top at y " << top << ")";
    // The desk shows above the pill (a stray pixel such as a cursor sprite aside).
    int darkAbove = 0;
    for (int x = 20; x < 140; ++x) darkAbove += dark(image.pixel(pill + QPoint(x, -6)));
    EXPECT_LE(darkAbove, 12) << "dark pixels in the row above the pill; see " << shot.toStdString();
}

TEST_F(EndToEnd, TranslateToggleReachesTheNextTranscriptionAndSurvivesARestart) {
    QTemporaryDir config;
    {
        auto lumvo = startReady(environment(sharedData(), config.path()));
        QString service = trayhost::itemServiceOf(lumvo->pid());
        ASSERT_TRUE(trayhost::clickEntry(service, "Translate to English"));
        ASSERT_GE(lumvo->waitForLine("[Lumvo] Translate to English: true", kDeadlineMs), 0);

        Peer field({"field"});
        ASSERT_FALSE(startFocusedField(field).isEmpty());
        int released = dictate(*lumvo, shared->filePath("sentence.wav"));
        ASSERT_GE(released, 0) << "the recording did not start";
        ASSERT_GE(lumvo->waitForLine("[Lumvo] Decoding ", kDeadlineMs, released), 0);
        EXPECT_TRUE(lumvo->lines[lumvo->find("[Lumvo] Decoding ", released)].text.endsWith(
            "task translate, language en"));
        ASSERT_TRUE(waitUntil([&] { return !field.fieldText().isEmpty(); }, 60000));

        // The program may quit before it answers the click: its exit is the answer.
        trayhost::clickEntry(service, "Quit Lumvo");
        EXPECT_EQ(lumvo->waitForExit(kDeadlineMs), 0);
    }
    auto again = startReady(environment(sharedData(), config.path()));
    bool checked = false;
    for (const MenuEntry& e : trayhost::menuLayout(trayhost::itemServiceOf(again->pid())))
        if (e.label() == "Translate to English") checked = e.toggleState() == 1;
    EXPECT_TRUE(checked) << "the translate setting did not survive the restart";
}

TEST_F(EndToEnd, MicrophoneMissingSaysSoAndTheNextPressWorksOnceOneIsBack) {
    PrivatePulseServer sound(false);
    ASSERT_TRUE(sound.start()) << sound.error.toStdString();
    QTemporaryDir config;
    QProcessEnvironment env = environment(sharedData(), config.path());
    env.insert("PULSE_SERVER", sound.address());
    auto lumvo = startReady(env);

    int before = static_cast<int>(lumvo->lines.size());
    xdotool({"keydown", "alt+space"});
    ASSERT_GE(lumvo->waitForLine("[Lumvo] Failed to start recording: ", kDeadlineMs, before), 0);
    EXPECT_TRUE(lumvo->lines[lumvo->find("[Lumvo] Failed to start recording: ", before)]
                    .text.endsWith("noMicrophone"));
    EXPECT_TRUE(waitForMenuLine(*lumvo, "Lumvo \u2014 Error: No microphone", kDeadlineMs))
        << firstMenuLine(*lumvo).toStdString();
    xdotool({"keyup", "space", "alt"});
    spin(300);
    EXPECT_EQ(firstMenuLine(*lumvo), "Lumvo \u2014 Error: No microphone");

    ASSERT_TRUE(sound.pactl({"load-module", "module-null-sink", "sink_name=vsink"}));
    ASSERT_TRUE(sound.pactl({"load-module", "module-remap-source", "source_name=vmic",
                             "master=vsink.monitor"}));
    ASSERT_TRUE(sound.pactl({"set-default-source", "vmic"}));
    before = static_cast<int>(lumvo->lines.size());
    xdotool({"keydown", "alt+space"});
    EXPECT_GE(lumvo->waitForLine("[Lumvo] Recording started", kDeadlineMs, before), 0);
    EXPECT_TRUE(waitForMenuLine(*lumvo, "Lumvo \u2014 Recording...", kDeadlineMs));
    xdotool({"keyup", "space", "alt"});
}

TEST_F(EndToEnd, ModelServerUnreachableOnFirstRunShowsTheAlertAndNeverArms) {
    QTemporaryDir data, config;
    QProcessEnvironment env = environment(data.path(), config.path());
    env.insert("HF_ENDPOINT", "http://127.0.0.1:9");  // nothing listens there
    LumvoProcess lumvo(env);
    int failed = lumvo.waitForLine("[Lumvo] Setup failed: ", 60000);
    ASSERT_GE(failed, 0);
    EXPECT_TRUE(lumvo.lines[failed].text.contains("127.0.0.1")) << lumvo.lines[failed].text.toStdString();
    EXPECT_GE(lumvo.find("[Lumvo] Model load error: "), 0);
    EXPECT_TRUE(waitForMenuLine(lumvo, "Lumvo \u2014 Error: Model failed", kDeadlineMs));

    ToolResult alert =
        runTool("xdotool", {"search", "--sync", "--name", "Model Loading Failed"}, kDeadlineMs);
    ASSERT_EQ(alert.exitCode, 0) << "no alert window";
    QString window = QString(alert.out).split('\n').first();
    ASSERT_TRUE(waitUntil([&] { return xdotool({"windowfocus", "--sync", window}); }, kDeadlineMs));
    xdotool({"key", "--window", window, "Return"});
    EXPECT_TRUE(waitUntil(
        [&] {
            return runTool("xdotool", {"search", "--name", "Model Loading Failed"}).exitCode != 0;
        },
        kDeadlineMs))
        << "the alert did not close with its button";

    int before = static_cast<int>(lumvo.lines.size());
    xdotool({"keydown", "alt+space"});
    spin(800);
    xdotool({"keyup", "space", "alt"});
    spin(300);
    EXPECT_EQ(lumvo.count("[Lumvo] Recording started", before), 0);
    EXPECT_EQ(lumvo.find("[Lumvo] Ready!"), -1);
    EXPECT_EQ(firstMenuLine(lumvo), "Lumvo \u2014 Error: Model failed");
}

TEST_F(EndToEnd, QuickReleaseAndPressDuringTranscriptionChangeNothing) {
    QTemporaryDir config;
    auto lumvo = startReady(environment(sharedData(), config.path()));
    Peer field({"field"});
    ASSERT_FALSE(startFocusedField(field).isEmpty());

    // Released within half a second: only the status changes, back to ready. Press and
    // release go in one command, so that a busy machine cannot stretch the hold.
    int before = static_cast<int>(lumvo->lines.size());
    xdotool({"keydown", "alt+space", "sleep", "0.15", "keyup", "space", "alt"});
    ASSERT_GE(lumvo->waitForLine("[Lumvo] Recording started", kDeadlineMs, before), 0);
    ASSERT_GE(lumvo->waitForLine("[Lumvo] Too short, discarding", kDeadlineMs, before), 0);
    EXPECT_TRUE(waitForMenuLine(*lumvo, "Lumvo \u2014 Ready", kDeadlineMs));
    spin(500);
    EXPECT_EQ(lumvo->count("[Lumvo] Decoding ", before), 0);
    EXPECT_TRUE(field.fieldText().isEmpty());

    // A press while the recording is being transcribed starts nothing.
    int released = dictate(*lumvo, shared->filePath("sentence.wav"));
    ASSERT_GE(released, 0) << "the recording did not start";
    ASSERT_TRUE(waitForMenuLine(*lumvo, "Lumvo \u2014 Transcribing...", kDeadlineMs));
    xdotool({"keydown", "alt+space"});
    spin(200);
    xdotool({"keyup", "space", "alt"});
    ASSERT_TRUE(waitUntil([&] { return !field.fieldText().isEmpty(); }, 60000));
    spin(500);
    EXPECT_EQ(lumvo->count("[Lumvo] Recording started", released), 0);
    EXPECT_EQ(lumvo->count("[Lumvo] Transcribed: ", released), 1);
    EXPECT_TRUE(transcriptOf(field.fieldText(), kSentence));
}

TEST_F(EndToEnd, FiftyDictationsInARowLoseNothingAndDoNotGrow) {
    QTemporaryDir config;
    std::unique_ptr<LumvoProcess> lumvo;
    std::unique_ptr<Peer> owner, field;
    ASSERT_NO_FATAL_FAILURE(startBesideAField(config, lumvo, owner, field));

    const int rounds = qEnvironmentVariableIntValue("LUMVO_E2E_ROUNDS") > 0
                           ? qEnvironmentVariableIntValue("LUMVO_E2E_ROUNDS") : 50;
    long firstKb = 0, tenthKb = 0, lastKb = 0;
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE("dictation " + std::to_string(i + 1));
        const QString before = field->fieldText();
        int released = dictate(*lumvo, shared->filePath("sentence.wav"));
        ASSERT_GE(released, 0) << "the recording did not start";
        int line = lumvo->waitForLine("[Lumvo] Transcribed: ", 60000, released);
        ASSERT_GE(line, 0);
        ASSERT_TRUE(lumvo->isRunning());
        // The field grows by exactly the transcript that was logged, after one space from the
        // previous dictation.
        QString logged = loggedText(*lumvo, line);
        const QString expected = before + (i > 0 ? " " : "") + logged;
        ASSERT_TRUE(waitUntil([&] { return field->fieldText() == expected; }, kDeadlineMs))
            << field->fieldText().toStdString();
        EXPECT_TRUE(transcriptOf(logged, kSentence));
        ASSERT_TRUE(clipboardBecomes("the user's clipboard"))
            << readSelection()["UTF8_STRING"].toStdString();
        (i == 0 ? firstKb : lastKb) = lumvo->residentKb();
        if (i == std::min(9, rounds - 1)) tenthKb = lumvo->residentKb();
        std::fprintf(stderr, "dictation %d: resident %ld KiB\n", i + 1, lumvo->residentKb());
    }
    // No modifier is left held: a plain key still types itself.
    xdotool({"type", "z"});
    EXPECT_TRUE(waitUntil([&] { return field->fieldText().endsWith("z"); }, kDeadlineMs));
    std::fprintf(stderr, "resident memory after the first dictation %ld KiB, after %d: %ld KiB\n",
                 firstKb, rounds, lastKb);
    RecordProperty("rss_first_kb", static_cast<int>(firstKb));
    RecordProperty("rss_last_kb", static_cast<int>(lastKb));
    // Measured: two steps as the worker threads' heaps settle (about 7 MiB by the 5th
    // dictation, about 2.4 MiB once more later), flat otherwise. A leak shows as steady growth.
    EXPECT_LT(lastKb - firstKb, 16 * 1024) << "resident memory grew by more than 16 MiB";
    EXPECT_LT(lastKb - tenthKb, 6 * 1024) << "resident memory kept growing after the 10th dictation";
}

}  // namespace

int main(int argc, char** argv) { return runDesktopTests(argc, argv); }
