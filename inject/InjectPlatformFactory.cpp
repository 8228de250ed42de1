#include "InjectPlatformFactory.h"

#include <QCoreApplication>

#include "X11KeystrokeSender.h"
#include "X11SelectionStore.h"

std::unique_ptr<SelectionStore> makeSelectionStore() {
    // The keeper is built beside the program.
    return std::make_unique<X11SelectionStore>(
        (QCoreApplication::applicationDirPath() + "/lumvo-clipboard-keeper").toStdString());
}

std::unique_ptr<KeystrokeSender> makeKeystrokeSender() {
    return std::make_unique<X11KeystrokeSender>();
}
