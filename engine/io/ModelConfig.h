// The Whisper dimensions read from a Hugging Face config.json.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace engine {

// Bounds of a Whisper model's dimensions, well above every released size (large-v3: d_model
// 1280, 32 layers, 20 heads, vocabulary 51 866), so that nothing sized by a config.json is
// absurd before the weights are checked against it.
constexpr int kMaxModelWidth = 4096;
constexpr int kMaxLayers = 64;
constexpr int kMaxHeads = 64;
constexpr int kMaxVocabulary = 1 << 17;
constexpr int kMaxTargetPositions = 4096;
constexpr int kMaxMelBins = 256;
// Every window is 3000 mel frames, halved by the encoder's strided convolution.
constexpr int kSourcePositions = 1500;
// config.json and tokenizer.json are read whole; Whisper's are 2 kB and 2.5 MB.
constexpr std::uint64_t kMaxConfigBytes = 4u << 20;
constexpr std::uint64_t kMaxTokenizerBytes = 32u << 20;

struct ModelConfig {
    int dModel = 0;
    int encoderLayers = 0;
    int decoderLayers = 0;
    int encoderHeads = 0;
    int decoderHeads = 0;
    int encoderFfn = 0;
    int decoderFfn = 0;
    int nMels = 0;
    int vocabSize = 0;
    int maxSourcePositions = 0;  // encoder frames after the stride-2 convolution (kSourcePositions)
    int maxTargetPositions = 0;  // decoder context (448)

    // English-only vocabularies stop at 51 864 entries (the reference implementation's rule);
    // their tokenizer.json still lists the language tokens, so the tokenizer cannot tell.
    bool isMultilingual() const { return vocabSize >= 51865; }

    // Throws ModelError naming `path` and the offending key.
    static ModelConfig parse(const std::string& text, const std::string& path);
    static ModelConfig load(const std::string& path);
};

// Reads a whole file of at most `maxBytes`; throws TokenizerError when `kind` is "tokenizer",
// else ModelError.
std::string readTextFile(const std::string& path, const char* kind,
                         std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max());

}  // namespace engine
