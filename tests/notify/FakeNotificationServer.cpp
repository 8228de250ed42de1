/*
 * Serves the desktop notification interface on the session bus over its own named connection, so a
 * notifier in the same process can call it like any other service. The constructor connects,
 * exports the public slots at the standard object path, then claims the service name. Each Notify
 * call delivered by the event loop is appended to calls, and waitForCalls polls that list. The
 * destructor releases the path and the name, then drops the connection.
 */
#include "FakeNotificationServer.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>

namespace {
const char* kService = "org.freedesktop.Notifications";
const char* kPath = "/org/freedesktop/Notifications";
}  // namespace

FakeNotificationServer::FakeNotificationServer()
    : bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                        QStringLiteral("lumvo-fake-notifications"))) {
    if (!bus.isConnected()) return;
    // With ExportAllSlots, every public slot becomes a bus method under the interface named in the
    // class info.
    if (!bus.registerObject(kPath, this, QDBusConnection::ExportAllSlots)) return;
    // DontQueueService makes the claim fail at once when another process already owns the name, so
    // registered() is false and the test aborts instead of waiting.
    isRegistered =
        bus.interface()->registerService(kService, QDBusConnectionInterface::DontQueueService) ==
        QDBusConnectionInterface::ServiceRegistered;
}

FakeNotificationServer::~FakeNotificationServer() {
    // If the connection never opened, nothing was exported or claimed.
    if (!bus.isConnected()) return;
    bus.unregisterObject(kPath);
    if (isRegistered) bus.interface()->unregisterService(kService);
    // Qt hands back an existing connection when one of the same name exists, so disconnecting lets
    // the next instance start on a fresh connection.
    QDBusConnection::disconnectFromBus(QStringLiteral("lumvo-fake-notifications"));
}

bool FakeNotificationServer::waitForCalls(size_t count, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    // calls grows only inside Notify, which runs from the event loop, so processing events is what
    // lets the count rise.
    while (calls.size() < count) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

uint FakeNotificationServer::Notify(const QString& appName, uint replacesId, const QString& appIcon,
                                    const QString& summary, const QString& body,
                                    const QStringList& actions, const QVariantMap& hints,
                                    int expireTimeout) {
    calls.push_back({appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout});
    // The id is the call's position counted from 1, so the first notification gets 1 and the
    // second 2.
    return static_cast<uint>(calls.size());
}

QStringList FakeNotificationServer::GetCapabilities() {
    // The capabilities include body-markup, so a server honoring them would render tags in a body
    // that was sent unescaped.
    return {QStringLiteral("body"), QStringLiteral("body-markup")};
}

// In Qt D-Bus, the non-const reference parameters become output arguments of the reply, which
// follow the returned name.
QString FakeNotificationServer::GetServerInformation(QString& vendor, QString& version,
                                                     QString& specVersion) {
    vendor = QStringLiteral("Lumvo tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("fake-notifications");
}

// Closing is accepted and ignored, and the recorded calls are left unchanged.
void FakeNotificationServer::CloseNotification(uint) {}
