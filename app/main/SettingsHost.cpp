/*
 * Holds a model library and creates the settings window on first open, passing download progress
 * and results to the window while it exists. open reads the controller's current settings, then
 * builds and wires the window once or refreshes it, and brings it forward. Callbacks reach the
 * controller through a weak pointer, so they do nothing once it is gone.
 */
#include "SettingsHost.h"

#include "AppDelegate.h"
#include "AudioSourceList.h"
#include "TranslateSetting.h"

SettingsHost::SettingsHost(std::weak_ptr<AppDelegate> controller)
    : controller(std::move(controller)) {
    // The QPointer is null before the first open or after the window is destroyed, and progress is
    // then dropped.
    library.onProgress = [this](const QString& name, quint64 done, quint64 total) {
        if (settingsWindow) settingsWindow->showDownloadProgress(name, done, total);
    };
    library.onFinished = [this](const QString& name, const QString& error) {
        if (settingsWindow) settingsWindow->showDownloadEnded(name, error);
    };
}

SettingsHost::~SettingsHost() {
    // A QPointer does not own its object, so the host deletes it; if the window is already gone
    // the pointer reads null and the delete does nothing.
    delete settingsWindow.data();
}

void SettingsHost::open() {
    auto app = controller.lock();
    // With the controller gone there are no settings to show, so nothing opens.
    if (!app) return;
    AppSettings now = app->currentSettings();
    // The tray's toggle stores translate on its own.
    now.translateToEnglish = readTranslateToEnglish();
    if (!settingsWindow) {
        settingsWindow = new SettingsWindow(now, library);
        settingsWindow->setWindowTitle("Lumvo Settings");
        settingsWindow->setMicrophoneLister([] {
            QList<Microphone> microphones;
            for (const AudioSource& s : listAudioSources().sources)
                microphones.push_back(
                    {QString::fromStdString(s.name), QString::fromStdString(s.description)});
            return microphones;
        });
        // The window is the connection's context, so the connection ends when the window is
        // destroyed.
        QObject::connect(settingsWindow, &SettingsWindow::settingsChanged, settingsWindow,
                         [weak = controller](const AppSettings& next, SettingField field) {
                             if (auto app = weak.lock()) app->applySetting(next, field);
                         });
        QObject::connect(settingsWindow, &SettingsWindow::shortcutRecordingChanged, settingsWindow,
                         [weak = controller](bool recording) {
                             if (auto app = weak.lock()) app->suspendHotkey(recording);
                         });
        // Installed once with the window and guarded by the QPointer, so problems reported after
        // the window closes are ignored.
        app->onShortcutProblem = [this](const std::string& problem) {
            if (settingsWindow)
                settingsWindow->showShortcutProblem(QString::fromStdString(problem));
        };
    } else {
        // A window that already exists gets fresh values, so changes made elsewhere since it was
        // built, such as the tray's translate toggle, appear in it.
        settingsWindow->setSettings(now);
    }
    settingsWindow->show();
    settingsWindow->raise();
    settingsWindow->activateWindow();
}
