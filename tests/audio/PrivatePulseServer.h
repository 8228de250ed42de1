// A sound server of the test's own (PulseAudio, user mode), so that a test can take its
// microphone away or kill it without disturbing the shared desktop session.
#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

// True once the server plays a stream and every sink's latency is under 100 ms. A null sink
// left idle renders ahead in ~2 s blocks; when the permanent silent stream arrives it drains
// that block first, and a recording from its monitor during those ~2 s loses most of its audio.
inline bool waitForLowLatencySink(const QProcessEnvironment& env, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    auto query = [&env](const QStringList& args) {
        QProcess pactl;
        pactl.setProcessEnvironment(env);
        pactl.start("pactl", args);
        pactl.waitForFinished(3000);
        return QString::fromUtf8(pactl.readAllStandardOutput());
    };
    static const QRegularExpression latency("\\bLatency: (\\d+) usec");
    while (timer.elapsed() < timeoutMs) {
        if (!query({"list", "short", "sink-inputs"}).trimmed().isEmpty()) {
            bool low = true;
            auto matches = latency.globalMatch(query({"list", "sinks"}));
            while (matches.hasNext()) low &= matches.next().captured(1).toLongLong() < 100000;
            if (low) return true;
        }
        QThread::msleep(100);
    }
    return false;
}

class PrivatePulseServer {
public:
    // With a source, the server has a null sink "vsink" and a microphone "vmic" that records
    // what is played into it; without, it has no device at all.
    // `extraConfig`: further configuration lines, e.g. a second sink and microphone.
    explicit PrivatePulseServer(bool withSource, QByteArray extraConfig = {})
        : withSource(withSource), extraConfig(std::move(extraConfig)) {}
    ~PrivatePulseServer() {
        kill();
        silence.kill();
        silence.waitForFinished(2000);
    }

    // Starts the server and waits until it answers; false (with `error` set) if it does not.
    bool start() {
        if (!dir.isValid()) return fail("no temporary directory");
        QDir(dir.path()).mkpath("xdg");
        QFile::setPermissions(dir.filePath("xdg"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile conf(dir.filePath("pulse.pa"));
        if (!conf.open(QIODevice::WriteOnly)) return fail("cannot write the configuration");
        conf.write(("load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                    dir.filePath("native") + "\n")
                       .toUtf8());
        if (withSource) {
            conf.write(
                "load-module module-null-sink sink_name=vsink rate=48000 channels=2\n"
                "load-module module-remap-source source_name=vmic master=vsink.monitor\n"
                "set-default-sink vsink\nset-default-source vmic\n");
        }
        conf.write(extraConfig);
        conf.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", dir.filePath("xdg"));
        env.insert("HOME", dir.path());
        env.remove("PULSE_SERVER");
        // Off the session bus: the desktop's own server already holds its name there.
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.filePath("no-bus"));
        env.remove("DISPLAY");
        server.setProcessEnvironment(env);
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.setStandardOutputFile(QProcess::nullDevice());
        // No real-time thread: under RLIMIT_RTTIME a busy machine gets it killed.
        server.start("pulseaudio", {"--realtime=no", "--high-priority=no", "--daemonize=no",
                                    "--system=false", "--exit-idle-time=-1", "--use-pid-file=no",
                                    "--disallow-exit", "-n", "-F", conf.fileName()});
        if (!server.waitForStarted(5000)) return fail("pulseaudio did not start");
        QElapsedTimer timer;
        timer.start();
        while (!answers()) {
            if (timer.elapsed() > 15000 || server.state() == QProcess::NotRunning)
                return fail("pulseaudio did not answer");
            QThread::msleep(100);
        }
        if (withSource) {
            // A permanent silent stream keeps the null sink in low-latency mode.
            silence.setProcessEnvironment(clientEnvironment());
            silence.start("pacat", {"--playback", "--raw", "--format=s16le", "--rate=48000",
                                    "--channels=2", "--latency-msec=10", "/dev/zero"});
            if (!silence.waitForStarted(5000)) return fail("pacat did not start");
            if (!waitForLowLatencySink(clientEnvironment(), 15000))
                return fail("the silent stream did not bring the sink to low latency");
        }
        return true;
    }

    QString address() const { return "unix:" + dir.filePath("native"); }

    // The environment of a client of this server.
    QProcessEnvironment clientEnvironment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PULSE_SERVER", address());
        return env;
    }

    // Runs pactl against this server; true when it succeeds.
    bool pactl(const QStringList& args) const {
        QProcess process;
        process.setProcessEnvironment(clientEnvironment());
        process.start("pactl", args);
        return process.waitForFinished(5000) && process.exitCode() == 0;
    }

    // Ends the server at once, as a crash would.
    void kill() {
        if (server.state() == QProcess::NotRunning) return;
        server.kill();
        server.waitForFinished(5000);
    }

    QString error;

private:
    bool fail(const QString& why) {
        error = why;
        return false;
    }
    bool answers() {
        QProcess pactl;
        pactl.setProcessEnvironment(clientEnvironment());
        pactl.start("pactl", {"info"});
        return pactl.waitForFinished(3000) && pactl.exitCode() == 0;
    }

    bool withSource;
    QByteArray extraConfig;
    QTemporaryDir dir{QDir::tempPath() + "/lumvo-pulse-XXXXXX"};
    QProcess server;
    QProcess silence;
};
