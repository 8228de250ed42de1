// The one place where the desktop platform of the text injector is chosen (X11 today).
#pragma once

#include <memory>

#include "KeystrokeSender.h"
#include "SelectionStore.h"

std::unique_ptr<SelectionStore> makeSelectionStore();
std::unique_ptr<KeystrokeSender> makeKeystrokeSender();
