// config.json parsing with range checks on every dimension the model uses.
#include "ModelConfig.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../EngineError.h"
#include "BoundedJson.h"

namespace engine {

// Tokenizer files fail with TokenizerError and everything else with ModelError; the lambda always
// throws, so no call to fail returns.
std::string readTextFile(const std::string& path, const char* kind, std::uint64_t maxBytes) {
    const bool tokenizer = std::string(kind) == "tokenizer";
    auto fail = [&](const std::string& what) {
        if (tokenizer) throw TokenizerError(path + ": " + what);
        throw ModelError(path + ": " + what);
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(std::string("cannot open ") + kind + ": " + std::strerror(errno));
    // In blocks, so that a file larger than the bound (or growing) is never held whole.
    std::string text;
    char block[1 << 16];
    // read fails on the last, partial block but still sets gcount, so that block is appended; the
    // loop ends when a read yields nothing.
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        text.append(block, size_t(in.gcount()));
        // The check after each block keeps at most maxBytes plus one 64 KiB block in memory.
        if (text.size() > maxBytes)
            fail(std::string("the ") + kind + " file is larger than " + std::to_string(maxBytes) +
                 " bytes, far more than a Whisper model's");
    }
    // bad() marks a real read error, whereas the failbit set at end of file is expected.
    if (in.bad()) fail(std::string("cannot read ") + kind + ": " + std::strerror(errno));
    return text;
}

ModelConfig ModelConfig::parse(const std::string& text, const std::string& path) {
    using nlohmann::json;
    json j;
    std::string why;
    if (!parseBoundedJson(text, j, why))
        throw ModelError(path + ": not a JSON object (" + why + ")");
    if (!j.is_object()) throw ModelError(path + ": not a JSON object");
    // A fallback of -1 makes the key required; a fallback given for a missing key is returned
    // without the range check.
    auto get = [&](const char* key, int lo, int hi, int fallback = -1) {
        auto it = j.find(key);
        if (it == j.end()) {
            if (fallback >= 0) return fallback;
            throw ModelError(path + ": key \"" + key + "\" is missing");
        }
        if (!it->is_number_integer())
            throw ModelError(path + ": \"" + key + "\" is " + describeJson(*it) +
                             ", expected an integer");
        const auto v = it->get<int64_t>();
        // The range check comes before the narrowing to int; when lo equals hi the message names
        // the single accepted value.
        if (v < lo || v > hi)
            throw ModelError(
                path + ": \"" + key + "\" is " + std::to_string(v) + ", expected " +
                (lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi)) +
                " for a Whisper model");
        return int(v);
    };
    ModelConfig c;
    // d_model is read first because the feed-forward fallbacks and the head check use it: a width
    // of 512 defaults both FFN sizes to 2048.
    c.dModel = get("d_model", 1, kMaxModelWidth);
    c.encoderLayers = get("encoder_layers", 1, kMaxLayers);
    c.decoderLayers = get("decoder_layers", 1, kMaxLayers);
    c.encoderHeads = get("encoder_attention_heads", 1, kMaxHeads);
    c.decoderHeads = get("decoder_attention_heads", 1, kMaxHeads);
    c.encoderFfn = get("encoder_ffn_dim", 1, 4 * kMaxModelWidth, 4 * c.dModel);
    c.decoderFfn = get("decoder_ffn_dim", 1, 4 * kMaxModelWidth, 4 * c.dModel);
    c.nMels = get("num_mel_bins", 1, kMaxMelBins);
    c.vocabSize = get("vocab_size", 1, kMaxVocabulary);
    // Both bounds and the default are kSourcePositions, so any other value is rejected.
    c.maxSourcePositions =
        get("max_source_positions", kSourcePositions, kSourcePositions, kSourcePositions);
    c.maxTargetPositions = get("max_target_positions", 1, kMaxTargetPositions, 448);
    // Each head must get a whole share of the width, such as 512 / 8 = 64; a width of 500 with 8
    // heads is rejected.
    if (c.dModel % c.encoderHeads != 0 || c.dModel % c.decoderHeads != 0)
        throw ModelError(path + ": d_model " + std::to_string(c.dModel) +
                         " is not a multiple of the attention head counts");
    return c;
}

ModelConfig ModelConfig::load(const std::string& path) {
    // The path is passed along only so that error messages can name the file.
    return parse(readTextFile(path, "model config", kMaxConfigBytes), path);
}

}  // namespace engine
