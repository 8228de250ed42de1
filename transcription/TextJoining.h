// Joining the engine's result texts into the one line that is delivered.
#pragma once

#include <string>
#include <vector>

// Joins `texts` in order with one space between neighbours; texts are not trimmed
// individually, so empty ones still take their joining space.
std::string joinResultTexts(const std::vector<std::string>& texts);

// Makes `text` safe to log and paste as one line of printable text: every control character
// (C0, DEL, C1) and line or paragraph separator (U+2028, U+2029) is replaced, each run of them
// together with the plain spaces around it becoming one space; invalid UTF-8 (stray or
// truncated sequences, overlong forms, surrogates, code points above U+10FFFF) becomes U+FFFD.
// Spaces between other characters, doubled ones included, remain.
std::string replaceControlCharacters(const std::string& text);

// Removes leading and trailing whitespace and newlines from UTF-8 `text`: tab, U+000A to
// U+000D, U+0085, and the Unicode space, line and paragraph separators (Zs, Zl, Zp).
// Characters inside the text remain; invalid UTF-8 is never split or dropped.
std::string trimWhitespaceAndNewlines(const std::string& text);
