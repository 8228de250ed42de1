// JSON that comes from outside the program (model files, the shard index): parsed with a bound
// on nesting, and shown in messages only as short excerpts.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace engine {

// Far deeper than any model file nests (tokenizer.json: about 6 levels), shallow enough that
// nothing recursing over a parsed value can exhaust the stack.
constexpr int kMaxJsonDepth = 32;

// Parses `text` as one JSON document nested at most kMaxJsonDepth levels. On failure returns
// false with `error` set to a short reason: "not valid JSON: error at byte 812", "not valid
// JSON: a number out of range" or "nested deeper than 32 levels". Never throws.
bool parseBoundedJson(std::string_view text, nlohmann::json& out, std::string& error);

// At most `limit` bytes of untrusted text for a message: printable ASCII kept, every other byte
// shown as '?', and "..." when cut.
std::string excerpt(std::string_view text, std::size_t limit = 64);

// A JSON value for a message, without recursing into it: numbers, booleans and null as
// written, strings excerpted, arrays and objects by their size alone.
std::string describeJson(const nlohmann::json& value);

}  // namespace engine
