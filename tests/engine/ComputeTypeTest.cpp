// The bf16 compute type: its kernels against the reference loops within bf16 rounding, the
// compute-type names, and tiny.en logits against the fp32 path.
#include <fstream>
#include <iterator>
#include <sstream>
#include <random>

#include "TestSupport.h"
#include "engine/EngineError.h"
#include "engine/WhisperEngine.h"
#include "engine/cpu/CpuLevel.h"
#include "engine/features/LogMel.h"
#include "engine/io/WavReader.h"
#include "engine/model/WhisperModel.h"
#include "engine/ops/Backend.h"
#include "engine/ops/PackedBf16.h"
#include "engine/ops/ProjectedCrossAttention.h"
#include "engine/ops/ReferenceBackend.h"
#include "engine/text/Tokenizer.h"

using namespace engine;
using namespace enginetest;

namespace {

double maxAbs(const std::vector<float>& v) {
    double m = 0;
    for (float x : v) m = std::max(m, double(std::fabs(x)));
    return m;
}

// bf16 keeps 8 significant bits: each product term carries up to ~2^-8 relative error, and
// the errors of a long sum partly cancel. Limits relative to the largest reference value.
constexpr double kLinearTolerance = 1e-2;
constexpr double kAttentionTolerance = 2e-2;

class Bf16Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!offers("bf16"))
            GTEST_SKIP() << "the CPU level in use offers no bf16: " << cpuLevelDescription();
        backend = makeBackend("bf16");
    }
    // fc1 (ffn, in) and fc2 (in, ffn) with biases from seeds seed .. seed + 3, on both backends.
    struct FeedForward {
        std::unique_ptr<PreparedLinear> f1, f2, r1, r2;
    };
    FeedForward prepareFeedForward(int in, int ffn, unsigned seed) {
        const auto w1 = randomValues(size_t(ffn) * in, seed, 0.1f), b1 = randomValues(size_t(ffn), seed + 1);
        const auto w2 = randomValues(size_t(in) * ffn, seed + 2, 0.1f), b2 = randomValues(size_t(in), seed + 3);
        return {backend->prepareLinear(w1.data(), b1.data(), ffn, in),
                backend->prepareLinear(w2.data(), b2.data(), in, ffn),
                reference.prepareLinear(w1.data(), b1.data(), ffn, in),
                reference.prepareLinear(w2.data(), b2.data(), in, ffn)};
    }
    std::unique_ptr<Backend> backend;
    ReferenceBackend reference;
};

TEST_F(Bf16Test, LinearMatchesTheReference) {
    struct Shape {
        int rows, in, out;
        bool bias;
    };
    // A decoder step, a prompt, a vocabulary projection, an encoder window, odd sizes.
    // Inputs of 33 and 240 are padded further than 16 by oneDNN's packed layout.
    const Shape shapes[] = {{1, 384, 384, true}, {4, 384, 1536, true}, {3, 64, 51865, false},
                            {1500, 96, 40, true}, {7, 33, 17, true},  {2, 1, 5, false},
                            {20, 240, 384, true}, {1, 240, 384, false}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.in) + "x" + std::to_string(s.out));
        const auto w = randomValues(size_t(s.out) * s.in, 1, 0.1f);
        const auto b = randomValues(size_t(s.out), 2);
        const auto x = randomValues(size_t(s.rows) * s.in, 3);
        auto pf = backend->prepareLinear(w.data(), s.bias ? b.data() : nullptr, s.out, s.in);
        auto pr = reference.prepareLinear(w.data(), s.bias ? b.data() : nullptr, s.out, s.in);
        std::vector<float> yf(size_t(s.rows) * s.out), yr(yf.size());
        reference.linear(*pr, x.data(), s.rows, yr.data());
        for (int pass = 0; pass < 2; ++pass) {  // the second reuses the cached primitive
            backend->linear(*pf, x.data(), s.rows, yf.data());
            EXPECT_LE(maxAbsDiff(yf.data(), yr.data(), yf.size()).maxAbs, kLinearTolerance * maxAbs(yr));
        }
    }
    // Exactly representable values give exact results: the packing loses nothing else.
    const float w[] = {1, 2, 3, 4, 5, 6}, b[] = {1, 0, -1}, x[] = {1, 1, 2, -1};
    auto p = backend->prepareLinear(w, b, 3, 2);
    float y[6];
    backend->linear(*p, x, 2, y);
    EXPECT_EQ(std::vector<float>(y, y + 6), (std::vector<float>{4, 7, 10, 1, 2, 3}));
}

TEST_F(Bf16Test, AttentionMatchesTheReference) {
    struct Case {
        int Tq, Tk, heads, dHead;
        bool causal;
        int offset;
    };
    // Few queries stay fp32; many take the bf16 tiles, including causal ones crossing tiles.
    // 64-wide heads run on the AMX kernel where the processor has it (query and key counts
    // that are not whole blocks), other widths on oneDNN's products.
    const Case cases[] = {{1, 1500, 6, 64, false, 0}, {5, 1500, 2, 64, false, 0}, {300, 300, 2, 32, false, 0},
                          {520, 520, 1, 8, true, 0},   {100, 140, 3, 16, true, 40}, {300, 1500, 2, 64, false, 0},
                          {70, 70, 4, 64, true, 0},    {33, 150, 1, 64, true, 117}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Tq) + "x" + std::to_string(c.Tk) + (c.causal ? " causal" : ""));
        const int D = c.heads * c.dHead, ld = D + 5;
        const auto q = randomValues(size_t(c.Tq) * ld, 9), k = randomValues(size_t(c.Tk) * ld, 10),
                   v = randomValues(size_t(c.Tk) * ld, 11);
        std::vector<float> of(size_t(c.Tq) * ld, 0.f), orf(of);
        for (int pass = 0; pass < 2; ++pass) {
            backend->attention(q.data(), ld, k.data(), ld, v.data(), ld, c.Tq, c.Tk, c.heads, c.dHead,
                               c.causal, c.offset, of.data(), ld);
            reference.attention(q.data(), ld, k.data(), ld, v.data(), ld, c.Tq, c.Tk, c.heads, c.dHead,
                                c.causal, c.offset, orf.data(), ld);
            EXPECT_LE(maxAbsDiff(of.data(), orf.data(), of.size()).maxAbs, kAttentionTolerance * maxAbs(orf));
        }
    }
}

// Keys and values stored as bf16 (the decoder caches): the same attention as the reference
// reading the same rounded values, for decoder steps, a batched prompt and a long causal block.
TEST_F(Bf16Test, AttentionOverBf16StoredKeysAndValues) {
    struct Case {
        int Tq, Tk, heads, dHead;
        bool causal;
        int offset;
    };
    // Up to 8 queries read the rows once for all of them, each seeing its own causal prefix.
    const Case cases[] = {{1, 1500, 20, 64, false, 0}, {1, 9, 4, 64, true, 8},       {4, 4, 3, 16, true, 0},
                          {8, 1500, 20, 64, false, 0}, {6, 1500, 4, 64, true, 1494}, {5, 3, 2, 16, true, 0},
                          {100, 140, 3, 64, true, 40}, {300, 300, 2, 32, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Tq) + "x" + std::to_string(c.Tk) + (c.causal ? " causal" : ""));
        const int D = c.heads * c.dHead;
        const auto q = randomValues(size_t(c.Tq) * D, 12), k = randomValues(size_t(c.Tk) * D, 13),
                   v = randomValues(size_t(c.Tk) * D, 14);
        StoredMatrix keys(StorageType::BF16, c.Tk + 3, D), values(StorageType::BF16, c.Tk + 3, D);
        keys.write(0, k.data(), c.Tk);
        values.write(0, v.data(), c.Tk);
        std::vector<float> of(size_t(c.Tq) * D), orf(of.size());
        backend->attention(q.data(), D, keys.view(), values.view(), c.Tq, c.Tk, c.heads, c.dHead, c.causal,
                           c.offset, of.data(), D);
        reference.attention(q.data(), D, keys.view(), values.view(), c.Tq, c.Tk, c.heads, c.dHead, c.causal,
                            c.offset, orf.data(), D);
        // Few queries run in fp32 over the stored values; many round queries and probabilities.
        const double tolerance = c.Tq <= 8 ? 1e-5 : kAttentionTolerance;
        EXPECT_LE(maxAbsDiff(of.data(), orf.data(), of.size()).maxAbs, tolerance * std::max(1.0, maxAbs(orf)));
    }
}

// The feed-forward block (GELU fused into fc1, the residual into fc2 for many rows) against the
// reference's kernels one after another.
TEST_F(Bf16Test, FeedForwardMatchesTheReference) {
    const int in = 96, ffn = 384;
    const auto [f1, f2, r1, r2] = prepareFeedForward(in, ffn, 15);
    for (int rows : {1, 4, 5, 300}) {
        SCOPED_TRACE(rows);
        const auto x = randomValues(size_t(rows) * in, 19);
        const auto residual = randomValues(size_t(rows) * in, 20);
        auto yf = residual, yr = residual;
        for (int pass = 0; pass < 2; ++pass) {  // the second reuses the cached primitives
            yf = residual;
            backend->feedForward(*f1, *f2, x.data(), rows, yf.data());
        }
        reference.feedForward(*r1, *r2, x.data(), rows, yr.data());
        EXPECT_LE(maxAbsDiff(yf.data(), yr.data(), yf.size()).maxAbs, kLinearTolerance * maxAbs(yr));
    }
}

// A layer norm feeding products: on bf16 the norm writes the products' bf16 input itself; the
// results match the reference's norm, then product, for a window and for a few rows.
TEST_F(Bf16Test, NormalizedProductsMatchTheReference) {
    const int in = 96, ffn = 384;
    const auto gamma = randomValues(size_t(in), 21), beta = randomValues(size_t(in), 22);
    const auto [f1, f2, r1, r2] = prepareFeedForward(in, ffn, 23);
    for (int rows : {3, 300}) {
        SCOPED_TRACE(rows);
        const auto x = randomValues(size_t(rows) * in, 27, 3.0f);
        std::vector<float> normed(size_t(rows) * in), yf(size_t(rows) * ffn), yr(yf.size());
        backend->normalizedLinear(x.data(), rows, in, gamma.data(), beta.data(), 1e-5f, *f1, normed.data(), yf.data());
        reference.normalizedLinear(x.data(), rows, in, gamma.data(), beta.data(), 1e-5f, *r1, normed.data(), yr.data());
        EXPECT_LE(maxAbsDiff(yf.data(), yr.data(), yf.size()).maxAbs, kLinearTolerance * maxAbs(yr));

        auto zf = x, zr = x;  // the residual is the norm's own input
        backend->normalizedFeedForward(zf.data(), rows, in, gamma.data(), beta.data(), 1e-5f, *f1, *f2,
                                       normed.data(), zf.data());
        reference.normalizedFeedForward(zr.data(), rows, in, gamma.data(), beta.data(), 1e-5f, *r1, *r2,
                                        normed.data(), zr.data());
        EXPECT_LE(maxAbsDiff(zf.data(), zr.data(), zf.size()).maxAbs, kLinearTolerance * maxAbs(zr));
    }
}

// Cross-attention over a window's encoder output, against the reference's stored keys and
// values: decoder steps and a prompt (projected onto the encoder output where the processor
// has AMX), a long prompt (keys and values computed on first need), and one source reused for
// a shorter window, whose stale rows must not leak in.
TEST_F(Bf16Test, CrossAttentionMatchesTheReference) {
    const int layers = 2;
    struct Window {
        int S, heads;
    };
    const Window windows[] = {{1500, 2}, {70, 6}};
    std::unique_ptr<CrossSource> fast, ref;
    for (const auto& w : windows) {
        const int D = w.heads * 64;
        SCOPED_TRACE("S " + std::to_string(w.S) + ", D " + std::to_string(D));
        std::vector<std::unique_ptr<PreparedLinear>> prepared;
        std::vector<CrossProjection> fastLayers, refLayers;
        for (int l = 0; l < layers; ++l) {
            const auto wk = randomValues(size_t(D) * D, 30 + l, 0.1f), wv = randomValues(size_t(D) * D, 40 + l, 0.1f);
            const auto bv = randomValues(size_t(D), 50 + l);
            for (Backend* b : {static_cast<Backend*>(backend.get()), static_cast<Backend*>(&reference)}) {
                prepared.push_back(b->prepareLinear(wk.data(), nullptr, D, D));
                prepared.push_back(b->prepareLinear(wv.data(), bv.data(), D, D));
                (b == &reference ? refLayers : fastLayers)
                    .push_back({prepared[prepared.size() - 2].get(), prepared.back().get()});
            }
        }
        const auto x = randomValues(size_t(w.S) * D, 60 + w.S);
        backend->startCross(x.data(), w.S, D, fastLayers, fast);
        reference.startCross(x.data(), w.S, D, refLayers, ref);
        for (int Tq : {1, 4, 12, 8}) {
            SCOPED_TRACE("Tq " + std::to_string(Tq));
            const int ld = D + 3;
            const auto q = randomValues(size_t(Tq) * ld, 70 + Tq);
            for (int l = 0; l < layers; ++l) {
                std::vector<float> of(size_t(Tq) * ld, 0.f), orf(of);
                backend->crossAttention(*fast, l, q.data(), ld, Tq, w.heads, 64, of.data(), ld);
                reference.crossAttention(*ref, l, q.data(), ld, Tq, w.heads, 64, orf.data(), ld);
                EXPECT_LE(maxAbsDiff(of.data(), orf.data(), of.size()).maxAbs, kAttentionTolerance * maxAbs(orf));
            }
        }
    }
}

// The projected kernels against their plain twins over the same bf16 weights: the block
// products to fp32 rounding, the whole attention to the rounding of its bf16 operands.
TEST_F(Bf16Test, ProjectedCrossAttentionMatchesItsTwin) {
    if (cpuLevel() < CpuLevel::Amx)
        GTEST_SKIP() << "projected cross-attention needs the amx CPU level";
    const int D = 192, heads = 3;
    const PackedBf16Shape shape(D, D);
    std::vector<uint16_t> keys(shape.elements()), values(shape.elements());
    packBf16(randomValues(size_t(D) * D, 80, 0.1f).data(), shape, keys.data());
    packBf16(randomValues(size_t(D) * D, 81, 0.1f).data(), shape, values.data());
    const auto x64 = randomValues(64, 82), xD = randomValues(size_t(D), 83);
    for (int block = 0; block < heads; ++block) {
        const uint16_t* b = keys.data() + size_t(block) * shape.inBlocks() * 1024;
        std::vector<float> fast(static_cast<size_t>(D)), twin(static_cast<size_t>(D));
        packedBf16BlockTransposed(b, shape.inBlocks(), x64.data(), 0.125f, fast.data());
        reference::packedBf16BlockTransposed(b, shape.inBlocks(), x64.data(), 0.125f, twin.data());
        EXPECT_LE(maxAbsDiff(fast.data(), twin.data(), fast.size()).maxAbs, 1e-5 * maxAbs(twin));
        packedBf16Block(b, shape.inBlocks(), xD.data(), fast.data());
        reference::packedBf16Block(b, shape.inBlocks(), xD.data(), twin.data());
        EXPECT_LE(maxAbsDiff(fast.data(), twin.data(), 64).maxAbs, 1e-5 * maxAbs(twin));
    }
    const auto bias = randomValues(size_t(D), 84);
    ProjectedCrossAttention projected;
    for (int S : {1500, 37}) {
        const auto x = randomValues(size_t(S) * D, 85 + S);
        projected.setSource(x.data(), S, D);
        for (int Tq : {1, 8}) {
            SCOPED_TRACE("S " + std::to_string(S) + ", Tq " + std::to_string(Tq));
            const auto q = randomValues(size_t(Tq) * D, 86 + Tq, 2.0f);
            std::vector<float> fast(size_t(Tq) * D), twin(fast.size());
            projected.run(keys.data(), values.data(), bias.data(), q.data(), D, Tq, heads, fast.data(), D);
            reference::projectedCrossAttention(x.data(), S, D, keys.data(), values.data(), bias.data(), q.data(), D,
                                               Tq, heads, twin.data(), D);
            EXPECT_LE(maxAbsDiff(fast.data(), twin.data(), fast.size()).maxAbs, kAttentionTolerance * maxAbs(twin));
        }
    }
}

// Word-level edit distance.
int wordEdits(const std::string& a, const std::string& b) {
    auto words = [](const std::string& s) {
        std::istringstream in(s);
        return std::vector<std::string>(std::istream_iterator<std::string>(in), {});
    };
    const auto x = words(a), y = words(b);
    std::vector<int> row(y.size() + 1);
    for (size_t j = 0; j <= y.size(); ++j) row[j] = int(j);
    for (size_t i = 1; i <= x.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (size_t j = 1; j <= y.size(); ++j) {
            const int up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[y.size()];
}

// tiny.en on the bf16 path and on int8 (bf16 with int8 decoder-step weights) against fp32.
class TinyEnComputeTypeTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (!offers(GetParam()))
            GTEST_SKIP() << "the CPU level in use offers no " << GetParam() << ": " << cpuLevelDescription();
    }
};

// No loss of accuracy: on bf16, tiny.en transcribes the English clips to the same text as the
// fp32 path, which gives the reference transcripts exactly (TranscribeTest); int8 weights may
// change one word in forty (they change two of the long clip's 86 words, in its third
// repetition). The 8 kHz clip has its own test below.
TEST_P(TinyEnComputeTypeTest, TranscriptsMatchTheFp32Path) {
    const std::string dir = tinyEnDir();
    ASSERT_FALSE(dir.empty());
    WhisperEngine::Options options;
    options.backend = GetParam();
    const auto engine = WhisperEngine::fromDirectory(dir, options);
    std::ifstream list(goldenDir() + "/tiny_en_transcripts.tsv");
    std::string line;
    std::getline(list, line);  // header
    int clips = 0;
    while (std::getline(list, line)) {
        const auto tab = line.find('\t');
        const std::string file = line.substr(0, tab), fp32 = line.substr(tab + 1);
        if (file.empty() || file.find("-8k") != std::string::npos) continue;
        SCOPED_TRACE(file);
        const auto samples = toMono16k(readWav(fixtureDir() + "/audio/" + file));
        const auto got = engine->transcribe(samples, DecodingSettings::forDictation(false));
        ASSERT_EQ(got.size(), 1u);
        if (GetParam() == "bf16") {
            EXPECT_EQ(got[0].text, fp32);
        } else {
            const auto words = std::count(fp32.begin(), fp32.end(), ' ') + 1;
            EXPECT_LE(wordEdits(got[0].text, fp32) * 40, words) << got[0].text << "\n  fp32: " << fp32;
        }
        ++clips;
    }
    EXPECT_GE(clips, 3);
}

// The 8 kHz clip's greedy decisions are so close that a faithful change of input moves them: on the
// fp32 path, the engine's own resampling of it and the reference engine's (both faithful; they
// differ by 0.9 % RMS, 41 dB below the signal) give transcripts five words apart. On bf16 the clip
// may move no more than that against fp32 on the same input. It moves one word: after "Len", fp32
// prefers "o" to "el" by 0.011 logits, while bf16 logits differ from fp32's by 0.03-0.04 RMS on
// these clips (the bf16 encoder alone, or the bf16 decoder alone, moves that margin by 0.019). int8
// is not held to this: its weights move the clip further (eight words).
TEST(TinyEnBf16, CloseCallsMoveNoMoreThanAnotherResamplerMovesThem) {
    if (!offers("bf16"))
        GTEST_SKIP() << "the CPU level in use offers no bf16: " << cpuLevelDescription();
    const std::string dir = tinyEnDir();
    ASSERT_FALSE(dir.empty());
    const auto load = [&](const std::string& backend) {
        WhisperEngine::Options options;
        options.backend = backend;
        return WhisperEngine::fromDirectory(dir, options);
    };
    const auto transcribe = [](WhisperEngine& engine, const std::vector<float>& samples) {
        std::string text;
        for (const auto& segment : engine.transcribe(samples, DecodingSettings::forDictation(false)))
            text += segment.text;
        return text;
    };
    const auto fp32Engine = load("fast"), bf16Engine = load("bf16");
    const auto theirs = readWav(fixtureDir() + "/audio-16k/1272-128104-0004-8k.pyav16k.wav").samples;
    const auto ours = toMono16k(readWav(fixtureDir() + "/audio/1272-128104-0004-8k.wav"));
    const std::string fp32 = transcribe(*fp32Engine, theirs);
    const std::string fp32Ours = transcribe(*fp32Engine, ours);
    const std::string bf16 = transcribe(*bf16Engine, theirs);

    const auto words = std::count(fp32.begin(), fp32.end(), ' ') + 1;
    const int inputsMove = wordEdits(fp32Ours, fp32);
    // The bound stays meaningful only while the two resamplings agree on most of the clip.
    EXPECT_LE(inputsMove * 10, words) << fp32Ours << "\n  fp32: " << fp32;
    EXPECT_LE(wordEdits(bf16, fp32), inputsMove) << bf16 << "\n  fp32: " << fp32
                                                 << "\n  fp32, own resampling: " << fp32Ours;
}

TEST(ComputeType, NamesMapToBackends) {
    EXPECT_EQ(backendForComputeType("fp32"), "fast");
    EXPECT_EQ(backendForComputeType("bf16"), "bf16");
    EXPECT_EQ(backendForComputeType("int8"), "int8");
    EXPECT_EQ(backendForComputeType("auto"), offers("bf16") ? "bf16" : offers("int8") ? "int8" : "fast");
    EXPECT_EQ(makeBackend("auto")->name(), backendForComputeType("auto"));
    EXPECT_THROW(backendForComputeType("fp16"), ArgumentError);
    EXPECT_THROW(makeBackend("int4"), ArgumentError);
    // A type the CPU level does not offer is an error, not an illegal instruction later.
    for (const std::string type : {"bf16", "int8"}) {
        if (offers(type))
            EXPECT_EQ(makeBackend(type)->name(), type);
        else
            EXPECT_THROW(makeBackend(type), ArgumentError) << type;
    }
}

// tiny.en on a real clip: the logits of every position of a batched prompt stay close to the
// fp32 path's, and the greedy choice at each position is the same.
TEST_P(TinyEnComputeTypeTest, LogitsStayCloseToTheFp32Path) {
    const std::string dir = tinyEnDir();
    ASSERT_FALSE(dir.empty());
    const auto samples = toMono16k(readWav(fixtureDir() + "/audio/1272-141231-0002.wav"));
    std::vector<std::vector<float>> logits;
    std::vector<int> tokens;
    for (const std::string& name : {std::string("fast"), GetParam()}) {
        WhisperEngine::Options options;
        options.backend = name;
        auto eng = WhisperEngine::fromDirectory(dir, options);
        auto& model = eng->model();
        const auto mel = logMelSpectrogram(samples, model.config().nMels).window(0, kWindowFrames);
        const auto encoded = model.encode(mel);
        if (tokens.empty()) {  // the prompt and the fp32 path's first ten greedy tokens
            const auto& sp = eng->tokenizer().special();
            tokens = {sp.startOfTranscript, sp.noTimestamps};
            auto state = model.startWindow(encoded);
            auto l = model.decode(state, tokens);
            for (int i = 0; i < 10; ++i) {
                tokens.push_back(int(std::max_element(l.begin(), l.end()) - l.begin()));
                l = model.decode(state, {tokens.back()});
            }
        }
        auto state = model.startWindow(encoded);
        logits.push_back(model.decode(state, tokens, true));  // all positions in one pass
    }
    const auto& prompt = tokens;
    const auto& ref = logits[0];
    const auto& got = logits[1];
    const int vocab = int(ref.size() / prompt.size());
    const auto diff = maxAbsDiff(got.data(), ref.data(), ref.size());
    std::printf("%s vs fp32 tiny.en logits: largest difference %.4f, largest |logit| %.2f\n",
                GetParam().c_str(), diff.maxAbs, maxAbs(ref));
    EXPECT_LE(diff.maxAbs, GetParam() == "int8" ? 1.5 : 0.5);
    for (size_t p = 0; p < prompt.size(); ++p) {
        const auto best = [&](const std::vector<float>& l) {
            return std::max_element(l.begin() + p * vocab, l.begin() + (p + 1) * vocab) - l.begin();
        };
        EXPECT_EQ(best(got), best(ref)) << "position " << p;
    }
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(ComputeTypes, TinyEnComputeTypeTest, ::testing::Values("bf16", "int8"),
                         [](const auto& info) { return info.param; });
