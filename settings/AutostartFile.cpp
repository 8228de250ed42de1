/*
 * Manages the login autostart entry. path() picks the file under the XDG config directory,
 * currentCommand() decides what to start, and contents() builds the desktop entry text with the
 * command escaped for Exec. write() and remove() create or delete the file. write() replaces the
 * whole file through QSaveFile, so a failed write leaves any earlier entry as it was.
 */
#include "AutostartFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

// One Exec argument. Arguments with reserved characters go in double quotes, inside which
// '"', '`', '$' and '\' take a backslash; '%' is always doubled (a field code otherwise).
// The Exec value is then a string value, whose own escape doubles every backslash.
QString quoteExecArgument(const QString& argument) {
    // Characters that force double quotes; an empty argument is quoted too, so it still stays one
    // argument.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool needsQuotes = argument.isEmpty();
    for (QChar c : argument) needsQuotes = needsQuotes || reserved.contains(c);
    QString quoted;
    for (QChar c : argument) {
        if (c == '%') {
            quoted += "%%";
        } else if (needsQuotes && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            quoted += '\\';
            quoted += c;
        } else {
            quoted += c;
        }
    }
    if (needsQuotes) quoted = '"' + quoted + '"';
    // Second layer for the string value. Example: a\b needs quotes and becomes "a\\b", then every
    // backslash is doubled, giving "a\\\\b"; /opt/my app/x only gains quotes.
    quoted.replace('\\', QLatin1String("\\\\"));
    return quoted;
}

}  // namespace

namespace AutostartFile {

QString path() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored just like an unset one, falling back to ~/.config.
    if (config.isEmpty() || !QDir::isAbsolutePath(config)) config = QDir::homePath() + "/.config";
    return config + "/autostart/org.lumvo.Lumvo.desktop";
}

bool exists() {
    return QFileInfo::exists(path());
}

QString currentCommand() {
    // Compares canonical paths, so a symlink on the PATH that resolves to this very executable
    // counts as the same program and the short "lumvo" command is used.
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    const QString onPath = QStandardPaths::findExecutable("lumvo");
    if (!onPath.isEmpty() && QFileInfo(onPath).canonicalFilePath() == self) return "lumvo";
    return self;
}

QByteArray contents(const QString& program) {
    QString text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=Lumvo\n";
    text += "Comment=Push-to-talk dictation\n";
    text += "Exec=" + quoteExecArgument(program) + "\n";
    text += "Terminal=false\n";
    text += "NoDisplay=true\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text.toUtf8();
}

bool write(const QString& program, QString* error) {
    // A line break cannot be written into a desktop entry's value.
    if (program.isEmpty() || program.contains('\n') || program.contains('\r')) {
        if (error) *error = "the program's path cannot be written into a desktop entry";
        return false;
    }
    const QString target = path();
    // Creates the autostart directory when missing; mkpath also succeeds when it already exists.
    if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
        if (error) *error = "cannot create " + QFileInfo(target).absolutePath();
        return false;
    }
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents(program)) < 0 || !file.commit()) {
        if (error) *error = "cannot write " + target + ": " + file.errorString();
        return false;
    }
    return true;
}

bool remove(QString* error) {
    const QString target = path();
    QFile file(target);
    // A dangling symlink reports as not existing, so it is checked on its own and removed rather
    // than taken as absent.
    if (!file.exists() && !QFileInfo(target).isSymLink()) return true;
    if (!file.remove()) {
        if (error) *error = "cannot remove " + target + ": " + file.errorString();
        return false;
    }
    return true;
}

}  // namespace AutostartFile
