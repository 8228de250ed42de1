// Whisper encoder and decoder on a Backend; weights validated against config.json at load.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../io/ModelConfig.h"
#include "../io/SafetensorsFile.h"
#include "../ops/AlignedVector.h"
#include "../ops/Backend.h"

namespace engine {

// Key/value caches of one 30 s window. Dimension legend: T tokens so far, S encoder frames
// (1500), D d_model.
// Caches are kept in the backend's storage type.
struct DecoderState {
    int length = 0;                    // tokens already in the self-attention cache
    std::vector<StoredMatrix> selfK;   // per layer (maxTarget, D)
    std::vector<StoredMatrix> selfV;
    std::unique_ptr<CrossSource> cross;  // the window's encoder output (S, D), as the backend keeps it
};

class WhisperModel {
public:
    // Loads `dir`/model.safetensors with `config`; every tensor's name, dtype and shape is
    // checked first. Throws ModelError naming the file, the tensor and the expected shape.
    WhisperModel(const ModelConfig& config, const SafetensorsFile& weights, Backend& backend);
    ~WhisperModel();

    const ModelConfig& config() const { return config_; }
    Backend& backend() { return backend_; }

    // mel: (nMels, 3000) -> encoder output (1500, D).
    std::vector<float> encode(const std::vector<float>& mel);

    // Starts a window: hands encoderOut (S, D) to the backend as the cross-attention source.
    DecoderState startWindow(const std::vector<float>& encoderOut);
    // The same into `state`, reusing its buffers when their shapes fit.
    void startWindow(const std::vector<float>& encoderOut, DecoderState& state);
    // Appends `tokens` at positions state.length..; returns the logits (rows, vocab) of the
    // last token, or of every new token when allPositions.
    std::vector<float> decode(DecoderState& state, const std::vector<int>& tokens,
                              bool allPositions = false);

private:
    struct Linear {
        std::unique_ptr<PreparedLinear> w;
    };
    struct Norm {
        std::vector<float> gamma, beta;
    };
    struct Attention {
        Linear q, k, v, out;
    };
    struct EncoderLayer {
        Norm attnNorm, mlpNorm;
        Linear qkv;  // query, key and value projections as one (3 D, D) product
        Linear out;
        Linear fc1, fc2;
    };
    struct DecoderLayer {
        Norm selfNorm, crossNorm, mlpNorm;
        Linear selfQkv;  // self-attention query, key and value projections as one (3 D, D) product
        Linear selfOut;
        Attention cross;
        Linear fc1, fc2;
    };

    Linear loadLinear(const SafetensorsFile& f, const std::string& prefix, int out, int in,
                      bool bias, int kernel = 1, LinearUse use = LinearUse::Window);
    Linear loadQkv(const SafetensorsFile& f, const std::string& prefix, int dim,
                   LinearUse use = LinearUse::Window);
    Norm loadNorm(const SafetensorsFile& f, const std::string& prefix, int dim);
    std::vector<float> loadTensor(const SafetensorsFile& f, const std::string& name,
                                  const std::vector<int64_t>& shape);
    // The tensor's values into loadBuffer_ from element `at` on. The caller sizes the buffer for
    // everything it loads at once: growing it would move what is already there.
    float* loadIntoBuffer(const SafetensorsFile& f, const std::string& name,
                          const std::vector<int64_t>& shape, size_t at);
    void layerNorm(const Norm& n, const float* x, int rows, float* y);
    // linear(w, layerNorm(x)) into y; the norm's output goes to the workspace when kept at all.
    void normalizedLinear(const Norm& n, const float* x, int rows, const Linear& w, float* y);
    void mlp(const Linear& fc1, const Linear& fc2, const Norm& norm, float* x, int rows);

    // Buffers reused across calls, so that no pass allocates (and faults in) fresh pages.
    struct Workspace {
        AlignedVector<float> x, h, q, a, o, qkv, cols, embedding;
    };
    float* embeddingRow(int token, AlignedVector<float>& scratch) const;

    ModelConfig config_;
    Backend& backend_;
    Workspace work_;
    // Weights pass through one fp32 buffer on their way to the backend: fresh pages for every
    // tensor would cost more than the conversions (the kernel zeroes each page it hands out).
    std::vector<float> loadBuffer_;
    Linear conv1_, conv2_;  // as (D, C_in * 3) matrices over im2col columns
    std::vector<float> encoderPositions_;  // (S, D)
    std::vector<EncoderLayer> encoderLayers_;
    Norm encoderNorm_;
    // (vocab, D): 16-bit files keep their 16-bit values (exact, half the memory); else fp32.
    DType embeddingType_ = DType::F32;
    std::vector<float> tokenEmbedding_;
    std::vector<uint16_t> tokenEmbedding16_;
    std::vector<float> decoderPositions_;   // (maxTarget, D)
    std::vector<DecoderLayer> decoderLayers_;
    Norm decoderNorm_;
    Linear logitsProjection_;  // tied to the token embedding
};

}  // namespace engine
