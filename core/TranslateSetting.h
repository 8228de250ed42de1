// The user's translate-to-English setting, stored with QSettings ("Lumvo"/"Lumvo") under
// the Boolean key "translateToEnglish". Safe to call from any thread.
#pragma once

// False when nothing is stored.
bool readTranslateToEnglish();
void writeTranslateToEnglish(bool value);
