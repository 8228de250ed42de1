// Dictation end to end: build/lumvo started as a user would, under the headless desktop, with
// the model fetched from a loopback hub that serves the real tiny English model under the
// name of the default model. Spoken sentences are played into the virtual microphone, the
// hotkey is pressed through XTEST, and the text arrives in a second process's field.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "DesktopTestSupport.h"
#include "LumvoProcess.h"
#include "PrivatePulseServer.h"
#include "TrayHostClient.h"

namespace {

const QString kSentence = "Please send the report to the team before Friday.";

// Waits for an event end here only so that a hung program fails the test instead of
// stalling it; a busy machine takes longer but still gets there.
constexpr int kDeadlineMs = 20000;

// Lower case, punctuation and symbols dropped, runs of spaces folded: the comparison
// Whisper's English evaluations make before counting words.
QString normalised(const QString& text) {
    QString out;
    for (QChar c : text.toLower()) out += (c.isLetterOrNumber() || c == '\'') ? c : QChar(' ');
    return out.simplified();
}

// Word-level edit distance between two normalised texts.
int wordErrors(const QString& got, const QString& want) {
    QStringList a = normalised(got).split(' ', Qt::SkipEmptyParts);
    QStringList b = normalised(want).split(' ', Qt::SkipEmptyParts);
    std::vector<int> row(b.size() + 1);
    for (int j = 0; j <= b.size(); ++j) row[j] = j;
    for (int i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = i;
        for (int j = 1; j <= b.size(); ++j) {
            int up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// Synthetic speech through the tiny model: at most one word of the sentence may differ.
::testing::AssertionResult transcriptOf(const QString& got, const QString& sentence) {
    int errors = wordErrors(got, sentence);
    if (errors <= 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << errors << " word errors: \"" << got.toStdString()
                                         << "\" for \"" << sentence.toStdString() << "\"";
}

QString artifactsDir() {
    QString dir = qEnvironmentVariable("LUMVO_BUILD_DIR") + "/test-artifacts";
    QDir().mkpath(dir);
    return dir;
}

class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        QString tiny = qEnvironmentVariable("LUMVO_TINY_EN_DIR");
        ASSERT_FALSE(tiny.isEmpty())
            << "LUMVO_TINY_EN_DIR is not set: run scripts/prepare-test-models (scripts/test does)";
        shared = new QTemporaryDir;
        // The hub's layout: <owner>/<repository>/<file>, the tiny model under the default name.
        QString repo = shared->filePath("hub/openai/whisper-large-v3");
        QDir().mkpath(repo);
        for (const char* file : {"config.json", "tokenizer.json", "model.safetensors",
                                 "generation_config.json", "preprocessor_config.json"}) {
            QString from = tiny + "/" + file;
            if (QFile::exists(from)) QFile::link(from, repo + "/" + file);
        }
        ASSERT_TRUE(QFile::exists(repo + "/model.safetensors")) << "no model in " << tiny.toStdString();
        ToolResult speech = runTool("espeak-ng", {"-w", shared->filePath("sentence.wav"), kSentence});
        ASSERT_EQ(speech.exitCode, 0) << "espeak-ng failed";
        runTool("xsetroot", {"-solid", "grey50"});
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    void SetUp() override {
        hub = std::make_unique<HubServer>(shared->filePath("hub"));
        ASSERT_FALSE(hub->endpoint().isEmpty()) << "the loopback hub did not start";
    }

    // The program's environment: its own data (models) and config (settings) directories.
    QProcessEnvironment environment(const QString& dataDir, const QString& configDir) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HF_ENDPOINT", hub->endpoint());
        env.remove("HF_HUB_OFFLINE");
        env.remove("HF_TOKEN");
        env.insert("XDG_DATA_HOME", dataDir);
        env.insert("XDG_CONFIG_HOME", configDir);
        return env;
    }
    // Data shared by the tests after the first run, so the model is fetched once per suite.
    QString sharedData() { return shared->filePath("data"); }

    std::unique_ptr<LumvoProcess> startReady(const QProcessEnvironment& env) {
        auto lumvo = std::make_unique<LumvoProcess>(env);
        EXPECT_GE(lumvo->waitForLine("[Lumvo] Ready! Hold Alt+Space to dictate.", 180000), 0)
            << "the program did not become ready";
        return lumvo;
    }

    static QString firstMenuLine(const LumvoProcess& lumvo) {
        QString service = trayhost::itemServiceOf(lumvo.pid());
        if (service.isEmpty()) return {};
        QList<MenuEntry> entries = trayhost::menuLayout(service);
        return entries.isEmpty() ? QString() : entries.first().label();
    }
    static bool waitForMenuLine(const LumvoProcess& lumvo, const QString& line, int timeoutMs) {
        return waitUntil([&] { return firstMenuLine(lumvo) == line; }, timeoutMs);
    }

    // Holds Alt+Space while `clip` plays into the microphone; returns the index of the
    // program's first line after the release, or -1 when the recording did not start.
    int dictate(LumvoProcess& lumvo, const QString& clip) {
        int before = static_cast<int>(lumvo.lines.size());
        xdotool({"keydown", "alt+space"});
        if (lumvo.waitForLine("[Lumvo] Recording started", kDeadlineMs, before) < 0) {
            xdotool({"keyup", "space", "alt"});
            return -1;
        }
        runTool("paplay", {clip}, 30000);
        spin(300);  // a user lets go a moment after the last word
        int released = static_cast<int>(lumvo.lines.size());
        xdotool({"keyup", "space", "alt"});
        return released;
    }

    // The user's clipboard is back once the injector has restored it.
    static bool clipboardBecomes(const QByteArray& text) {
        return waitUntil([&] { return readSelection()["UTF8_STRING"] == text; }, kDeadlineMs);
    }

    static QTemporaryDir* shared;
    std::unique_ptr<HubServer> hub;
};

QTemporaryDir* EndToEnd::shared = nullptr;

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
    auto lumvo = startReady(environment(sharedData(), config.path()));
    Peer owner({"own-text", "the user's clipboard"});
    ASSERT_FALSE(owner.waitForLine("owned").isEmpty());
    Peer field({"field"});
    ASSERT_FALSE(startFocusedField(field).isEmpty());

    const int rounds = qEnvironmentVariableIntValue("LUMVO_E2E_ROUNDS") > 0
                           ? qEnvironmentVariableIntValue("LUMVO_E2E_ROUNDS") : 50;
    long firstKb = 0, tenthKb = 0, lastKb = 0;
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE("dictation " + std::to_string(i + 1));
        const QString before = field.fieldText();
        int released = dictate(*lumvo, shared->filePath("sentence.wav"));
        ASSERT_GE(released, 0) << "the recording did not start";
        int line = lumvo->waitForLine("[Lumvo] Transcribed: ", 60000, released);
        ASSERT_GE(line, 0);
        ASSERT_TRUE(lumvo->isRunning());
        // The field grows by exactly the transcript that was logged.
        QString logged = QString::fromUtf8(lumvo->lines[line].text.mid(21).chopped(1).mid(1));
        ASSERT_TRUE(waitUntil([&] { return field.fieldText() == before + logged; }, kDeadlineMs))
            << field.fieldText().toStdString();
        EXPECT_TRUE(transcriptOf(logged, kSentence));
        ASSERT_TRUE(clipboardBecomes("the user's clipboard"))
            << readSelection()["UTF8_STRING"].toStdString();
        // Separate the next paste from this one.
        xdotool({"type", " "});
        (i == 0 ? firstKb : lastKb) = lumvo->residentKb();
        if (i == std::min(9, rounds - 1)) tenthKb = lumvo->residentKb();
        std::fprintf(stderr, "dictation %d: resident %ld KiB\n", i + 1, lumvo->residentKb());
    }
    // No modifier is left held: a plain key still types itself.
    xdotool({"type", "z"});
    EXPECT_TRUE(waitUntil([&] { return field.fieldText().endsWith("z"); }, kDeadlineMs));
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
