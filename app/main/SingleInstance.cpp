#include "SingleInstance.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>

namespace {
// A running instance answers from its event loop; one that takes longer is hung.
constexpr int kAnswerTimeoutMs = 5000;
// The owner may be leaving while we ask: take the name then, or ask its next owner.
constexpr int kAttempts = 5;
}  // namespace

SingleInstance::SingleInstance(QDBusConnection bus) : bus(std::move(bus)) {}

SingleInstance::Claim SingleInstance::claim() {
    if (!bus.isConnected()) {
        why = bus.lastError().message().toStdString();
        return Claim::noBus;
    }
    // The object is in place before the name is taken, so the first request finds it.
    bus.registerObject(kPath, this, QDBusConnection::ExportScriptableSlots);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> taken =
            bus.interface()->registerService(kService, QDBusConnectionInterface::DontQueueService,
                                             QDBusConnectionInterface::DontAllowReplacement);
        if (!taken.isValid()) {
            why = taken.error().message().toStdString();
            bus.unregisterObject(kPath);
            return Claim::noBus;
        }
        if (taken.value() == QDBusConnectionInterface::ServiceRegistered) return Claim::first;

        const QDBusMessage answer =
            bus.call(QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                    QStringLiteral("ShowStatus")),
                     QDBus::Block, kAnswerTimeoutMs);
        if (answer.type() == QDBusMessage::ReplyMessage) break;
        // An owner that has just left answers with an error (unknown name, or no reply from
        // a connection that closed): the name is free then, take it.
        if (!bus.interface()->isServiceRegistered(kService).value()) continue;
        why = QDBusError(answer).message().toStdString();
        break;
    }
    bus.unregisterObject(kPath);
    return Claim::alreadyRunning;
}

void SingleInstance::ShowStatus() {
    if (onShowStatus) onShowStatus();
}
