#include "InjectPlatformFactory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "X11KeystrokeSender.h"
#include "X11SelectionStore.h"

namespace {

// Beside the program in the build tree; once installed, in Lumvo's helper directory
// (/usr/libexec/lumvo beside /usr/bin).
QString keeperProgram() {
    const QString dir = QCoreApplication::applicationDirPath();
    const QString beside = dir + "/lumvo-clipboard-keeper";
    if (QFileInfo(beside).isExecutable()) return beside;
    return QDir::cleanPath(dir + "/" LUMVO_HELPER_FROM_BIN "/lumvo-clipboard-keeper");
}

}  // namespace

std::unique_ptr<SelectionStore> makeSelectionStore() {
    return std::make_unique<X11SelectionStore>(keeperProgram().toStdString());
}

std::unique_ptr<KeystrokeSender> makeKeystrokeSender() {
    return std::make_unique<X11KeystrokeSender>();
}
