// The Whisper dimensions read from a Hugging Face config.json.
#pragma once

#include <string>

namespace engine {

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
    int maxSourcePositions = 0;  // encoder frames after the stride-2 convolution (1500)
    int maxTargetPositions = 0;  // decoder context (448)

    // English-only vocabularies stop at 51 864 entries (the reference implementation's rule);
    // their tokenizer.json still lists the language tokens, so the tokenizer cannot tell.
    bool isMultilingual() const { return vocabSize >= 51865; }

    // Throws ModelError naming `path` and the offending key.
    static ModelConfig parse(const std::string& text, const std::string& path);
    static ModelConfig load(const std::string& path);
};

// Reads a whole file; throws the given error type's base (EngineError subclasses) via `kind`.
std::string readTextFile(const std::string& path, const char* kind);

}  // namespace engine
