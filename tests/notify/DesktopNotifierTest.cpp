// The notifier against a notification service on the real session bus (served by this test
// process), without one, and without a bus.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "DesktopNotifier.h"
#include "FakeNotificationServer.h"
#include "Log.h"

namespace {

// Records every log line so tests can assert on what the notifier logs. The observer appends to
// logs while logLines and waitForLog read it, so all access goes through the mutex.
class DesktopNotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        setLogObserver([this](const std::string& line) {
            std::lock_guard lock(mutex);
            logs.push_back(line);
        });
    }
    // The observer lambda captures this, so it must be cleared before the fixture is destroyed;
    // otherwise a later log call would write into a dead fixture.
    void TearDown() override { setLogObserver({}); }

    // Polls for any recorded line starting with prefix, turning the event loop between checks so
    // that queued bus replies can be delivered and logged. Returns false once timeoutMs has passed
    // without a match.
    bool waitForLog(const std::string& prefix, int timeoutMs = 10000) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            {
                std::lock_guard lock(mutex);
                for (const std::string& line : logs)
                    if (line.rfind(prefix, 0) == 0) return true;
            }
            // The timeout is checked only after a scan, so a line that is already present is found
            // even with a zero timeout.
            if (timer.elapsed() > timeoutMs) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }
    // Returns a copy taken under the lock, so callers can iterate over it while new lines keep
    // arriving.
    std::vector<std::string> logLines() {
        std::lock_guard lock(mutex);
        return logs;
    }

    std::mutex mutex;
    std::vector<std::string> logs;
};

TEST_F(DesktopNotifierTest, SendsNotifyToTheServiceWithAnEscapedBody) {
    FakeNotificationServer server;
    // The fake server must own the notification name before anything is sent, or the notifier's
    // calls have no receiver.
    ASSERT_TRUE(server.registered()) << "no session bus, or the name is taken";
    DesktopNotifier notifier;
    notifier.notify("Lumvo could not load its speech model", "bad <a href=\"x\">entry</a> & more");
    notifier.notify("Lumvo is ready", "");
    // The calls arrive through the event loop, so the test waits until both have been recorded
    // before reading calls.
    ASSERT_TRUE(server.waitForCalls(2));

    const FakeNotificationServer::Call& c = server.calls[0];
    EXPECT_EQ(c.appName, "Lumvo");
    EXPECT_EQ(c.replacesId, 0u);
    EXPECT_EQ(c.appIcon, "audio-input-microphone");
    EXPECT_EQ(c.summary, "Lumvo could not load its speech model");
    // Error texts are shown as written, never as markup.
    EXPECT_EQ(c.body, "bad &lt;a href=\"x\"&gt;entry&lt;/a&gt; &amp; more");
    EXPECT_TRUE(c.actions.isEmpty());
    EXPECT_EQ(c.hints.value("urgency").toInt(), 1);
    EXPECT_EQ(c.expireTimeout, -1);
    EXPECT_EQ(server.calls[1].summary, "Lumvo is ready");
    EXPECT_EQ(server.calls[1].body, "");

    // Each one also in the log, as sent; no failure.
    const std::vector<std::string> lines = logLines();
    // The log keeps the body exactly as passed, unescaped. With an empty body the line ends after
    // the summary, with no trailing colon.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[Lumvo] Notification: Lumvo could not load its speech model: bad <a "
                        "href=\"x\">entry</a> & more"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[Lumvo] Notification: Lumvo is ready"),
              lines.end());
    // Lets any pending error reply be handled and logged before the test checks that no failure
    // line appeared.
    QCoreApplication::processEvents();
    for (const std::string& line : logLines())
        EXPECT_EQ(line.rfind("[Lumvo] Notification not shown", 0), std::string::npos) << line;
}

// No fake server exists here, so the call goes to the notification name with no owner of the
// test's own. The failure line can only appear after a reply has been processed, hence waitForLog.
TEST_F(DesktopNotifierTest, WithoutAServiceTheFailureIsLogged) {
    DesktopNotifier notifier;
    notifier.notify("No microphone", "Connect one.");
    EXPECT_TRUE(waitForLog("[Lumvo] Notification: No microphone: Connect one."));
    // The bus answers that nobody owns the name.
    EXPECT_TRUE(waitForLog("[Lumvo] Notification not shown: "));
}

TEST_F(DesktopNotifierTest, WithoutABusOnlyTheLogSpeaks) {
    // A named connection that was never opened is not connected. The exact two lines are compared
    // with no waiting, so both must be logged within notify() itself.
    DesktopNotifier notifier(QDBusConnection(QStringLiteral("no-such-connection")));
    notifier.notify("Lumvo is ready", "Hold Alt+Space to dictate.");
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "[Lumvo] Notification: Lumvo is ready: Hold Alt+Space to dictate.",
                              "[Lumvo] Notification not shown: no session bus"}));
}

}  // namespace

// Stops before any test runs when there is no session bus address. The QCoreApplication must exist
// before the tests run, because they turn its event loop.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        std::fprintf(stderr,
                     "notify_tests need a session bus: run them under "
                     "scripts/desktop-session.\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
