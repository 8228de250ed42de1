// libFuzzer target: config.json parsing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/EngineError.h"
#include "engine/io/ModelConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Only engine::EngineError counts as a rejected input and is swallowed; any other exception or
    // a crash reaches libFuzzer as a finding.
    try {
        engine::ModelConfig::parse(std::string(reinterpret_cast<const char*>(data), size), "fuzz/config.json");
    } catch (const engine::EngineError&) {
    }
    return 0;
}
