// The start-at-login entry: where it goes, a valid desktop entry for plain and awkward
// program paths, and its removal.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "AutostartFile.h"

namespace {

// Points XDG_CONFIG_HOME at a folder of the test's own for its lifetime.
class ConfigHome {
public:
    ConfigHome() : old(qgetenv("XDG_CONFIG_HOME")) {
        qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
    }
    ~ConfigHome() { qputenv("XDG_CONFIG_HOME", old); }
    QString path() const { return dir.path(); }

private:
    QByteArray old;
    QTemporaryDir dir;
};

QByteArray execLine(const QByteArray& entry) {
    for (const QByteArray& line : entry.split('\n'))
        if (line.startsWith("Exec=")) return line.mid(5);
    return {};
}

}  // namespace

TEST(AutostartFile, LivesInTheConfigHomeOrItsDefault) {
    {
        ConfigHome home;
        EXPECT_EQ(AutostartFile::path(), home.path() + "/autostart/org.lumvo.Lumvo.desktop");
    }
    // A relative XDG_CONFIG_HOME is outside what ConfigHome sets up, so the old value is saved and
    // restored by hand here. The expected path shows such a value is ignored in favour of
    // ~/.config.
    const QByteArray old = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", "relative/is/ignored");
    EXPECT_EQ(AutostartFile::path(),
              QDir::homePath() + "/.config/autostart/org.lumvo.Lumvo.desktop");
    qputenv("XDG_CONFIG_HOME", old);
}

// The cases show the quoting rules. A space or a backslash puts the path in double quotes, and a
// percent sign alone does not. Every percent sign is doubled. Inside quotes, $, " and a backslash
// each get a backslash, and that backslash is doubled again. So the one backslash in
// "/x/back\slash" becomes four in the file.
TEST(AutostartFile, ExecQuotesWhatTheRulesReserve) {
    const std::vector<std::pair<QString, QByteArray>> cases = {
        {"lumvo", "lumvo"},
        {"/usr/bin/lumvo", "/usr/bin/lumvo"},
        {"/home/a b/lumvo", "\"/home/a b/lumvo\""},
        {"/opt/100%/lumvo", "/opt/100%%/lumvo"},
        {"/x/$HOME \"q\"/lumvo", "\"/x/\\\\$HOME \\\\\"q\\\\\"/lumvo\""},
        {"/x/back\\slash", "\"/x/back\\\\\\\\slash\""},
    };
    for (const auto& [program, exec] : cases) {
        SCOPED_TRACE(program.toStdString());
        EXPECT_EQ(execLine(AutostartFile::contents(program)), exec);
    }
}

TEST(AutostartFile, WritesAValidEntryAndRemovesIt) {
    ConfigHome home;
    // When the validator is not on the PATH, each entry is still compared with contents(). Only
    // the validation and the removal checks after the loop are left out.
    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    for (const QString& program :
         {QString("lumvo"), QString("/home/a b/100%/$x/lumvo"), AutostartFile::currentCommand()}) {
        SCOPED_TRACE(program.toStdString());
        QString error;
        ASSERT_TRUE(AutostartFile::write(program, &error)) << error.toStdString();
        EXPECT_TRUE(AutostartFile::exists());
        QFile file(AutostartFile::path());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), AutostartFile::contents(program));
        if (validator.isEmpty()) continue;
        QProcess validate;
        validate.setProcessChannelMode(QProcess::MergedChannels);
        validate.start(validator, {AutostartFile::path()});
        // A validator that runs longer than 30 s fails the test rather than blocking it.
        ASSERT_TRUE(validate.waitForFinished(30000));
        const QByteArray output = validate.readAll();
        EXPECT_EQ(validate.exitCode(), 0) << output.toStdString();
        // The exit code alone is not relied on. The merged stdout and stderr must also be free of
        // the word "error".
        EXPECT_FALSE(output.contains("error")) << output.toStdString();
    }
    // GTEST_SKIP returns from the test, so the removal checks run only where the validator exists.
    // The checks made above still count.
    if (validator.isEmpty()) GTEST_SKIP() << "desktop-file-validate is not installed";

    QString error;
    EXPECT_TRUE(AutostartFile::remove(&error));
    EXPECT_FALSE(AutostartFile::exists());
    // A second remove, with no file left, must still report success.
    EXPECT_TRUE(AutostartFile::remove(&error)) << "removing what is not there succeeds";
}

TEST(AutostartFile, CommandIsThisExecutableWhenLumvoOnThePathIsAnother) {
    // The test program is not the installed lumvo: its absolute path is used.
    EXPECT_EQ(AutostartFile::currentCommand(),
              QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    // ...and "lumvo" once the program on the PATH is this very file.
    QTemporaryDir bin;
    // A symbolic link named "lumvo" to this very executable. The directory is put first on the
    // PATH just below, so the lookup finds it ahead of any installed program.
    ASSERT_TRUE(QFile::link(QCoreApplication::applicationFilePath(), bin.filePath("lumvo")));
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", bin.path().toUtf8() + ":" + oldPath);
    EXPECT_EQ(AutostartFile::currentCommand(), "lumvo");
    // PATH is restored by hand. An assertion failing above would leave it changed for the tests
    // that follow.
    qputenv("PATH", oldPath);
}

TEST(AutostartFile, RefusesAPathThatCannotBeWritten) {
    ConfigHome home;
    QString error;
    // The newline would start a second line in the desktop entry. write() must refuse the program,
    // give a non-empty error and leave no file behind.
    EXPECT_FALSE(AutostartFile::write("/tmp/a\nX-Injected=1", &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(AutostartFile::exists());
}
