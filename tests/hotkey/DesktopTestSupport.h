// Shared by the desktop tests of the hotkey and the injector: a second process with a
// focused field or a clipboard owner, command-line X tools run while the event loop keeps
// serving, and waits that keep the event loop turning.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <string>

inline void spin(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

struct ToolResult {
    int exitCode = -1;
    QByteArray out;
};

// Runs a program to its end while this process keeps serving X requests (it may own the
// selection that the program reads).
inline ToolResult runTool(const QString& program, const QStringList& args, int timeoutMs = 10000) {
    QProcess process;
    process.start(program, args);
    ToolResult result;
    if (!process.waitForStarted(5000)) return result;
    if (!waitUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    return result;
}

inline bool xdotool(const QStringList& args) { return runTool("xdotool", args).exitCode == 0; }

// Every data target of a selection with its bytes, as another client reads them;
// empty when the selection has no owner.
inline std::map<std::string, QByteArray> readSelection(const QString& selection = "clipboard") {
    std::map<std::string, QByteArray> out;
    ToolResult targets = runTool("xclip", {"-o", "-selection", selection, "-t", "TARGETS"});
    if (targets.exitCode != 0) return out;
    for (const QByteArray& name : targets.out.split('\n')) {
        if (name.isEmpty() || name == "TARGETS" || name == "MULTIPLE" || name == "TIMESTAMP" ||
            name == "SAVE_TARGETS")
            continue;
        ToolResult data = runTool("xclip", {"-o", "-selection", selection, "-t", QString(name)});
        if (data.exitCode == 0) out[name.toStdString()] = data.out;
    }
    return out;
}

// The second test process (lumvo-desktop-peer), read line by line.
class Peer {
public:
    explicit Peer(const QStringList& args) {
        // Built next to the test programs.
        QString dir = qEnvironmentVariable("LUMVO_TEST_PROGRAMS_DIR",
                                           QCoreApplication::applicationDirPath());
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            while (process.canReadLine()) lines.push_back(process.readLine().trimmed());
        });
        process.start(dir + "/lumvo-desktop-peer", args);
    }
    ~Peer() {
        process.kill();
        process.waitForFinished(3000);
    }
    // The first line that starts with `prefix`, waiting for it.
    QByteArray waitForLine(const QByteArray& prefix, int timeoutMs = 10000) {
        QByteArray found;
        waitUntil(
            [&] {
                for (const QByteArray& line : lines)
                    if (line.startsWith(prefix)) return found = line, true;
                return false;
            },
            timeoutMs);
        return found;
    }
    // The text the field holds now (from its last "text" line).
    QString fieldText() const {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->startsWith("text ")) return QString::fromUtf8(QByteArray::fromHex(it->mid(5)));
        return {};
    }
    int countLines(const QByteArray& prefix) const {
        int n = 0;
        for (const QByteArray& line : lines) n += line.startsWith(prefix);
        return n;
    }
    qint64 pid() const { return process.processId(); }

    QProcess process;
    std::vector<QByteArray> lines;
};

// Starts the field peer and gives it the keyboard focus; returns its window id.
inline QString startFocusedField(Peer& peer) {
    QByteArray ready = peer.waitForLine("ready ");
    if (ready.isEmpty()) return {};
    QString window = QString(ready.mid(6));
    xdotool({"windowfocus", "--sync", window});
    spin(100);
    return window;
}

// Desktop tests need the X server of scripts/desktop-session.
inline int runDesktopTests(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr,
                     "These tests need an X display: run them under scripts/desktop-session.\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
