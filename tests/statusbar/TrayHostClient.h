// Reads and clicks status-notifier items and their dbusmenu the way a tray host does, over
// the session bus. Every call pumps the event loop while it waits, so items exported by
// this same process answer too.
#pragma once

#include <QDBusMessage>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

struct MenuEntry {
    int id = 0;
    QVariantMap properties;  // "label", "enabled", "type", "toggle-type", "toggle-state", ...

    QString label() const { return properties.value("label").toString(); }
    bool isSeparator() const { return properties.value("type").toString() == "separator"; }
    // Absent "enabled" means enabled.
    bool enabled() const { return properties.value("enabled", true).toBool(); }
    // -1 when the entry has no toggle.
    int toggleState() const { return properties.value("toggle-state", -1).toInt(); }
};

namespace trayhost {

// The watcher's RegisteredStatusNotifierItems.
QStringList registeredItems();
// The bus name of the newest item that process `pid` registered, or empty.
QString itemServiceOf(qint64 pid);
// A property of org.kde.StatusNotifierItem at /StatusNotifierItem.
QVariant itemProperty(const QString& service, const QString& name);
// The menu's top-level entries in order (the layout's children of the root).
QList<MenuEntry> menuLayout(const QString& service);
// The entries of the top-level submenu labelled `submenu`, in order; empty when none.
QList<MenuEntry> submenuLayout(const QString& service, const QString& submenu);
// Sends dbusmenu's "clicked" event for the entry with `label` (inside the top-level submenu
// `submenu` when given); false if there is none.
bool clickEntry(const QString& service, const QString& label, const QString& submenu = {});
// Sends dbusmenu's "clicked" event for the entry `id`; false when the menu refused it.
bool clickId(const QString& service, int id);

}  // namespace trayhost
