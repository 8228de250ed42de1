/*
 * Starts the program under test from LUMVO_BUILD_DIR with the given environment and keeps each
 * stdout line with its arrival time, echoing it to stderr. Lines are added only when Qt delivers
 * readyReadStandardOutput, so find and count see only what has arrived so far. waitForLine polls
 * until a matching line appears, the time runs out or the process ends. HubServer starts the
 * loopback hub script and learns its port from the PORTS line it prints.
 */
#include "LumvoProcess.h"

#include <QCoreApplication>
#include <QFile>

#include "DesktopTestSupport.h"

LumvoProcess::LumvoProcess(const QProcessEnvironment& env) {
    process.setProcessEnvironment(env);
    // Only stdout is captured; the program's stderr passes straight through to the test's stderr.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
        while (process.canReadLine()) {
            QByteArray line = process.readLine().trimmed();
            lines.push_back({clock.elapsed(), line});
            std::fprintf(stderr, "  lumvo %6lld ms | %s\n", static_cast<long long>(clock.elapsed()),
                         line.constData());
        }
    });
    // The clock starts before the process, so arrival times count from the launch.
    clock.start();
    process.start(qEnvironmentVariable("LUMVO_BUILD_DIR") + "/lumvo", {});
    process.waitForStarted(5000);
}

LumvoProcess::~LumvoProcess() {
    if (isRunning()) {
        process.terminate();
        // Sends SIGTERM first, then kills the process if it has not ended within 3 s.
        if (!process.waitForFinished(3000)) process.kill();
        process.waitForFinished(3000);
    }
}

int LumvoProcess::find(const QByteArray& prefix, int from) const {
    for (int i = std::max(from, 0); i < static_cast<int>(lines.size()); ++i)
        if (lines[i].text.startsWith(prefix)) return i;
    return -1;
}

int LumvoProcess::count(const QByteArray& prefix, int from) const {
    int n = 0;
    for (int i = std::max(from, 0); i < static_cast<int>(lines.size()); ++i)
        n += lines[i].text.startsWith(prefix);
    return n;
}

int LumvoProcess::waitForLine(const QByteArray& prefix, int timeoutMs, int from) {
    int found = -1;
    // Stops early once the process has exited, since no more lines can come.
    waitUntil([&] { return (found = find(prefix, from)) >= 0 || !isRunning(); }, timeoutMs);
    // After a timeout one more scan is made, which gives -1 if the line is still absent.
    return found >= 0 ? found : find(prefix, from);
}

long LumvoProcess::residentKb() const {
    QFile status(QString("/proc/%1/status").arg(pid()));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

int LumvoProcess::waitForExit(int timeoutMs) {
    if (!waitUntil([&] { return !isRunning(); }, timeoutMs)) return -1;
    // A crash or a signal gives -1, as does a timeout.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

HubServer::HubServer(const QString& root) {
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start("python3", {qEnvironmentVariable("LUMVO_SOURCE_DIR") + "/tests/store/hub_server.py",
                              "--root", root});
    QByteArray ports;
    waitUntil(
        [&] {
            while (process.canReadLine()) {
                QByteArray line = process.readLine().trimmed();
                if (line.startsWith("PORTS ")) ports = line;
            }
            // Stops once the port line has been read or the script has exited; an empty endpoint
            // then tells the caller the start failed.
            return !ports.isEmpty() || process.state() == QProcess::NotRunning;
        },
        10000);
    if (!ports.isEmpty()) endpointUrl = "http://127.0.0.1:" + ports.split(' ').at(1);
}

HubServer::~HubServer() {
    process.kill();
    process.waitForFinished(3000);
}
