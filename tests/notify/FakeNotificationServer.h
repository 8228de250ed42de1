// A stand-in for the desktop's notification service, served by the test process on the
// session bus over a connection of its own: it records every Notify call. The headless test
// desktop has no notification daemon.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <vector>

class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Call {
        QString appName;
        uint replacesId = 0;
        QString appIcon, summary, body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout = 0;
    };

    // Takes the name org.freedesktop.Notifications; check registered().
    FakeNotificationServer();
    ~FakeNotificationServer() override;

    bool registered() const { return isRegistered; }
    // Waits (turning the event loop) until `count` calls have arrived; false on timeout.
    bool waitForCalls(size_t count, int timeoutMs = 10000);

    std::vector<Call> calls;

public slots:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int expireTimeout);
    QStringList GetCapabilities();
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);
    void CloseNotification(uint id);

private:
    QDBusConnection bus;
    bool isRegistered = false;
};
