// Whisper's tensor names and shapes (D = d_model, F = feed-forward width), in load order.
#include "WhisperWeights.h"

#include "../EngineError.h"

namespace engine {

namespace {

// Formats a shape for error messages, e.g. {80} becomes "[80]".
std::string shapeText(const std::vector<int64_t>& s) {
    std::string t = "[";
    for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
    return t + "]";
}

}  // namespace

// Lists every tensor in the order WhisperModel's constructor loads them, with shapes derived from
// the config alone.
std::vector<ExpectedTensor> whisperTensors(const ModelConfig& c) {
    const int64_t D = c.dModel;
    std::vector<ExpectedTensor> all;
    // Entries are required unless the call passes optional = true.
    auto add = [&](const std::string& name, std::vector<int64_t> shape, bool optional = false) {
        all.push_back({name, std::move(shape), optional});
    };
    auto norm = [&](const std::string& p) {
        add(p + ".weight", {D});
        add(p + ".bias", {D});
    };
    auto linear = [&](const std::string& p, int64_t out, int64_t in, bool bias = true) {
        add(p + ".weight", {out, in});
        if (bias) add(p + ".bias", {out});
    };
    auto attention = [&](const std::string& p) {
        linear(p + ".q_proj", D, D);
        // Key projections carry no bias, in self-attention and cross-attention alike.
        linear(p + ".k_proj", D, D, false);
        linear(p + ".v_proj", D, D);
        linear(p + ".out_proj", D, D);
    };
    const std::string enc = "model.encoder.", dec = "model.decoder.";
    // Convolutions are (out, in, kernel) with kernel 3.
    add(enc + "conv1.weight", {D, c.nMels, 3});
    add(enc + "conv1.bias", {D});
    add(enc + "conv2.weight", {D, D, 3});
    add(enc + "conv2.bias", {D});
    // This is the only optional entry: when the file lacks it, the model computes sinusoids
    // instead.
    add(enc + "embed_positions.weight", {c.maxSourcePositions, D}, true);
    for (int i = 0; i < c.encoderLayers; ++i) {
        const std::string p = enc + "layers." + std::to_string(i);
        norm(p + ".self_attn_layer_norm");
        attention(p + ".self_attn");
        norm(p + ".final_layer_norm");
        linear(p + ".fc1", c.encoderFfn, D);
        linear(p + ".fc2", D, c.encoderFfn);
    }
    norm(enc + "layer_norm");
    add(dec + "embed_tokens.weight", {c.vocabSize, D});
    add(dec + "embed_positions.weight", {c.maxTargetPositions, D});
    for (int i = 0; i < c.decoderLayers; ++i) {
        const std::string p = dec + "layers." + std::to_string(i);
        norm(p + ".self_attn_layer_norm");
        attention(p + ".self_attn");
        norm(p + ".encoder_attn_layer_norm");
        attention(p + ".encoder_attn");
        norm(p + ".final_layer_norm");
        linear(p + ".fc1", c.decoderFfn, D);
        linear(p + ".fc2", D, c.decoderFfn);
    }
    norm(dec + "layer_norm");
    return all;
}

void checkWhisperWeights(const ModelConfig& config, const SafetensorsFile& f) {
    for (const ExpectedTensor& e : whisperTensors(config)) {
        if (!f.has(e.name)) {
            // A missing optional tensor is skipped, but a present one still gets the shape and
            // dtype checks below.
            if (e.optional) continue;
            throw ModelError(f.path() + ": tensor \"" + e.name + "\" is missing (expected shape " +
                             shapeText(e.shape) + ")");
        }
        const TensorInfo& t = f.tensor(e.name);
        // Presence, shape and dtype are checked in turn, and the first mismatch throws, naming the
        // file, the tensor and the expected value.
        if (t.shape != e.shape)
            throw ModelError(f.path() + ": tensor \"" + e.name + "\" has shape " +
                             shapeText(t.shape) + ", expected " + shapeText(e.shape) +
                             " from config.json");
        if (t.dtype != DType::F32 && t.dtype != DType::F16 && t.dtype != DType::BF16)
            throw ModelError(f.path() + ": tensor \"" + e.name + "\" has dtype " +
                             dtypeName(t.dtype) + ", expected F32, F16 or BF16");
    }
}

}  // namespace engine
