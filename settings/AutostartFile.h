// Start at login: the desktop entry $XDG_CONFIG_HOME/autostart/org.lumvo.Lumvo.desktop
// (~/.config when XDG_CONFIG_HOME is unset or not absolute), which session managers start.
#pragma once

#include <QString>

namespace AutostartFile {

QString path();
bool exists();

// The command that starts this program: "lumvo" when the program on the PATH is this very
// executable, otherwise the absolute path of this executable.
QString currentCommand();
// The entry's text for `program` (a command name or an absolute path), quoted for the Exec
// key as the desktop entry rules ask.
QByteArray contents(const QString& program);

// Writes the entry (replacing it whole) or removes it. False with `error` set when it could
// not; removing an entry that is not there succeeds.
bool write(const QString& program, QString* error);
bool remove(QString* error);

}  // namespace AutostartFile
