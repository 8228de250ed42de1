/*
 * Acts as a tray host over the session bus. Every request goes through callAndWait, which sends
 * the call asynchronously and pumps the event loop until the reply arrives. Properties are read
 * through org.freedesktop.DBus.Properties.Get. An item is tied to a process by looking up the pid
 * of each registered bus name. Menus come from dbusmenu's GetLayout at /MenuBar and are parsed by
 * readNode, and clicks are sent as dbusmenu Event calls. Failures come back as empty values or
 * false.
 */
#include "TrayHostClient.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

#include "DesktopTestSupport.h"

namespace trayhost {

namespace {

QDBusMessage callAndWait(const QDBusMessage& message) {
    // The 8000 ms call timeout is shorter than the 9000 ms wait, so a silent peer should end in an
    // error reply before the wait gives up.
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(message, 8000);
    QDBusPendingCallWatcher watcher(pending);
    desktoptest::waitUntil([&] { return watcher.isFinished(); }, 9000);
    return watcher.reply();
}

QVariant getProperty(const QString& service, const QString& path, const QString& interface,
                     const QString& name) {
    QDBusMessage m = QDBusMessage::createMethodCall(service, path,
                                                    "org.freedesktop.DBus.Properties", "Get");
    m << interface << name;
    const QDBusMessage reply = callAndWait(m);
    // An error reply or empty arguments gives an invalid QVariant. Otherwise the value is
    // unwrapped from the QDBusVariant that Get returns.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().first().value<QDBusVariant>().variant();
}

// One layout node: (ia{sv}av); the children are variants holding further nodes.
MenuEntry readNode(const QDBusArgument& arg, QList<MenuEntry>* children) {
    MenuEntry entry;
    arg.beginStructure();
    arg >> entry.id >> entry.properties;
    arg.beginArray();
    // Each child is parsed recursively with nullptr, so grandchildren are read but dropped. The
    // list holds only direct children, and the returned root entry is ignored by callers.
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        const QDBusArgument node = child.variant().value<QDBusArgument>();
        const MenuEntry c = readNode(node, nullptr);
        if (children) children->append(c);
    }
    arg.endArray();
    arg.endStructure();
    return entry;
}

}  // namespace

QStringList registeredItems() {
    return getProperty("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                       "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")
        .toStringList();
}

QString itemServiceOf(qint64 pid) {
    // Items are registered under the unique bus name of the connection that exports them
    // (":1.N", maybe followed by the object path); the newest has the highest N.
    QString newest;
    int newestSerial = -1;
    for (const QString& item : registeredItems()) {
        // Strips any object path: ":1.42/StatusNotifierItem" becomes ":1.42".
        const QString service = item.section('/', 0, 0);
        QDBusMessage m = QDBusMessage::createMethodCall(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID");
        m << service;
        const QDBusMessage reply = callAndWait(m);
        // A failed pid lookup has no arguments and is skipped, just like an item owned by another
        // process.
        if (reply.arguments().isEmpty() || reply.arguments().first().toLongLong() != pid) {
            continue;
        }
        // For ":1.42" the second dot-separated section is "42", so the serial is 42.
        const int serial = service.section('.', 1, 1).toInt();
        if (serial > newestSerial) {
            newestSerial = serial;
            newest = service;
        }
    }
    return newest;
}

QVariant itemProperty(const QString& service, const QString& name) {
    return getProperty(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", name);
}

namespace {

QList<MenuEntry> layoutUnder(const QString& service, int parentId) {
    QDBusMessage m = QDBusMessage::createMethodCall(service, "/MenuBar",
                                                    "com.canonical.dbusmenu", "GetLayout");
    // Arguments are the parent id, a depth of -1 for unlimited, and an empty list asking for all
    // properties. The reply is (revision, layout), so the layout is argument 1.
    m << parentId << -1 << QStringList();
    const QDBusMessage reply = callAndWait(m);
    QList<MenuEntry> entries;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
        return entries;
    }
    readNode(reply.arguments().at(1).value<QDBusArgument>(), &entries);
    return entries;
}

}  // namespace

// Id 0 is the dbusmenu root.
QList<MenuEntry> menuLayout(const QString& service) { return layoutUnder(service, 0); }

QList<MenuEntry> submenuLayout(const QString& service, const QString& submenu) {
    // Only the first top-level entry with that label is opened.
    for (const MenuEntry& e : menuLayout(service))
        if (e.label() == submenu) return layoutUnder(service, e.id);
    return {};
}

bool clickEntry(const QString& service, const QString& label, const QString& submenu) {
    const QList<MenuEntry> entries =
        submenu.isEmpty() ? menuLayout(service) : submenuLayout(service, submenu);
    for (const MenuEntry& e : entries)
        if (e.label() == label) return clickId(service, e.id);
    return false;
}

bool clickId(const QString& service, int id) {
    QDBusMessage m = QDBusMessage::createMethodCall(service, "/MenuBar", "com.canonical.dbusmenu",
                                                    "Event");
    // The event data is a variant holding 0, and the timestamp is 0.
    m << id << QString("clicked") << QVariant::fromValue(QDBusVariant(0)) << static_cast<uint>(0);
    // True only for a method reply. An error reply or timeout gives false.
    return callAndWait(m).type() == QDBusMessage::ReplyMessage;
}

}  // namespace trayhost
