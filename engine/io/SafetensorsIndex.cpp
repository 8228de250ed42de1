// model.safetensors.index.json through the bounded JSON parser; shards collected in a set.
#include "SafetensorsIndex.h"

#include <algorithm>
#include <set>

#include "BoundedJson.h"

namespace engine {

// Rejects a name no longer than the suffix (so ".safetensors" alone), one longer than 200, one
// that starts with a dot or contains "..", and any character other than letters, digits, '-', '_'
// and '.'. With no '/' allowed, a shard name cannot reach outside the index's folder.
bool isPlainShardName(std::string_view name) {
    constexpr std::string_view suffix = ".safetensors";
    // A shard's temporary download name adds about 30 bytes; file names end at 255.
    constexpr std::size_t maxLength = 200;
    if (name.size() <= suffix.size() || name.size() > maxLength || name.front() == '.' ||
        name.find("..") != std::string_view::npos ||
        name.substr(name.size() - suffix.size()) != suffix)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
}

SafetensorsIndex SafetensorsIndex::parse(std::string_view text) {
    nlohmann::json document;
    std::string why;
    if (!parseBoundedJson(text, document, why))
        throw std::invalid_argument("it is not a JSON object (" + why + ")");
    if (!document.is_object()) throw std::invalid_argument("it is not a JSON object");
    const auto map = document.find("weight_map");
    if (map == document.end()) throw std::invalid_argument("it has no \"weight_map\"");
    if (!map->is_object()) throw std::invalid_argument("its \"weight_map\" is not an object");
    if (map->empty()) throw std::invalid_argument("its \"weight_map\" is empty");

    SafetensorsIndex index;
    index.weightMap.reserve(map->size());
    std::set<std::string> shards;
    // nlohmann::json's default object type iterates in key order, so weightMap comes out sorted by
    // tensor name.
    for (auto entry = map->begin(); entry != map->end(); ++entry) {
        if (!entry->is_string())
            throw std::invalid_argument("the \"weight_map\" value of \"" + excerpt(entry.key()) +
                                        "\" is " + describeJson(*entry) + ", not a file name");
        const std::string& file = entry->get_ref<const std::string&>();
        // Each distinct file name is checked once, when it is first inserted into the set.
        if (shards.insert(file).second && !isPlainShardName(file))
            throw std::invalid_argument("it names the shard \"" + excerpt(file) +
                                        "\", which is not a plain .safetensors file name");
        index.weightMap.emplace_back(entry.key(), file);
    }
    // Whisper large in fp32 is two shards of the usual 5 GB; every shard costs a request and a
    // mapping.
    constexpr std::size_t maxShards = 256;
    // The count is of distinct names, so many tensors in one shard count as one shard.
    if (shards.size() > maxShards)
        throw std::invalid_argument("it names " + std::to_string(shards.size()) +
                                    " shards, more than " + std::to_string(maxShards));
    // The std::set yields the names sorted and without duplicates.
    index.shards.assign(shards.begin(), shards.end());
    return index;
}

std::vector<std::string> SafetensorsIndex::shardFiles(std::string_view text) {
    return parse(text).shards;
}

}  // namespace engine
