// Program entry: the application object, the controller wired to the real components, and
// the event loop.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <unistd.h>

#include "AppDelegate.h"
#include "AudioRecorder.h"
#include "HotkeyManager.h"
#include "InputAccessFactory.h"
#include "OverlayWindow.h"
#include "StatusBarController.h"
#include "TextInjector.h"
#include "TranscriptionEngine.h"
#include "WarningAlert.h"

namespace {

// Process-wide references, for the life of the process.
QApplication* application = nullptr;
std::shared_ptr<AppDelegate> delegate;

ComponentFactory realComponents() {
    ComponentFactory f;
    f.makeStatusBarController = [] { return std::make_unique<StatusBarController>(); };
    f.makeAudioRecorder = [] { return std::make_unique<AudioRecorder>(); };
    f.makeTranscriptionEngine = [] { return std::make_unique<TranscriptionEngine>(); };
    f.makeTextInjector = [] { return std::make_unique<TextInjector>(); };
    f.makeHotkeyManager = [] { return std::make_unique<HotkeyManager>(); };
    f.makeOverlayWindow = [] { return std::make_unique<OverlayWindow>(); };
    f.makeInputAccess = [] { return makeInputAccess(); };
    f.runAlert = [](const std::string& title, const std::string& message) {
        makeWarningAlert(title, message)->exec();
    };
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    // Lumvo speaks X11; on a Wayland session it runs on XWayland.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    application = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName("Lumvo");
    QApplication::setOrganizationName("Lumvo");

    delegate = std::make_shared<AppDelegate>(realComponents());
    QTimer::singleShot(0, application, [] { delegate->applicationDidFinishLaunching(); });
    int code = QApplication::exec();

    // A transcription or download may still run on the worker pool; do not wait for it.
    std::fflush(stdout);
    _exit(code);
}
