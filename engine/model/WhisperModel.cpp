// Pre-norm transformer blocks; convolutions as im2col followed by a prepared matrix product.
#include "WhisperModel.h"

#include <cassert>
#include <cmath>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "../EngineError.h"
#include "../io/SafetensorsFile.h"
#include "WhisperWeights.h"

namespace engine {

namespace {

// Passed to every layer-norm call in this file (layerNorm, normalizedLinear and mlp), so all norms
// share one epsilon.
constexpr float kLayerNormEps = 1e-5f;

// Formats a shape for error messages: {384, 80, 3} becomes "[384, 80, 3]", and an empty shape
// gives "[]".
std::string shapeText(const std::vector<int64_t>& s) {
    std::string t = "[";
    for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
    return t + "]";
}

// x: (C, T) when channelsFirst, else (T, C). Returns (Tout, C * 3) with column c*3 + kk holding
// input time t*stride + kk - 1 (zero outside), matching PyTorch's (out, in, kernel) weights.
void im2col(const float* x, int C, int T, bool channelsFirst, int stride, int& Tout,
            AlignedVector<float>& cols) {
    // Output length of a kernel-3 convolution padded by one on each side: T = 3000 at stride 1
    // gives 3000, and at stride 2 gives 2999 / 2 + 1 = 1500.
    Tout = (T + 2 - 3) / stride + 1;
    // assign zeroes every element, which supplies the padding for columns whose source time falls
    // outside [0, T).
    cols.assign(size_t(Tout) * C * 3, 0.f);
#pragma omp parallel for schedule(static)
    for (int t = 0; t < Tout; ++t) {
        float* row = cols.data() + size_t(t) * C * 3;
        for (int kk = 0; kk < 3; ++kk) {
            // kk = 0 reads one step before the centre and kk = 2 one step after, so at t = 0, kk =
            // 0 gives src = -1 and that column stays zero.
            const int src = t * stride + kk - 1;
            if (src < 0 || src >= T) continue;
            for (int c = 0; c < C; ++c)
                row[c * 3 + kk] = channelsFirst ? x[size_t(c) * T + src] : x[size_t(src) * C + c];
        }
    }
}

// Hands the heap's freed pages back to the system: loading frees fp32 copies of every
// tensor, which the allocator would otherwise keep resident (hundreds of MB for large models).
void releaseFreedMemory() {
#if defined(__GLIBC__)
    // glibc only. Elsewhere the call is skipped and freed pages stay with the allocator.
    malloc_trim(0);
#endif
}

// Grows without shrinking; new elements are never read before they are written.
float* sized(AlignedVector<float>& v, size_t n) {
    // Existing contents survive growth, but growing may move the storage, so pointers taken
    // earlier from the same vector go stale.
    if (v.size() < n) v.resize(n);
    return v.data();
}

}  // namespace

namespace {

// Repeats per load the checks checkWhisperWeights makes up front, with the same messages:
// presence, then shape, then dtype, throwing on the first failure.
void checkTensor(const SafetensorsFile& f, const std::string& name, const std::vector<int64_t>& shape) {
    if (!f.has(name)) throw ModelError(f.path() + ": tensor \"" + name + "\" is missing (expected shape " + shapeText(shape) + ")");
    const auto& t = f.tensor(name);
    if (t.shape != shape)
        throw ModelError(f.path() + ": tensor \"" + name + "\" has shape " + shapeText(t.shape) +
                         ", expected " + shapeText(shape) + " from config.json");
    if (t.dtype != DType::F32 && t.dtype != DType::F16 && t.dtype != DType::BF16)
        throw ModelError(f.path() + ": tensor \"" + name + "\" has dtype " + dtypeName(t.dtype) +
                         ", expected F32, F16 or BF16");
}

}  // namespace

// Returns the tensor as a fresh fp32 vector whatever its stored dtype, calling releasePages only
// after the values are out. Used for norms and position tables, which stay fp32.
std::vector<float> WhisperModel::loadTensor(const SafetensorsFile& f, const std::string& name,
                                            const std::vector<int64_t>& shape) {
    checkTensor(f, name, shape);
    auto values = f.floats(name);
    f.releasePages(name);
    return values;
}

float* WhisperModel::loadIntoBuffer(const SafetensorsFile& f, const std::string& name,
                                    const std::vector<int64_t>& shape, size_t at) {
    checkTensor(f, name, shape);
    // The caller must size loadBuffer_ beforehand. This method never grows it, since a resize
    // would move values already placed for the same prepareLinear call.
    assert(at + size_t(f.tensor(name).numel()) <= loadBuffer_.size());
    f.floatsInto(name, loadBuffer_.data() + at);
    f.releasePages(name);
    return loadBuffer_.data() + at;
}

WhisperModel::Linear WhisperModel::loadLinear(const SafetensorsFile& f, const std::string& prefix,
                                              int out, int in, bool bias, int kernel,
                                              LinearUse use) {
    std::vector<int64_t> shape{out, in};
    // Convolution weights are (out, in, kernel). Flattening the last two axes gives the (out, in *
    // kernel) matrix whose columns follow im2col's c * 3 + kk order.
    if (kernel > 1) shape.push_back(kernel);
    // The weight goes at element 0 and the bias right after it at n. For conv1 with D = 384, nMels
    // = 80 and kernel 3, n = 92160, so the buffer needs at least 92544.
    const size_t n = size_t(out) * in * kernel;
    // Grows only, so the largest layer loaded so far fixes the size and later tensors reuse it.
    if (loadBuffer_.size() < n + out) loadBuffer_.resize(n + out);
    const float* w = loadIntoBuffer(f, prefix + ".weight", shape, 0);
    const float* b = bias ? loadIntoBuffer(f, prefix + ".bias", {out}, n) : nullptr;
    Linear l;
    // The next load reuses these same elements of loadBuffer_.
    l.w = backend_.prepareLinear(w, b, out, in * kernel, use);
    return l;
}

WhisperModel::Linear WhisperModel::loadQkv(const SafetensorsFile& f, const std::string& prefix,
                                           int dim, LinearUse use) {
    // Rows q, k, v of the weight, then the biases (the key projection has none: zeros).
    const size_t block = size_t(dim) * dim, biases = 3 * block;
    // The buffer is sized once for all six loads below, because loadIntoBuffer never grows it. For
    // dim = 4, weights take 0..47 and biases 48..59, with the key bias at 52..55.
    if (loadBuffer_.size() < biases + 3 * size_t(dim)) loadBuffer_.resize(biases + 3 * size_t(dim));
    loadIntoBuffer(f, prefix + ".q_proj.weight", {dim, dim}, 0);
    loadIntoBuffer(f, prefix + ".k_proj.weight", {dim, dim}, block);
    loadIntoBuffer(f, prefix + ".v_proj.weight", {dim, dim}, 2 * block);
    loadIntoBuffer(f, prefix + ".q_proj.bias", {dim}, biases);
    // The file has no key bias, so its slot is zero-filled explicitly. The buffer may still hold
    // values from an earlier tensor.
    std::fill_n(loadBuffer_.begin() + long(biases + dim), dim, 0.0f);
    loadIntoBuffer(f, prefix + ".v_proj.bias", {dim}, biases + 2 * size_t(dim));
    Linear l;
    // One (3 dim, dim) product yields each row as query, key and value in that order, which encode
    // and decode split at offsets 0, D and 2D.
    l.w = backend_.prepareLinear(loadBuffer_.data(), loadBuffer_.data() + biases, 3 * dim, dim, use);
    return l;
}

WhisperModel::Norm WhisperModel::loadNorm(const SafetensorsFile& f, const std::string& prefix,
                                          int dim) {
    // gamma comes from .weight and beta from .bias, both D-long fp32 vectors.
    return Norm{loadTensor(f, prefix + ".weight", {dim}), loadTensor(f, prefix + ".bias", {dim})};
}

WhisperModel::WhisperModel(const ModelConfig& c, const SafetensorsFile& f, Backend& backend)
    : config_(c), backend_(backend) {
    // Every tensor's presence, dtype and shape, before anything sized by them is allocated.
    checkWhisperWeights(c, f);
    const int D = c.dModel;
    const std::string enc = "model.encoder.", dec = "model.decoder.";
    conv1_ = loadLinear(f, enc + "conv1", D, c.nMels, true, 3);
    conv2_ = loadLinear(f, enc + "conv2", D, D, true, 3);
    const std::string encPos = enc + "embed_positions.weight";
    // This is the only optional tensor. When it is absent, the table is computed here instead of
    // loaded.
    if (f.has(encPos)) {
        encoderPositions_ = loadTensor(f, encPos, {c.maxSourcePositions, D});
    } else {  // sinusoids, as the reference computes them
        encoderPositions_.resize(size_t(c.maxSourcePositions) * D);
        const int half = D / 2;
        // Frequencies fall geometrically from 1 to 1/10000 across half the channels, with sin in
        // the first half and cos in the second. For D = 4: half = 2, step = ln 10000, so channels
        // 0..3 are sin(t), sin(t/10000), cos(t), cos(t/10000).
        const double step = std::log(10000.0) / (half - 1);
        for (int t = 0; t < c.maxSourcePositions; ++t)
            for (int i = 0; i < half; ++i) {
                const double a = t * std::exp(-step * i);
                encoderPositions_[size_t(t) * D + i] = float(std::sin(a));
                encoderPositions_[size_t(t) * D + half + i] = float(std::cos(a));
            }
    }
    // Decoder cross-attention: its keys and values are computed once per window.
    const LinearUse step = LinearUse::Step;
    // Query and output projections run per decoded token (Step). Key and value run over the whole
    // encoder output with the default use, and only the key has no bias.
    auto loadCrossAttention = [&](const std::string& p) {
        Attention a;
        a.q = loadLinear(f, p + ".q_proj", D, D, true, 1, step);
        a.k = loadLinear(f, p + ".k_proj", D, D, false);
        a.v = loadLinear(f, p + ".v_proj", D, D, true);
        a.out = loadLinear(f, p + ".out_proj", D, D, true, 1, step);
        return a;
    };
    for (int i = 0; i < c.encoderLayers; ++i) {
        const std::string p = enc + "layers." + std::to_string(i);
        EncoderLayer l;
        l.attnNorm = loadNorm(f, p + ".self_attn_layer_norm", D);
        l.qkv = loadQkv(f, p + ".self_attn", D);
        l.out = loadLinear(f, p + ".self_attn.out_proj", D, D, true);
        l.mlpNorm = loadNorm(f, p + ".final_layer_norm", D);
        l.fc1 = loadLinear(f, p + ".fc1", c.encoderFfn, D, true);
        l.fc2 = loadLinear(f, p + ".fc2", D, c.encoderFfn, true);
        encoderLayers_.push_back(std::move(l));
    }
    encoderNorm_ = loadNorm(f, enc + "layer_norm", D);
    // Trims before the embedding loads, so buffers freed while the encoder loaded do not add to
    // the peak.
    releaseFreedMemory();
    // The vocabulary projection is tied to the token embedding; its fp32 copy goes before the
    // decoder layers load.
    {
        const std::string embedName = dec + "embed_tokens.weight";
        // loadTensor yields fp32 whatever the file stores, and the logits projection is prepared
        // from this copy.
        std::vector<float> embedding = loadTensor(f, embedName, {c.vocabSize, D});
        embeddingType_ = f.tensor(embedName).dtype;
        // For 16-bit files, the raw 16-bit words are kept for lookups, and the fp32 copy goes out
        // of scope at the end of this block.
        if (embeddingType_ == DType::F16 || embeddingType_ == DType::BF16) {
            const auto& t = f.tensor(embedName);
            tokenEmbedding16_.resize(size_t(t.numel()));
            // Copies t.bytes bytes of the stored 16-bit values unchanged.
            std::memcpy(tokenEmbedding16_.data(), t.data, t.bytes);
            f.releasePages(embedName);
        } else {
            embeddingType_ = DType::F32;
        }
        logitsProjection_.w = backend_.prepareLinear(embedding.data(), nullptr, c.vocabSize, D, step);
        // The move comes after prepareLinear, which read embedding.data().
        if (embeddingType_ == DType::F32) tokenEmbedding_ = std::move(embedding);
    }
    releaseFreedMemory();
    decoderPositions_ = loadTensor(f, dec + "embed_positions.weight", {c.maxTargetPositions, D});
    for (int i = 0; i < c.decoderLayers; ++i) {
        const std::string p = dec + "layers." + std::to_string(i);
        DecoderLayer l;
        l.selfNorm = loadNorm(f, p + ".self_attn_layer_norm", D);
        l.selfQkv = loadQkv(f, p + ".self_attn", D, step);
        l.selfOut = loadLinear(f, p + ".self_attn.out_proj", D, D, true, 1, step);
        l.crossNorm = loadNorm(f, p + ".encoder_attn_layer_norm", D);
        l.cross = loadCrossAttention(p + ".encoder_attn");
        l.mlpNorm = loadNorm(f, p + ".final_layer_norm", D);
        l.fc1 = loadLinear(f, p + ".fc1", c.decoderFfn, D, true, 1, step);
        l.fc2 = loadLinear(f, p + ".fc2", D, c.decoderFfn, true, 1, step);
        decoderLayers_.push_back(std::move(l));
    }
    decoderNorm_ = loadNorm(f, dec + "layer_norm", D);
    // Assigning an empty vector drops the buffer's storage, which clear() would keep, so the trim
    // below can return it.
    loadBuffer_ = {};
    releaseFreedMemory();
}

// Returns the token's row as fp32 in scratch, valid until scratch is next resized. decode checks
// the id first. 16-bit rows start at element token * D, e.g. token 3 with D = 384 starts at
// element 1152.
float* WhisperModel::embeddingRow(int token, AlignedVector<float>& scratch) const {
    const int D = config_.dModel;
    scratch.resize(size_t(D));
    if (embeddingType_ == DType::F32)
        std::memcpy(scratch.data(), tokenEmbedding_.data() + size_t(token) * D, size_t(D) * 4);
    else
        convertToFloat(embeddingType_, reinterpret_cast<const uint8_t*>(tokenEmbedding16_.data() + size_t(token) * D),
                       size_t(D), scratch.data());
    return scratch.data();
}

WhisperModel::~WhisperModel() = default;

void WhisperModel::layerNorm(const Norm& n, const float* x, int rows, float* y) {
    backend_.layerNorm(x, rows, config_.dModel, n.gamma.data(), n.beta.data(), kLayerNormEps, y);
}

void WhisperModel::normalizedLinear(const Norm& n, const float* x, int rows, const Linear& w, float* y) {
    // h takes the norm's output (rows x D) from the workspace, so repeated calls allocate nothing
    // once it has grown.
    float* h = sized(work_.h, size_t(rows) * config_.dModel);
    backend_.normalizedLinear(x, rows, config_.dModel, n.gamma.data(), n.beta.data(), kLayerNormEps, *w.w,
                              h, y);
}

// The feed-forward output is written back over x, so x is both input and residual result.
void WhisperModel::mlp(const Linear& fc1, const Linear& fc2, const Norm& norm, float* x, int rows) {
    float* h = sized(work_.h, size_t(rows) * config_.dModel);
    backend_.normalizedFeedForward(x, rows, config_.dModel, norm.gamma.data(), norm.beta.data(),
                                   kLayerNormEps, *fc1.w, *fc2.w, h, x);
}

std::vector<float> WhisperModel::encode(const std::vector<float>& mel) {
    const int D = config_.dModel, nMels = config_.nMels;
    // Two mel frames per encoder position, since conv2 halves the time axis: maxSourcePositions
    // 1500 needs nMels x 3000 values.
    const size_t expected = size_t(nMels) * 2 * config_.maxSourcePositions;
    if (mel.size() != expected)
        throw ArgumentError("encoder input has " + std::to_string(mel.size()) + " values, expected " +
                            std::to_string(nMels) + " x " + std::to_string(2 * config_.maxSourcePositions));
    const int frames = 2 * config_.maxSourcePositions;
    int T1 = 0, T2 = 0;
    im2col(mel.data(), nMels, frames, true, 1, T1, work_.cols);
    // h1 borrows work_.qkv, which is unused until the layers start. The second im2col has consumed
    // h1 before qkv is resized below.
    float* h1 = sized(work_.qkv, size_t(T1) * D);
    backend_.linear(*conv1_.w, work_.cols.data(), T1, h1);
    backend_.gelu(h1, size_t(T1) * D);
    // h1 is (T1, D), time-major, hence channelsFirst false. Stride 2 turns 3000 frames into 1500.
    im2col(h1, D, T1, false, 2, T2, work_.cols);
    const int S = T2, H = config_.encoderHeads;
    const size_t n = size_t(S) * D;
    float* x = sized(work_.x, n);
    backend_.linear(*conv2_.w, work_.cols.data(), T2, x);
    backend_.gelu(x, n);
    // T2 equals maxSourcePositions, since (2M - 1) / 2 + 1 = M, so the position table covers x
    // exactly.
    backend_.addInPlace(x, encoderPositions_.data(), n);

    float* qkv = sized(work_.qkv, 3 * n);
    float* a = sized(work_.a, n);
    for (auto& l : encoderLayers_) {
        normalizedLinear(l.attnNorm, x, S, l.qkv, qkv);
        // Queries, keys and values are column blocks of the same (S, 3D) buffer, with keys at
        // offset D and values at 2D, each read with row stride 3D. Non-causal, so every frame
        // attends to every frame.
        backend_.attention(qkv, 3 * D, qkv + D, 3 * D, qkv + 2 * D, 3 * D, S, S, H, D / H, false, 0, a, D);
        float* o = sized(work_.o, n);
        backend_.linear(*l.out.w, a, S, o);
        // Residual add: x keeps the running sum that each layer updates in place.
        backend_.addInPlace(x, o, n);
        mlp(l.fc1, l.fc2, l.mlpNorm, x, S);
    }
    std::vector<float> out(n);
    layerNorm(encoderNorm_, x, S, out.data());
    return out;
}

DecoderState WhisperModel::startWindow(const std::vector<float>& encoderOut) {
    DecoderState s;
    startWindow(encoderOut, s);
    return s;
}

void WhisperModel::startWindow(const std::vector<float>& encoderOut, DecoderState& s) {
    const int D = config_.dModel;
    // Needs a whole number of D-wide rows. With D = 384, 576000 values give S = 1500.
    if (encoderOut.empty() || encoderOut.size() % size_t(D) != 0)
        throw ArgumentError("encoder output of " + std::to_string(encoderOut.size()) +
                            " values is not a whole number of rows of " + std::to_string(D));
    const int S = int(encoderOut.size() / size_t(D));
    const StorageType type = backend_.storageType();
    const size_t layers = decoderLayers_.size();
    // Checks only the first matrix plus the layer count, since every branch below fills all layers
    // alike.
    auto fits = [&](const std::vector<StoredMatrix>& m, int rows) {
        return m.size() == layers && !m.empty() && m[0].type() == type && m[0].rows() == rows && m[0].cols() == D;
    };
    if (!fits(s.selfK, config_.maxTargetPositions) || !fits(s.selfV, config_.maxTargetPositions)) {
        // Both caches are replaced together whenever either one does not fit.
        s.selfK.assign(layers, StoredMatrix(type, config_.maxTargetPositions, D));
        s.selfV.assign(layers, StoredMatrix(type, config_.maxTargetPositions, D));
    }
    // Resetting length is enough to clear the cache. decode reads only the first length + n rows
    // and writes rows length..length + n - 1 before reading them.
    s.length = 0;
    std::vector<CrossProjection> projections;
    // Non-owning pointers to the key and value projections owned by decoderLayers_.
    for (const auto& l : decoderLayers_) projections.push_back({l.cross.k.w.get(), l.cross.v.w.get()});
    backend_.startCross(encoderOut.data(), S, D, projections, s.cross);
}

std::vector<float> WhisperModel::decode(DecoderState& s, const std::vector<int>& tokens,
                                        bool allPositions) {
    const int D = config_.dModel, H = config_.decoderHeads, n = int(tokens.size());
    if (n == 0) throw ArgumentError("decode called with no tokens");
    if (!s.cross) throw ArgumentError("decode called before startWindow");
    // Keeps cache writes inside maxTargetPositions rows. With 448 positions, length 445 and 4 new
    // tokens, 449 > 448 throws.
    if (s.length + n > config_.maxTargetPositions)
        throw ArgumentError("decoder context of " + std::to_string(s.length + n) +
                            " tokens exceeds max_target_positions " + std::to_string(config_.maxTargetPositions));
    const size_t count = size_t(n) * D;
    float* x = sized(work_.x, count);
    for (int i = 0; i < n; ++i) {
        const int t = tokens[size_t(i)];
        if (t < 0 || t >= config_.vocabSize)
            throw ArgumentError("token id " + std::to_string(t) + " is outside the vocabulary of " +
                                std::to_string(config_.vocabSize));
        const float* e = embeddingRow(t, work_.embedding);
        // Positions continue from s.length: with 3 tokens cached and 2 new, these take position
        // rows 3 and 4.
        const float* p = decoderPositions_.data() + size_t(s.length + i) * D;
        for (int d = 0; d < D; ++d) x[size_t(i) * D + d] = e[d] + p[d];
    }
    float* q = sized(work_.q, count);
    float* qkv = sized(work_.qkv, 3 * count);
    float* a = sized(work_.a, count);
    for (size_t li = 0; li < decoderLayers_.size(); ++li) {
        auto& l = decoderLayers_[li];
        normalizedLinear(l.selfNorm, x, n, l.selfQkv, qkv);  // rows of (query, key, value)
        for (int i = 0; i < n; ++i) {
            // New keys and values are cached before attention, so each new token attends to itself
            // as well as to every earlier token.
            s.selfK[li].write(s.length + i, qkv + size_t(i) * 3 * D + D, 1);
            s.selfV[li].write(s.length + i, qkv + size_t(i) * 3 * D + 2 * D, 1);
        }
        // Causal with offset s.length: new token i sees cache rows 0..s.length + i, out of
        // s.length + n keys, with queries read from qkv at row stride 3D.
        backend_.attention(qkv, 3 * D, s.selfK[li].view(), s.selfV[li].view(), n, s.length + n, H, D / H, true,
                           s.length, a, D);
        float* o = sized(work_.o, count);
        backend_.linear(*l.selfOut.w, a, n, o);
        backend_.addInPlace(x, o, count);

        normalizedLinear(l.crossNorm, x, n, l.cross.q, q);
        // Keys and values come from the window's precomputed cross source, indexed by layer, so
        // only the query is projected here.
        backend_.crossAttention(*s.cross, int(li), q, D, n, H, D / H, a, D);
        backend_.linear(*l.cross.out.w, a, n, o);
        backend_.addInPlace(x, o, count);
        mlp(l.fc1, l.fc2, l.mlpNorm, x, n);
    }
    // Advanced only after every layer, because each layer writes its cache at the same s.length +
    // i rows.
    s.length += n;
    // Four new tokens without allPositions give rows = 1, so only the last row (x + 3D) is normed
    // and projected.
    const int rows = allPositions ? n : 1;
    const float* last = x + size_t(n - rows) * D;
    std::vector<float> logits(size_t(rows) * config_.vocabSize);
    normalizedLinear(decoderNorm_, last, rows, logitsProjection_, logits.data());
    return logits;
}

}  // namespace engine
