// The tensors a Whisper checkpoint holds for its config.json, and the check of a weights file
// against them, made before anything sized by the config or the file is allocated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../io/ModelConfig.h"
#include "../io/SafetensorsFile.h"

namespace engine {

struct ExpectedTensor {
    std::string name;
    std::vector<int64_t> shape;
    bool optional = false;  // the encoder's positions: computed as sinusoids when absent
};

// Every tensor WhisperModel loads, in load order.
std::vector<ExpectedTensor> whisperTensors(const ModelConfig& config);

// Throws ModelError naming the file, the first tensor that is missing or has another shape or
// a dtype other than F32, F16 or BF16, and the shape config.json expects.
void checkWhisperWeights(const ModelConfig& config, const SafetensorsFile& weights);

}  // namespace engine
