// Helpers for tests that run under the headless desktop: event pumping, external X tools
// and screenshots.
#pragma once

#include <QImage>
#include <QString>
#include <QStringList>
#include <functional>
#include <ostream>

// Readable QString values in test failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace desktoptest {

// Fails the process with a clear message when there is no X display to test against.
void requireDisplay(const char* testProgram);

// Processes events until `done` holds or `timeoutMs` passes; returns whether it held.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// Processes events for `ms` milliseconds.
void spin(int ms);

// Runs a program to completion (at most 20 s) and returns its trimmed standard output;
// `ok` (if given) tells whether it exited with status 0.
QString run(const QString& program, const QStringList& args, bool* ok = nullptr);

// The whole screen as ImageMagick's `import -window root` sees it, also saved as
// $LUMVO_BUILD_DIR/test-artifacts/<name>.png (the build directory when unset).
QImage screenshot(const QString& name);
// Screenshots taken until one `shows` what is awaited (the compositor draws a moment after
// the window paints) or `timeoutMs` passes; the last one taken.
QImage screenshotWhen(const QString& name, const std::function<bool(const QImage&)>& shows,
                      int timeoutMs = 10000);

}  // namespace desktoptest
