// The shard list of a sharded safetensors model, read from model.safetensors.index.json.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine {

struct SafetensorsIndex {
    // Tensor name -> shard file name, by tensor name.
    std::vector<std::pair<std::string, std::string>> weightMap;
    // The distinct shard file names, sorted.
    std::vector<std::string> shards;

    // Throws std::invalid_argument saying what is wrong when the text is not such an index,
    // names a shard that is not a plain file name ending in ".safetensors", or names more than
    // 256 shards.
    static SafetensorsIndex parse(std::string_view json);
    // The distinct shard file names of `json`, sorted; throws as parse does.
    static std::vector<std::string> shardFiles(std::string_view json);
};

// True for a plain file name ending in ".safetensors", as a shard must be: letters, digits,
// '-', '_' and '.', no leading dot, no "..", and short enough for a temporary name beside it.
bool isPlainShardName(std::string_view name);

}  // namespace engine
