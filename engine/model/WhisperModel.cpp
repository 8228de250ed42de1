// Pre-norm transformer blocks; convolutions as im2col followed by a prepared matrix product.
#include "WhisperModel.h"

#include <cmath>
#include <cstring>

#include "../EngineError.h"
#include "../io/SafetensorsFile.h"

namespace engine {

namespace {

constexpr float kLayerNormEps = 1e-5f;

std::string shapeText(const std::vector<int64_t>& s) {
    std::string t = "[";
    for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
    return t + "]";
}

// x: (C, T) when channelsFirst, else (T, C). Returns (Tout, C * 3) with column c*3 + kk holding
// input time t*stride + kk - 1 (zero outside), matching PyTorch's (out, in, kernel) weights.
std::vector<float> im2col(const float* x, int C, int T, bool channelsFirst, int stride, int& Tout) {
    Tout = (T + 2 - 3) / stride + 1;
    std::vector<float> cols(size_t(Tout) * C * 3, 0.f);
#pragma omp parallel for schedule(static)
    for (int t = 0; t < Tout; ++t) {
        float* row = cols.data() + size_t(t) * C * 3;
        for (int kk = 0; kk < 3; ++kk) {
            const int src = t * stride + kk - 1;
            if (src < 0 || src >= T) continue;
            for (int c = 0; c < C; ++c)
                row[c * 3 + kk] = channelsFirst ? x[size_t(c) * T + src] : x[size_t(src) * C + c];
        }
    }
    return cols;
}

}  // namespace

std::vector<float> WhisperModel::loadTensor(const SafetensorsFile& f, const std::string& name,
                                            const std::vector<int64_t>& shape) {
    if (!f.has(name)) throw ModelError(f.path() + ": tensor \"" + name + "\" is missing (expected shape " + shapeText(shape) + ")");
    const auto& t = f.tensor(name);
    if (t.shape != shape)
        throw ModelError(f.path() + ": tensor \"" + name + "\" has shape " + shapeText(t.shape) +
                         ", expected " + shapeText(shape) + " from config.json");
    if (t.dtype != DType::F32 && t.dtype != DType::F16 && t.dtype != DType::BF16)
        throw ModelError(f.path() + ": tensor \"" + name + "\" has dtype " + dtypeName(t.dtype) +
                         ", expected F32, F16 or BF16");
    auto values = f.floats(name);
    f.releasePages(name);
    return values;
}

WhisperModel::Linear WhisperModel::loadLinear(const SafetensorsFile& f, const std::string& prefix,
                                              int out, int in, bool bias, int kernel) {
    std::vector<int64_t> shape{out, in};
    if (kernel > 1) shape.push_back(kernel);
    const auto w = loadTensor(f, prefix + ".weight", shape);
    std::vector<float> b;
    if (bias) b = loadTensor(f, prefix + ".bias", {out});
    Linear l;
    l.w = backend_.prepareLinear(w.data(), bias ? b.data() : nullptr, out, in * kernel);
    return l;
}

WhisperModel::Norm WhisperModel::loadNorm(const SafetensorsFile& f, const std::string& prefix,
                                          int dim) {
    return Norm{loadTensor(f, prefix + ".weight", {dim}), loadTensor(f, prefix + ".bias", {dim})};
}

WhisperModel::WhisperModel(const ModelConfig& c, const SafetensorsFile& f, Backend& backend)
    : config_(c), backend_(backend) {
    const int D = c.dModel;
    // Check every tensor's presence and shape before the (slower) preparation.
    const std::string enc = "model.encoder.", dec = "model.decoder.";
    conv1_ = loadLinear(f, enc + "conv1", D, c.nMels, true, 3);
    conv2_ = loadLinear(f, enc + "conv2", D, D, true, 3);
    const std::string encPos = enc + "embed_positions.weight";
    if (f.has(encPos)) {
        encoderPositions_ = loadTensor(f, encPos, {c.maxSourcePositions, D});
    } else {  // sinusoids, as the reference computes them
        encoderPositions_.resize(size_t(c.maxSourcePositions) * D);
        const int half = D / 2;
        const double step = std::log(10000.0) / (half - 1);
        for (int t = 0; t < c.maxSourcePositions; ++t)
            for (int i = 0; i < half; ++i) {
                const double a = t * std::exp(-step * i);
                encoderPositions_[size_t(t) * D + i] = float(std::sin(a));
                encoderPositions_[size_t(t) * D + half + i] = float(std::cos(a));
            }
    }
    auto loadAttention = [&](const std::string& p) {
        Attention a;
        a.q = loadLinear(f, p + ".q_proj", D, D, true);
        a.k = loadLinear(f, p + ".k_proj", D, D, false);
        a.v = loadLinear(f, p + ".v_proj", D, D, true);
        a.out = loadLinear(f, p + ".out_proj", D, D, true);
        return a;
    };
    for (int i = 0; i < c.encoderLayers; ++i) {
        const std::string p = enc + "layers." + std::to_string(i);
        EncoderLayer l;
        l.attnNorm = loadNorm(f, p + ".self_attn_layer_norm", D);
        l.attn = loadAttention(p + ".self_attn");
        l.mlpNorm = loadNorm(f, p + ".final_layer_norm", D);
        l.fc1 = loadLinear(f, p + ".fc1", c.encoderFfn, D, true);
        l.fc2 = loadLinear(f, p + ".fc2", D, c.encoderFfn, true);
        encoderLayers_.push_back(std::move(l));
    }
    encoderNorm_ = loadNorm(f, enc + "layer_norm", D);
    tokenEmbedding_ = loadTensor(f, dec + "embed_tokens.weight", {c.vocabSize, D});
    decoderPositions_ = loadTensor(f, dec + "embed_positions.weight", {c.maxTargetPositions, D});
    for (int i = 0; i < c.decoderLayers; ++i) {
        const std::string p = dec + "layers." + std::to_string(i);
        DecoderLayer l;
        l.selfNorm = loadNorm(f, p + ".self_attn_layer_norm", D);
        l.self = loadAttention(p + ".self_attn");
        l.crossNorm = loadNorm(f, p + ".encoder_attn_layer_norm", D);
        l.cross = loadAttention(p + ".encoder_attn");
        l.mlpNorm = loadNorm(f, p + ".final_layer_norm", D);
        l.fc1 = loadLinear(f, p + ".fc1", c.decoderFfn, D, true);
        l.fc2 = loadLinear(f, p + ".fc2", D, c.decoderFfn, true);
        decoderLayers_.push_back(std::move(l));
    }
    decoderNorm_ = loadNorm(f, dec + "layer_norm", D);
    logitsProjection_.w = backend_.prepareLinear(tokenEmbedding_.data(), nullptr, c.vocabSize, D);
}

WhisperModel::~WhisperModel() = default;

void WhisperModel::layerNorm(const Norm& n, const float* x, int rows, float* y) {
    backend_.layerNorm(x, rows, config_.dModel, n.gamma.data(), n.beta.data(), kLayerNormEps, y);
}

void WhisperModel::mlp(const Linear& fc1, const Linear& fc2, const Norm& norm, int ffn,
                       std::vector<float>& x, int rows) {
    const int D = config_.dModel;
    std::vector<float> h(size_t(rows) * D), hidden(size_t(rows) * ffn), out(size_t(rows) * D);
    layerNorm(norm, x.data(), rows, h.data());
    backend_.linear(*fc1.w, h.data(), rows, hidden.data());
    backend_.gelu(hidden.data(), hidden.size());
    backend_.linear(*fc2.w, hidden.data(), rows, out.data());
    backend_.addInPlace(x.data(), out.data(), out.size());
}

std::vector<float> WhisperModel::encode(const std::vector<float>& mel) {
    const int D = config_.dModel, nMels = config_.nMels;
    const size_t expected = size_t(nMels) * 2 * config_.maxSourcePositions;
    if (mel.size() != expected)
        throw ArgumentError("encoder input has " + std::to_string(mel.size()) + " values, expected " +
                            std::to_string(nMels) + " x " + std::to_string(2 * config_.maxSourcePositions));
    const int frames = 2 * config_.maxSourcePositions;
    int T1 = 0, T2 = 0;
    auto cols1 = im2col(mel.data(), nMels, frames, true, 1, T1);
    std::vector<float> h1(size_t(T1) * D);
    backend_.linear(*conv1_.w, cols1.data(), T1, h1.data());
    backend_.gelu(h1.data(), h1.size());
    cols1 = {};
    auto cols2 = im2col(h1.data(), D, T1, false, 2, T2);
    std::vector<float> x(size_t(T2) * D);
    backend_.linear(*conv2_.w, cols2.data(), T2, x.data());
    backend_.gelu(x.data(), x.size());
    cols2 = {};
    backend_.addInPlace(x.data(), encoderPositions_.data(), x.size());

    const int S = T2, H = config_.encoderHeads;
    std::vector<float> h(size_t(S) * D), q(h.size()), k(h.size()), v(h.size()), a(h.size()), o(h.size());
    for (auto& l : encoderLayers_) {
        layerNorm(l.attnNorm, x.data(), S, h.data());
        backend_.linear(*l.attn.q.w, h.data(), S, q.data());
        backend_.linear(*l.attn.k.w, h.data(), S, k.data());
        backend_.linear(*l.attn.v.w, h.data(), S, v.data());
        backend_.attention(q.data(), D, k.data(), D, v.data(), D, S, S, H, D / H, false, 0, a.data(), D);
        backend_.linear(*l.attn.out.w, a.data(), S, o.data());
        backend_.addInPlace(x.data(), o.data(), o.size());
        mlp(l.fc1, l.fc2, l.mlpNorm, config_.encoderFfn, x, S);
    }
    std::vector<float> out(x.size());
    layerNorm(encoderNorm_, x.data(), S, out.data());
    return out;
}

DecoderState WhisperModel::startWindow(const std::vector<float>& encoderOut) {
    const int D = config_.dModel;
    if (encoderOut.empty() || encoderOut.size() % size_t(D) != 0)
        throw ArgumentError("encoder output of " + std::to_string(encoderOut.size()) +
                            " values is not a whole number of rows of " + std::to_string(D));
    DecoderState s;
    s.sourceLength = int(encoderOut.size() / size_t(D));
    for (auto& l : decoderLayers_) {
        s.selfK.emplace_back(size_t(config_.maxTargetPositions) * D);
        s.selfV.emplace_back(size_t(config_.maxTargetPositions) * D);
        s.crossK.emplace_back(encoderOut.size());
        s.crossV.emplace_back(encoderOut.size());
        backend_.linear(*l.cross.k.w, encoderOut.data(), s.sourceLength, s.crossK.back().data());
        backend_.linear(*l.cross.v.w, encoderOut.data(), s.sourceLength, s.crossV.back().data());
    }
    return s;
}

std::vector<float> WhisperModel::decode(DecoderState& s, const std::vector<int>& tokens,
                                        bool allPositions) {
    const int D = config_.dModel, H = config_.decoderHeads, n = int(tokens.size());
    if (n == 0) throw ArgumentError("decode called with no tokens");
    if (s.length + n > config_.maxTargetPositions)
        throw ArgumentError("decoder context of " + std::to_string(s.length + n) +
                            " tokens exceeds max_target_positions " + std::to_string(config_.maxTargetPositions));
    std::vector<float> x(size_t(n) * D);
    for (int i = 0; i < n; ++i) {
        const int t = tokens[size_t(i)];
        if (t < 0 || t >= config_.vocabSize)
            throw ArgumentError("token id " + std::to_string(t) + " is outside the vocabulary of " +
                                std::to_string(config_.vocabSize));
        const float* e = tokenEmbedding_.data() + size_t(t) * D;
        const float* p = decoderPositions_.data() + size_t(s.length + i) * D;
        for (int d = 0; d < D; ++d) x[size_t(i) * D + d] = e[d] + p[d];
    }
    std::vector<float> h(x.size()), q(x.size()), a(x.size()), o(x.size());
    for (size_t li = 0; li < decoderLayers_.size(); ++li) {
        auto& l = decoderLayers_[li];
        float* kCache = s.selfK[li].data();
        float* vCache = s.selfV[li].data();
        layerNorm(l.selfNorm, x.data(), n, h.data());
        backend_.linear(*l.self.q.w, h.data(), n, q.data());
        backend_.linear(*l.self.k.w, h.data(), n, kCache + size_t(s.length) * D);
        backend_.linear(*l.self.v.w, h.data(), n, vCache + size_t(s.length) * D);
        backend_.attention(q.data(), D, kCache, D, vCache, D, n, s.length + n, H, D / H, true,
                           s.length, a.data(), D);
        backend_.linear(*l.self.out.w, a.data(), n, o.data());
        backend_.addInPlace(x.data(), o.data(), o.size());

        layerNorm(l.crossNorm, x.data(), n, h.data());
        backend_.linear(*l.cross.q.w, h.data(), n, q.data());
        backend_.attention(q.data(), D, s.crossK[li].data(), D, s.crossV[li].data(), D, n,
                           s.sourceLength, H, D / H, false, 0, a.data(), D);
        backend_.linear(*l.cross.out.w, a.data(), n, o.data());
        backend_.addInPlace(x.data(), o.data(), o.size());
        mlp(l.fc1, l.fc2, l.mlpNorm, config_.decoderFfn, x, n);
    }
    s.length += n;
    const int rows = allPositions ? n : 1;
    const float* last = x.data() + size_t(n - rows) * D;
    layerNorm(decoderNorm_, last, rows, h.data());
    std::vector<float> logits(size_t(rows) * config_.vocabSize);
    backend_.linear(*logitsProjection_.w, h.data(), rows, logits.data());
    return logits;
}

}  // namespace engine
