// Program entry: the application object, the controller wired to the real components, and
// the event loop.
#include <QApplication>
#include <QSettings>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "AppDelegate.h"
#include "AudioRecorder.h"
#include "CommandLine.h"
#include "CuePlayer.h"
#include "DesktopNotifier.h"
#include "HotkeyManager.h"
#include "InputAccessFactory.h"
#include "Log.h"
#include "LumvoVersion.h"
#include "OverlayWindow.h"
#include "SettingsHost.h"
#include "SingleInstance.h"
#include "StatusBarController.h"
#include "TextInjector.h"
#include "TranscriptionEngine.h"
#include "WarningAlert.h"

namespace {

// Process-wide references, for the life of the process.
QApplication* application = nullptr;
std::shared_ptr<AppDelegate> delegate;
std::unique_ptr<SettingsHost> settingsHost;
std::unique_ptr<CuePlayer> cues;

ComponentFactory realComponents() {
    ComponentFactory f;
    f.loadSettings = [] { return AppSettings::load(); };
    f.isFirstStart = [] {
        QSettings stored("Lumvo", "Lumvo");
        if (stored.value("welcomed", false).toBool()) return false;
        stored.setValue("welcomed", true);
        return true;
    };
    f.openSettings = [] { settingsHost->open(); };
    f.playCue = [](bool start) {
        if (!cues) cues = std::make_unique<CuePlayer>();
        cues->play(start ? Cue::start : Cue::stop);
    };
    f.makeStatusBarController = [] { return std::make_unique<StatusBarController>(); };
    f.makeAudioRecorder = [] { return std::make_unique<AudioRecorder>(); };
    f.makeTranscriptionEngine = [] { return std::make_unique<TranscriptionEngine>(); };
    f.makeTextInjector = [] { return std::make_unique<TextInjector>(); };
    f.makeHotkeyManager = [] { return std::make_unique<HotkeyManager>(); };
    f.makeOverlayWindow = [] { return std::make_unique<OverlayWindow>(); };
    f.makeInputAccess = [] { return makeInputAccess(); };
    f.makeNotifier = [] { return std::make_unique<DesktopNotifier>(); };
    f.runAlert = [](const std::string& title, const std::string& message) {
        makeWarningAlert(title, message)->exec();
    };
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // The options first: --help and --version need no display.
    const CommandLine commandLine =
        parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (commandLine.action) {
        case CommandLine::Action::run:
            break;
        case CommandLine::Action::showHelp:
            std::fputs(commandLineHelp().c_str(), stdout);
            return 0;
        case CommandLine::Action::showVersion:
            std::printf("%s\n", versionLine().c_str());
            return 0;
        case CommandLine::Action::usageError:
            std::fprintf(stderr, "lumvo: %s\nTry 'lumvo --help' for the options.\n",
                         commandLine.error.c_str());
            return CommandLine::kUsageErrorStatus;
    }
    setVerboseLog(commandLine.verbose);

    // Lumvo speaks X11; on a Wayland session it runs on XWayland.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");

    application = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName("Lumvo");
    QApplication::setOrganizationName("Lumvo");
    QApplication::setApplicationVersion(LUMVO_VERSION);
    // The id of the desktop file, the bus name and the notifications' sender.
    QGuiApplication::setDesktopFileName("org.lumvo.Lumvo");

    // One Lumvo per session: a second start shows the running one's status and leaves.
    SingleInstance instance;
    switch (instance.claim()) {
        case SingleInstance::Claim::first:
            break;
        case SingleInstance::Claim::alreadyRunning:
            logLine(instance.problem().empty()
                        ? "[Lumvo] Lumvo already runs: it shows its status as a notification."
                        : "[Lumvo] Lumvo already runs, but it did not answer: " +
                              instance.problem());
            return 0;
        case SingleInstance::Claim::noBus:
            logLine("[Lumvo] No session bus (" + instance.problem() +
                    "): cannot tell whether Lumvo already runs");
            break;
    }

    delegate = std::make_shared<AppDelegate>(realComponents());
    settingsHost = std::make_unique<SettingsHost>(delegate);
    instance.onShowStatus = [] { delegate->showStatusNotification(); };
    QTimer::singleShot(0, application, [] { delegate->applicationDidFinishLaunching(); });
    int code = QApplication::exec();

    // A transcription or download may still run on the worker pool; do not wait for it.
    std::fflush(stdout);
    _exit(code);
}
