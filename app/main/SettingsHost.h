// The Settings window of the running program: made on first use over the model store, and
// wired to the controller so that each change takes effect at once.
#pragma once

#include <QPointer>
#include <memory>

#include "ModelStoreLibrary.h"
#include "SettingsWindow.h"

class AppDelegate;

class SettingsHost {
public:
    explicit SettingsHost(std::weak_ptr<AppDelegate> controller);
    ~SettingsHost();

    // Main thread. Shows the window with the settings as they are now, or raises it.
    void open();
    SettingsWindow* window() const { return settingsWindow; }

private:
    std::weak_ptr<AppDelegate> controller;
    ModelStoreLibrary library;
    QPointer<SettingsWindow> settingsWindow;
};
