// The desktop program and the loopback model hub as child processes of a test, with every
// line the program prints kept with the time it arrived.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <vector>

struct TimedLine {
    qint64 ms;  // since the process started
    QByteArray text;
};

class LumvoProcess {
public:
    explicit LumvoProcess(const QProcessEnvironment& env);
    ~LumvoProcess();

    bool isRunning() const { return process.state() != QProcess::NotRunning; }
    qint64 pid() const { return process.processId(); }
    qint64 elapsedMs() const { return clock.elapsed(); }
    // Index of the first line at or after `from` starting with `prefix`, waiting for it; -1.
    int waitForLine(const QByteArray& prefix, int timeoutMs, int from = 0);
    int find(const QByteArray& prefix, int from = 0) const;
    int count(const QByteArray& prefix, int from = 0) const;
    // Resident memory in KiB, from /proc.
    long residentKb() const;
    // Waits for the process to end by itself; its exit code, or -1.
    int waitForExit(int timeoutMs);

    std::vector<TimedLine> lines;

private:
    QProcess process;
    QElapsedTimer clock;
};

// tests/store/hub_server.py serving `root` (<owner>/<repo>/<file>) on loopback.
class HubServer {
public:
    explicit HubServer(const QString& root);
    ~HubServer();
    QString endpoint() const { return endpointUrl; }

private:
    QProcess process;
    QString endpointUrl;
};
