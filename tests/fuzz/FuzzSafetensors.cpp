// libFuzzer target: the safetensors header parser and tensor conversions.
#include <cstddef>
#include <cstdint>

#include "engine/EngineError.h"
#include "engine/io/SafetensorsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const auto f = engine::SafetensorsFile::fromMemory(data, size, "fuzz.safetensors");
        // Walks every tensor the parsed header declares, so the conversions below run with
        // whatever offsets and shapes the input claims.
        for (const auto& [name, t] : f.tensors()) {
            // The dtype picks the conversion: F32, F16 and BF16 go through floats, I64 and I32
            // through ints; other dtypes are parsed only.
            if (t.dtype == engine::DType::F32 || t.dtype == engine::DType::F16 || t.dtype == engine::DType::BF16)
                f.floats(name);
            else if (t.dtype == engine::DType::I64 || t.dtype == engine::DType::I32)
                f.ints(name);
        }
    } catch (const engine::EngineError&) {
    }
    return 0;
}
