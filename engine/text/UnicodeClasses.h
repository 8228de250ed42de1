// The character classes of the tokenizer's pre-tokenisation pattern (\p{L}, \p{N}, \s).
#pragma once

namespace engine {

// General categories L* and N*, from the generated tables in UnicodeClasses.cpp.
bool isUnicodeLetter(char32_t cp);
bool isUnicodeNumber(char32_t cp);

// The White_Space property, which \s matches.
inline bool isUnicodeWhiteSpace(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace engine
