// config.json parsing with range checks on every dimension the model uses.
#include "ModelConfig.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../EngineError.h"

namespace engine {

std::string readTextFile(const std::string& path, const char* kind) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const std::string msg = path + ": cannot open " + kind + ": " + std::strerror(errno);
        if (std::string(kind) == "tokenizer") throw TokenizerError(msg);
        throw ModelError(msg);
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

ModelConfig ModelConfig::parse(const std::string& text, const std::string& path) {
    using nlohmann::json;
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw ModelError(path + ": not a JSON object");
    auto get = [&](const char* key, int lo, int hi, int fallback = -1) {
        auto it = j.find(key);
        if (it == j.end()) {
            if (fallback >= 0) return fallback;
            throw ModelError(path + ": key \"" + key + "\" is missing");
        }
        if (!it->is_number_integer())
            throw ModelError(path + ": \"" + key + "\" is " + it->dump() + ", expected an integer");
        const auto v = it->get<int64_t>();
        if (v < lo || v > hi)
            throw ModelError(path + ": \"" + key + "\" is " + std::to_string(v) +
                             ", expected " + std::to_string(lo) + " to " + std::to_string(hi));
        return int(v);
    };
    ModelConfig c;
    c.dModel = get("d_model", 1, 16384);
    c.encoderLayers = get("encoder_layers", 1, 256);
    c.decoderLayers = get("decoder_layers", 1, 256);
    c.encoderHeads = get("encoder_attention_heads", 1, 1024);
    c.decoderHeads = get("decoder_attention_heads", 1, 1024);
    c.encoderFfn = get("encoder_ffn_dim", 1, 1 << 18, 4 * c.dModel);
    c.decoderFfn = get("decoder_ffn_dim", 1, 1 << 18, 4 * c.dModel);
    c.nMels = get("num_mel_bins", 1, 1024);
    c.vocabSize = get("vocab_size", 1, 1 << 22);
    c.maxSourcePositions = get("max_source_positions", 1, 1 << 20, 1500);
    c.maxTargetPositions = get("max_target_positions", 1, 1 << 20, 448);
    if (c.dModel % c.encoderHeads != 0 || c.dModel % c.decoderHeads != 0)
        throw ModelError(path + ": d_model " + std::to_string(c.dModel) +
                         " is not a multiple of the attention head counts");
    return c;
}

ModelConfig ModelConfig::load(const std::string& path) {
    return parse(readTextFile(path, "model config"), path);
}

}  // namespace engine
