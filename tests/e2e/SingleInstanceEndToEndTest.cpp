// One Lumvo at a time, end to end: build/lumvo started twice in the headless desktop. The
// second start exits 0 saying Lumvo already runs, the first shows its status as a desktop
// notification (to a notification service this test serves on the session bus) and keeps
// taking dictation. The first run's download also ends in a "ready" notification.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "DesktopTestSupport.h"
#include "FakeNotificationServer.h"
#include "LumvoProcess.h"
#include "TrayHostClient.h"

namespace {

constexpr int kDeadlineMs = 20000;  // ends a hung wait only

class SingleInstanceEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const QString tiny = qEnvironmentVariable("LUMVO_TINY_EN_DIR");
        ASSERT_FALSE(tiny.isEmpty())
            << "LUMVO_TINY_EN_DIR is not set: run scripts/prepare-test-models (scripts/test does)";
        // The hub's layout: <owner>/<repository>/<file>, the tiny model under the default name.
        const QString repo = dir.filePath("hub/openai/whisper-large-v3");
        QDir().mkpath(repo);
        for (const char* file : {"config.json", "tokenizer.json", "model.safetensors",
                                 "generation_config.json", "preprocessor_config.json"}) {
            const QString from = tiny + "/" + file;
            if (QFile::exists(from)) QFile::link(from, repo + "/" + file);
        }
        ASSERT_TRUE(QFile::exists(repo + "/model.safetensors"));
        ASSERT_EQ(runTool("espeak-ng", {"-w", dir.filePath("sentence.wav"), kSentence}).exitCode,
                  0);
        hub = std::make_unique<HubServer>(dir.filePath("hub"));
        ASSERT_FALSE(hub->endpoint().isEmpty()) << "the loopback hub did not start";
    }

    // Both starts share the data (models) and config (settings) directories, as a user's do.
    QProcessEnvironment environment() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HF_ENDPOINT", hub->endpoint());
        env.remove("HF_HUB_OFFLINE");
        env.remove("HF_TOKEN");
        env.insert("XDG_DATA_HOME", dir.filePath("data"));
        env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        return env;
    }

    static QString firstMenuLine(const LumvoProcess& lumvo) {
        const QString service = trayhost::itemServiceOf(lumvo.pid());
        if (service.isEmpty()) return {};
        const QList<MenuEntry> entries = trayhost::menuLayout(service);
        return entries.isEmpty() ? QString() : entries.first().label();
    }

    static inline const QString kSentence = "Please send the report to the team before Friday.";
    QTemporaryDir dir;
    std::unique_ptr<HubServer> hub;
};

TEST_F(SingleInstanceEndToEnd, ASecondStartShowsTheFirstOnesStatusAndLeaves) {
    FakeNotificationServer notifications;
    ASSERT_TRUE(notifications.registered()) << "org.freedesktop.Notifications is taken";

    LumvoProcess first(environment());
    ASSERT_GE(first.waitForLine("[Lumvo] Ready! Hold Alt+Space to dictate.", 180000), 0)
        << "the program did not become ready";
    // It fetched the model: one notification says it is ready.
    ASSERT_TRUE(notifications.waitForCalls(1, kDeadlineMs));
    EXPECT_EQ(notifications.calls[0].summary, "Lumvo is ready");
    EXPECT_EQ(notifications.calls[0].appName, "Lumvo");
    ASSERT_TRUE(
        waitUntil([&] { return firstMenuLine(first) == "Lumvo \u2014 Ready"; }, kDeadlineMs));

    LumvoProcess second(environment());
    EXPECT_EQ(second.waitForExit(kDeadlineMs), 0);
    ASSERT_FALSE(second.lines.empty());
    EXPECT_EQ(second.lines.back().text,
              "[Lumvo] Lumvo already runs: it shows its status as a notification.");
    EXPECT_EQ(second.find("[Lumvo] Loading model"), -1) << "the second start loaded a model";

    // The first shows its menu's status line.
    ASSERT_TRUE(notifications.waitForCalls(2, kDeadlineMs));
    EXPECT_EQ(notifications.calls[1].summary, "Lumvo \u2014 Ready");
    EXPECT_GE(first.find("[Lumvo] Notification: Lumvo \u2014 Ready"), 0);

    // And keeps working: a dictation lands in the focused field.
    ASSERT_TRUE(first.isRunning());
    Peer field({"field"});
    ASSERT_FALSE(startFocusedField(field).isEmpty());
    const int before = static_cast<int>(first.lines.size());
    xdotool({"keydown", "alt+space"});
    ASSERT_GE(first.waitForLine("[Lumvo] Recording started", kDeadlineMs, before), 0);
    runTool("paplay", {dir.filePath("sentence.wav")}, 30000);
    spin(300);  // a user lets go a moment after the last word
    xdotool({"keyup", "space", "alt"});
    ASSERT_TRUE(waitUntil([&] { return !field.fieldText().isEmpty(); }, 60000))
        << "no text arrived in the field";
    EXPECT_TRUE(field.fieldText().contains("report", Qt::CaseInsensitive))
        << field.fieldText().toStdString();
    // Nothing more was notified for the dictation.
    EXPECT_EQ(notifications.calls.size(), 2u);
}

}  // namespace
