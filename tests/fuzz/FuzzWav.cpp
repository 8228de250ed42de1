// libFuzzer target: the WAV reader and the conversion to 16 kHz mono.
#include <cstddef>
#include <cstdint>

#include "engine/EngineError.h"
#include "engine/io/WavReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const auto audio = engine::parseWav(data, size, "fuzz.wav");
        if (audio.frames() < 100000) engine::toMono16k(audio);
    } catch (const engine::EngineError&) {
    }
    return 0;
}
