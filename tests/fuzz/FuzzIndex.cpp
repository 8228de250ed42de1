// libFuzzer target: model.safetensors.index.json parsing.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "engine/io/SafetensorsIndex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A std::invalid_argument counts as rejection; any other exception escapes.
    try {
        // The view wraps the fuzzer's bytes without copying and no NUL follows them, so reads
        // beyond size are caught.
        engine::SafetensorsIndex::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
