// Settings end to end: the window opens from the menu, a settings file chooses the shortcut,
// the mode, the language, the microphone and custom words, Escape cancels, and a file of
// garbage falls back to the defaults.
#include "EndToEndFixture.h"

namespace {

using namespace e2e;

// Writes the program's settings file under `configDir` (INI, as QSettings reads it).
void writeSettings(const QString& configDir, const QByteArray& body) {
    QDir().mkpath(configDir + "/Lumvo");
    QFile file(configDir + "/Lumvo/Lumvo.conf");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[General]\n" + body);
}

TEST_F(EndToEnd, SettingsOpenFromTheMenu) {
    QTemporaryDir config;
    auto lumvo = startReady(environment(sharedData(), config.path()));
    const QString service = trayhost::itemServiceOf(lumvo->pid());
    ASSERT_TRUE(trayhost::clickEntry(service, QString::fromUtf8("Settings\u2026")));
    ToolResult found =
        runTool("xdotool", {"search", "--sync", "--name", "Lumvo Settings"}, kDeadlineMs);
    ASSERT_EQ(found.exitCode, 0) << "no Settings window";
    const QString window = QString(found.out).split('\n').first();
    // Mapped and painted: its own screenshot shows more than one colour.
    const QString shot = artifactsDir() + "/e2e-settings.png";
    QImage image;
    ASSERT_TRUE(waitUntil(
        [&] {
            if (runTool("import", {"-window", window, shot}).exitCode != 0) return false;
            image.load(shot);
            if (image.isNull()) return false;
            const QRgb first = image.pixel(image.width() / 2, image.height() / 2);
            for (int y = 0; y < image.height(); y += 7)
                if (image.pixel(image.width() / 2, y) != first) return true;
            return false;
        },
        kDeadlineMs))
        << "see " << shot.toStdString();
    EXPECT_GE(image.width(), 300);
    EXPECT_GE(image.height(), 200);
}

// Toggle mode on Ctrl+Alt+D with English fixed: the old shortcut no longer records, a press
// starts and the next stops, the language is not detected, and Escape cancels.
TEST_F(EndToEnd, AStoredShortcutModeAndLanguageAreUsed) {
    QTemporaryDir config;
    writeSettings(config.path(), "shortcut=Ctrl+Alt+D\nmode=toggle\nlanguage=en\n");
    auto lumvo = std::make_unique<LumvoProcess>(environment(sharedData(), config.path()));
    ASSERT_GE(lumvo->waitForLine(
                  "[Lumvo] Ready! Press Ctrl+Alt+D to start dictating and again to stop.", 180000),
              0);
    Peer field({"field"});
    ASSERT_FALSE(startFocusedField(field).isEmpty());

    int before = static_cast<int>(lumvo->lines.size());
    xdotool({"keydown", "alt+space", "sleep", "0.6", "keyup", "space", "alt"});
    spin(500);
    EXPECT_EQ(lumvo->count("[Lumvo] Recording started", before), 0);

    xdotool({"key", "ctrl+alt+d"});
    ASSERT_GE(lumvo->waitForLine("[Lumvo] Recording started", kDeadlineMs, before), 0);
    runTool("paplay", {shared->filePath("sentence.wav")}, 30000);
    const int stopped = static_cast<int>(lumvo->lines.size());
    xdotool({"key", "ctrl+alt+d"});
    const int decoding = lumvo->waitForLine("[Lumvo] Decoding ", 60000, stopped);
    ASSERT_GE(decoding, 0);
    EXPECT_TRUE(lumvo->lines[decoding].text.endsWith("task transcribe, language en"))
        << lumvo->lines[decoding].text.toStdString();
    // The field holds the space that Alt+Space typed once it was no longer taken.
    ASSERT_TRUE(waitUntil([&] { return !field.fieldText().trimmed().isEmpty(); }, 60000));
    ASSERT_GE(lumvo->waitForLine("[Lumvo] Transcribed: ", kDeadlineMs, stopped), 0);
    EXPECT_TRUE(transcriptOf(field.fieldText(), kSentence));

    // Escape while recording: nothing transcribed or pasted.
    const QString text = field.fieldText();
    before = static_cast<int>(lumvo->lines.size());
    xdotool({"key", "ctrl+alt+d"});
    ASSERT_GE(lumvo->waitForLine("[Lumvo] Recording started", kDeadlineMs, before), 0);
    runTool("paplay", {shared->filePath("sentence.wav")}, 30000);
    xdotool({"key", "Escape"});
    ASSERT_GE(lumvo->waitForLine("[Lumvo] Dictation cancelled", kDeadlineMs, before), 0);
    spin(500);
    EXPECT_EQ(lumvo->count("[Lumvo] Decoding ", before), 0);
    EXPECT_EQ(field.fieldText(), text);
    // Escape belongs to the applications again.
    xdotool({"type", "z"});
    EXPECT_TRUE(waitUntil([&] { return field.fieldText() == text + "z"; }, kDeadlineMs));
}

// The chosen microphone is the one recorded from, and custom words set the spelling of a name
// the model writes otherwise ("Jackson" for "Jaxon").
TEST_F(EndToEnd, TheChosenMicrophoneAndCustomWordsAreUsed) {
    // A second microphone: what plays into vsink2 reaches vmic2 only.
    const ToolResult sink =
        runTool("pactl", {"load-module", "module-null-sink", "sink_name=vsink2"});
    ASSERT_EQ(sink.exitCode, 0);
    const ToolResult mic = runTool("pactl", {"load-module", "module-remap-source",
                                             "source_name=vmic2", "master=vsink2.monitor"});
    ASSERT_EQ(mic.exitCode, 0);
    struct Unload {
        QString sink, mic;
        ~Unload() {
            runTool("pactl", {"unload-module", mic});
            runTool("pactl", {"unload-module", sink});
        }
    } unload{QString(sink.out).trimmed(), QString(mic.out).trimmed()};
    const QString clip = shared->filePath("jaxon.wav");
    ASSERT_EQ(runTool("espeak-ng", {"-w", clip, "Please call Jaxon tomorrow."}).exitCode, 0);

    QTemporaryDir config;
    writeSettings(config.path(), "microphone=vmic2\ncustomWords=Jaxon\n");
    std::unique_ptr<LumvoProcess> lumvo;
    std::unique_ptr<Peer> owner, field;
    ASSERT_NO_FATAL_FAILURE(startBesideAField(config, lumvo, owner, field));

    const int before = static_cast<int>(lumvo->lines.size());
    xdotool({"keydown", "alt+space"});
    ASSERT_GE(lumvo->waitForLine("[Lumvo] Recording started", kDeadlineMs, before), 0);
    runTool("paplay", {"--device=vsink2", clip}, 30000);
    spin(300);
    xdotool({"keyup", "space", "alt"});
    EXPECT_GE(lumvo->find("[Lumvo] Microphone: vmic2", before), 0);
    const int line = lumvo->waitForLine("[Lumvo] Transcribed: ", 60000, before);
    ASSERT_GE(line, 0);
    EXPECT_TRUE(loggedText(*lumvo, line).contains("Jaxon"))
        << lumvo->lines[line].text.toStdString();
    ASSERT_TRUE(waitUntil([&] { return field->fieldText().contains("Jaxon"); }, kDeadlineMs))
        << field->fieldText().toStdString();
}

TEST_F(EndToEnd, ASettingsFileOfGarbageFallsBackToTheDefaults) {
    QTemporaryDir config;
    writeSettings(config.path(),
                  "shortcut=Ctrl+Banana\nmode=sometimes\nmodel=huge-v9\nlanguage=klingon\n"
                  "cueSounds=maybe\nspaceBetweenDictations=12\n");
    auto lumvo = startReady(environment(sharedData(), config.path()));
    for (const char* key :
         {"shortcut", "mode", "model", "language", "cueSounds", "spaceBetweenDictations"})
        EXPECT_GE(lumvo->find(QByteArray("[Lumvo] Settings: ") + key + " "), 0) << key;
    EXPECT_GE(lumvo->find("[Lumvo] Loading model: openai_whisper-large-v3"), 0);
    EXPECT_TRUE(lumvo->isRunning());
}

}  // namespace
