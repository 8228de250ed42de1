// Notifications through the desktop's notification service (org.freedesktop.Notifications
// on the session bus), sent without waiting for the service's answer.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <string>

#include "contracts/AbstractNotifier.h"

class DesktopNotifier : public AbstractNotifier {
public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kAppName = "Lumvo";
    static constexpr const char* kIcon = "audio-input-microphone";

    // Sends over `bus` (the session bus unless given).
    explicit DesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus());
    ~DesktopNotifier() override;

    // Logs "[Lumvo] Notification: <summary>: <body>" and sends the Notify call; a failed
    // call (no service, an error reply, no answer in time) is logged when it is known.
    void notify(const std::string& summary, const std::string& body) override;

private:
    QDBusConnection bus;
    QObject context;  // owns the watchers of calls in flight; they die with the notifier
};
