/*
 * Reads and writes the translate-to-English flag, each call opening its own QSettings; a write is
 * synced to storage immediately.
 */
#include "TranslateSetting.h"

#include <QSettings>

namespace {
constexpr const char* kKey = "translateToEnglish";
}

bool readTranslateToEnglish() {
    QSettings settings("Lumvo", "Lumvo");
    return settings.value(kKey, false).toBool();
}

void writeTranslateToEnglish(bool value) {
    QSettings settings("Lumvo", "Lumvo");
    settings.setValue(kKey, value);
    settings.sync();
}
