#include "DesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "Log.h"

namespace {
// A service that takes longer than this is as good as absent; the main thread never waits.
constexpr int kReplyTimeoutMs = 10000;

// Services that read markup in the body (nearly all do) show these three as written; the
// body carries error texts, which must not become links or formatting.
QString markupEscaped(const std::string& text) {
    QString out = QString::fromStdString(text);
    out.replace('&', QStringLiteral("&amp;"));
    out.replace('<', QStringLiteral("&lt;"));
    out.replace('>', QStringLiteral("&gt;"));
    return out;
}
}  // namespace

DesktopNotifier::DesktopNotifier(QDBusConnection bus) : bus(std::move(bus)) {}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::notify(const std::string& summary, const std::string& body) {
    logLine("[Lumvo] Notification: " + summary + (body.empty() ? "" : ": " + body));
    if (!bus.isConnected()) {
        logLine("[Lumvo] Notification not shown: no session bus");
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(1));  // normal
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout);
    // the summary is plain text by definition, the body escaped.
    call << QString::fromUtf8(kAppName) << uint(0) << QString::fromUtf8(kIcon)
         << QString::fromStdString(summary) << markupEscaped(body) << QStringList() << hints
         << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kReplyTimeoutMs), &context);
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, &context, [](QDBusPendingCallWatcher* w) {
            const QDBusPendingReply<uint> reply = *w;
            if (reply.isError()) {
                logLine("[Lumvo] Notification not shown: " + reply.error().message().toStdString());
            }
            w->deleteLater();
        });
}
