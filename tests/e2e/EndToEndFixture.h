// The fixture of the end-to-end tests: build/lumvo started as a user would, under the
// headless desktop, with the model fetched from a loopback hub that serves the real tiny
// English model under the name of the default model; spoken sentences played into the virtual
// microphone and the hotkey pressed through XTEST.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "DesktopTestSupport.h"
#include "LumvoProcess.h"
#include "TrayHostClient.h"

namespace e2e {

inline const QString kSentence = "Please send the report to the team before Friday.";

// Waits for an event end here only so that a hung program fails the test instead of
// stalling it; a busy machine takes longer but still gets there.
inline constexpr int kDeadlineMs = 20000;

// Lower case, punctuation and symbols dropped, runs of spaces folded: the comparison
// Whisper's English evaluations make before counting words.
inline QString normalised(const QString& text) {
    QString out;
    for (QChar c : text.toLower()) out += (c.isLetterOrNumber() || c == '\'') ? c : QChar(' ');
    return out.simplified();
}

// Word-level edit distance between two normalised texts.
inline int wordErrors(const QString& got, const QString& want) {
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
inline ::testing::AssertionResult transcriptOf(const QString& got, const QString& sentence) {
    int errors = wordErrors(got, sentence);
    if (errors <= 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << errors << " word errors: \"" << got.toStdString()
                                         << "\" for \"" << sentence.toStdString() << "\"";
}

inline QString artifactsDir() {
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
        ASSERT_TRUE(QFile::exists(repo + "/model.safetensors"))
            << "no model in " << tiny.toStdString();
        ToolResult speech =
            runTool("espeak-ng", {"-w", shared->filePath("sentence.wav"), kSentence});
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
    // The program ready in its own config directory, a peer owning the clipboard with "the
    // user's clipboard", and a focused text field of another peer.
    void startBesideAField(QTemporaryDir& config, std::unique_ptr<LumvoProcess>& lumvo,
                           std::unique_ptr<Peer>& owner, std::unique_ptr<Peer>& field) {
        lumvo = startReady(environment(sharedData(), config.path()));
        owner = std::make_unique<Peer>(QStringList{"own-text", "the user's clipboard"});
        ASSERT_FALSE(owner->waitForLine("owned").isEmpty());
        field = std::make_unique<Peer>(QStringList{"field"});
        ASSERT_FALSE(startFocusedField(*field).isEmpty());
    }

    // The text a dictation's "[Lumvo] Transcribed: "..."" line logged.
    static QString loggedText(const LumvoProcess& lumvo, int line) {
        return QString::fromUtf8(lumvo.lines[line].text.mid(21).chopped(1).mid(1));
    }

    static bool clipboardBecomes(const QByteArray& text) {
        return waitUntil([&] { return readSelection()["UTF8_STRING"] == text; }, kDeadlineMs);
    }

    static inline QTemporaryDir* shared = nullptr;
    std::unique_ptr<HubServer> hub;
};

}  // namespace e2e
