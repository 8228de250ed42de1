// The shard list of a sharded safetensors model, read from model.safetensors.index.json.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace engine {

class SafetensorsIndex {
public:
    // The distinct file names that "weight_map" points to, in order of first appearance.
    // Throws std::invalid_argument naming what is wrong when the text is not such an index.
    static std::vector<std::string> shardFiles(const std::string& json);
};

}  // namespace engine
