// libFuzzer target: tokenizer.json parsing, then decoding every id the tokenizer knows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/EngineError.h"
#include "engine/text/Tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const auto t = engine::Tokenizer::parse(std::string(reinterpret_cast<const char*>(data), size),
                                                "fuzz/tokenizer.json");
        std::vector<int> ids;
        // Ids run from 0 to the tokenizer's size, capped at 4096 to bound each run; a size of 10
        // gives ids 0 to 9.
        for (int id = 0; id < t.size() && id < 4096; ++id) ids.push_back(id);
        // Both settings of decode's second argument are run over the same ids.
        t.decode(ids, false);
        t.decode(ids, true);
    } catch (const engine::EngineError&) {
    }
    return 0;
}
