/*
 * Turns selection items into one byte string and back. The string is the magic header, then for
 * each item a 4-byte-length target, a 4-byte-length type, one byte of unitBits, and an
 * 8-byte-length payload. Every number is little-endian. Decoding walks the same fields and rejects
 * a wrong header or any truncated field.
 */
#include "SelectionItemsFile.h"

#include <cstdint>

namespace {

constexpr std::string_view kMagic = "LUMVO-SELECTION-1\n";

void putNumber(std::string& out, uint64_t value, int bytes) {
    // Low byte first: 0x0102 in 4 bytes is 02 01 00 00. Bits above the width are dropped.
    for (int i = 0; i < bytes; ++i) out += char((value >> (8 * i)) & 0xff);
}

// Reads from the front of `in`, shortening it; false when too little is left.
bool takeNumber(std::string_view& in, uint64_t& value, int bytes) {
    if (in.size() < size_t(bytes)) return false;
    value = 0;
    for (int i = 0; i < bytes; ++i) value |= uint64_t(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(size_t(bytes));
    return true;
}

bool takeBytes(std::string_view& in, std::string& out, int lengthBytes) {
    uint64_t length = 0;
    // The length is checked against what remains before substr, so a corrupt length fails the
    // decode instead of reading short.
    if (!takeNumber(in, length, lengthBytes) || length > in.size()) return false;
    out.assign(in.substr(0, size_t(length)));
    in.remove_prefix(size_t(length));
    return true;
}

}  // namespace

std::string encodeSelectionItems(const SelectionItems& items) {
    std::string out(kMagic);
    for (const SelectionItem& item : items) {
        putNumber(out, item.target.size(), 4);
        out += item.target;
        putNumber(out, item.type.size(), 4);
        out += item.type;
        putNumber(out, item.unitBits, 1);
        putNumber(out, item.bytes.size(), 8);
        out += item.bytes;
    }
    return out;
}

std::optional<SelectionItems> decodeSelectionItems(std::string_view in) {
    // No items encode to the header alone, which decodes to an empty list.
    if (in.substr(0, kMagic.size()) != kMagic) return std::nullopt;
    in.remove_prefix(kMagic.size());
    SelectionItems items;
    // The loop stops only at the exact end, so a trailing partial item fails the whole decode.
    while (!in.empty()) {
        SelectionItem item;
        uint64_t bits = 0;
        if (!takeBytes(in, item.target, 4) || !takeBytes(in, item.type, 4) ||
            !takeNumber(in, bits, 1) || !takeBytes(in, item.bytes, 8))
            return std::nullopt;
        item.unitBits = uint8_t(bits);
        items.push_back(std::move(item));
    }
    return items;
}
