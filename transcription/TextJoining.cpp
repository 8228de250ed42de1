#include "TextJoining.h"

#include <cstdint>

namespace {

bool isTrimmed(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85:
        // Zs
        case 0x20: case 0xA0: case 0x1680: case 0x202F: case 0x205F: case 0x3000:
        // Zl, Zp
        case 0x2028: case 0x2029:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;  // the rest of Zs
    }
}

// Decodes the code point at `i`; returns its length in bytes, or 0 for invalid UTF-8.
size_t decodeAt(const std::string& s, size_t i, char32_t& out) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xC0) != 0x80) return 0;
        c = (c << 6) | (cont & 0x3F);
    }
    out = c;
    return len;
}

// Start of the code point that ends just before `end`, or `end` when invalid.
size_t previousStart(const std::string& s, size_t end) {
    size_t i = end;
    while (i > 0 && end - i < 4) {
        --i;
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return i;
    }
    return end;
}

// Decodes the well-formed UTF-8 sequence at `i` (RFC 3629: no overlong forms, surrogates or
// code points above U+10FFFF). Returns its length, or 0 with `invalidLength` set to the bytes
// to replace by one U+FFFD: the lead byte and the continuation bytes that were still valid.
size_t decodeStrict(const std::string& s, size_t i, char32_t& out, size_t& invalidLength) {
    const auto b = static_cast<unsigned char>(s[i]);
    invalidLength = 1;
    if (b < 0x80) {
        out = b;
        return 1;
    }
    size_t len;
    char32_t c;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, c = b & 0x0F;
        if (b == 0xE0) low = 0xA0;   // overlong
        if (b == 0xED) high = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4, c = b & 0x07;
        if (b == 0xF0) low = 0x90;   // overlong
        if (b == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        const auto cont = static_cast<unsigned char>(s[i + k]);
        if (cont < (k == 1 ? low : 0x80) || cont > (k == 1 ? high : 0xBF)) return 0;
        c = (c << 6) | (cont & 0x3F);
        invalidLength = k + 1;
    }
    out = c;
    return len;
}

bool isControlOrLineBreak(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string replaceControlCharacters(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool pendingSpace = false;  // a replaced run whose one space is not written yet
    for (size_t i = 0; i < text.size();) {
        char32_t c;
        size_t invalidLength;
        const size_t len = decodeStrict(text, i, c, invalidLength);
        if (len == 0) {
            if (pendingSpace) out += ' ';
            pendingSpace = false;
            out += "\xEF\xBF\xBD";  // U+FFFD
            i += invalidLength;
            continue;
        }
        if (isControlOrLineBreak(c)) {
            // The run absorbs the plain spaces already written before it.
            while (!out.empty() && out.back() == ' ') out.pop_back();
            pendingSpace = true;
        } else if (c == ' ' && pendingSpace) {
            // ... and those after it.
        } else {
            if (pendingSpace) out += ' ';
            pendingSpace = false;
            out.append(text, i, len);
        }
        i += len;
    }
    if (pendingSpace) out += ' ';
    return out;
}

std::string joinResultTexts(const std::vector<std::string>& texts) {
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += texts[i];
    }
    return joined;
}

std::string trimWhitespaceAndNewlines(const std::string& text) {
    size_t begin = 0;
    char32_t c;
    while (begin < text.size()) {
        size_t len = decodeAt(text, begin, c);
        if (len == 0 || !isTrimmed(c)) break;
        begin += len;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start = previousStart(text, end);
        if (start == end || decodeAt(text, start, c) != end - start || !isTrimmed(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}
