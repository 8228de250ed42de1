/*
 * Supports tests that need an X display. A guard exits the process when there is no display, and
 * the waiting helpers keep processing Qt events until a condition holds or the time runs out.
 * External commands run with a fixed time limit. Screenshots of the root window are saved as PNG
 * files under the build's test-artifacts directory, and screenshotWhen retakes them about every 50
 * ms until a predicate accepts one.
 */
#include "DesktopTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <cstdio>
#include <cstdlib>

namespace desktoptest {

void requireDisplay(const char* testProgram) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr,
                     "%s needs an X display (DISPLAY is not set): run it under "
                     "scripts/desktop-session -- ...\n",
                     testProgram);
        // Exits the whole program rather than letting each test fail on its own.
        std::exit(1);
    }
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    // done is checked before the timeout, so a condition that already holds returns true even with
    // a zero timeout.
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void spin(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

QString run(const QString& program, const QStringList& args, bool* ok) {
    QProcess process;
    process.start(program, args);
    // A process that has not finished after 20 s is killed, and ok reports false.
    const bool finished = process.waitForFinished(20000);
    // ok is optional; pass null to ignore the result.
    if (ok) *ok = finished && process.exitStatus() == QProcess::NormalExit &&
                  process.exitCode() == 0;
    if (!finished) process.kill();
    // Whatever output was buffered is still returned, with surrounding whitespace trimmed.
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QImage screenshot(const QString& name) {
    // Run by hand, the test program lives in build/tests/.
    const QString buildDir = qEnvironmentVariable(
        "LUMVO_BUILD_DIR", QCoreApplication::applicationDirPath() + "/..");
    const QString dir = buildDir + "/test-artifacts";
    QDir().mkpath(dir);
    const QString file = dir + "/" + name + ".png";
    // Removing the old file means a failed capture yields a null image rather than a stale one.
    QFile::remove(file);
    // The command's success is not checked, so a missing file shows up as a null image.
    run("import", {"-window", "root", file});
    return QImage(file).convertToFormat(QImage::Format_RGB32);
}

QImage screenshotWhen(const QString& name, const std::function<bool(const QImage&)>& shows,
                      int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        QImage image = screenshot(name);
        // On timeout the last image is returned even if the predicate rejected it, or a null image
        // if capture failed, so callers must check the result themselves.
        if ((!image.isNull() && shows(image)) || timer.elapsed() > timeoutMs) return image;
        spin(50);
    }
}

}  // namespace desktoptest
