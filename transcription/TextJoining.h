// Joining the engine's result texts into the one line that is delivered.
#pragma once

#include <string>
#include <vector>

// Joins `texts` in order with one space between neighbours; texts are not trimmed
// individually, so empty ones still take their joining space.
std::string joinResultTexts(const std::vector<std::string>& texts);

// Removes leading and trailing whitespace and newlines from UTF-8 `text`: tab, U+000A to
// U+000D, U+0085, and the Unicode space, line and paragraph separators (Zs, Zl, Zp).
// Characters inside the text remain; invalid UTF-8 is never split or dropped.
std::string trimWhitespaceAndNewlines(const std::string& text);
