#include "InjectPlatformFactory.h"

#include "X11KeystrokeSender.h"
#include "X11SelectionStore.h"

std::unique_ptr<SelectionStore> makeSelectionStore() {
    return std::make_unique<X11SelectionStore>();
}

std::unique_ptr<KeystrokeSender> makeKeystrokeSender() {
    return std::make_unique<X11KeystrokeSender>();
}
