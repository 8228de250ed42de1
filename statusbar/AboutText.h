// The About dialog's informative text: 20 lines, three 38-character section rules.
#pragma once

#include <string>

// "── Name ───…" made of U+2500 up to exactly 38 characters.
std::string aboutSectionRule(const std::string& name);

// The 20 lines joined by line feeds, none after the last; the first credit line carries the
// version of this build.
std::string aboutInformativeText();
