// zlib compression ratio of a UTF-8 string.
#include "CompressionRatio.h"

#include <zlib.h>

#include <vector>

#include "../EngineError.h"

namespace engine {

// Returns input bytes over compressed bytes; empty text gives 0 rather than a division, and
// compressBound sizes the buffer so compress2 always has room for the whole output.
double compressionRatio(const std::string& text) {
    if (text.empty()) return 0.0;
    uLongf size = compressBound(uLong(text.size()));
    std::vector<Bytef> out(size);
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        throw ArgumentError("zlib could not compress " + std::to_string(text.size()) + " bytes of text");
    // compress2 has replaced size with the compressed length, so 100 bytes compressing to 40 give
    // 2.5.
    return double(text.size()) / double(size);
}

}  // namespace engine
