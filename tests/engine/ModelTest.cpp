// Encoder outputs, logits and greedy tokens against the reference implementation's goldens,
// on every backend.
#include <filesystem>

#include "TestSupport.h"
#include "engine/decoding/WindowDecoder.h"
#include "engine/features/LogMel.h"
#include "engine/io/WavReader.h"
#include "engine/io/ModelConfig.h"
#include "engine/io/SafetensorsFile.h"
#include "engine/model/WhisperModel.h"
#include "engine/ops/Backend.h"
#include "engine/text/Tokenizer.h"

using namespace engine;
using namespace enginetest;

namespace {

// One golden to check: model names the directory under the golden root that holds config.json,
// tokenizer.json and model.safetensors, and file is the full path of one clip's golden tensors.
struct GoldenCase {
    std::string model;  // directory name under golden/
    std::string file;   // outputs/<model>/<clip>.safetensors
};

// Collects every .safetensors file one level below golden/outputs, and takes each entry of outputs
// as a model directory with that entry's name.
std::vector<GoldenCase> goldenCases() {
    std::vector<GoldenCase> cases;
    const auto outputs = std::filesystem::path(goldenDir()) / "outputs";
    // A missing outputs directory gives an empty list, and the test then fails on it instead of
    // passing with nothing checked.
    if (!std::filesystem::exists(outputs)) return cases;
    for (const auto& m : std::filesystem::directory_iterator(outputs))
        for (const auto& f : std::filesystem::directory_iterator(m.path()))
            if (f.path().extension() == ".safetensors")
                cases.push_back({m.path().filename().string(), f.path().string()});
    // Directory iteration order is unspecified, so sorting by path keeps the cases, and their
    // printed lines, in the same order on every run.
    std::sort(cases.begin(), cases.end(), [](auto& a, auto& b) { return a.file < b.file; });
    return cases;
}

// fp32 on both sides, summed in different orders: observed worst differences are ~2e-6
// (encoder) and ~2e-5 (logits of magnitude ~10); the bounds leave room for other CPUs.
constexpr double kEncoderTolerance = 1e-4;
constexpr double kLogitsTolerance = 2e-4;

class ModelGoldenTest : public ::testing::TestWithParam<std::string> {};

// Three checks per case, each isolated from the others: the encoder from a mel input, the
// decoder's logits from the golden encoder output, then greedy decoding of one whole window.
TEST_P(ModelGoldenTest, EncoderLogitsAndGreedyTokensMatchTheReference) {
    const auto cases = goldenCases();
    ASSERT_FALSE(cases.empty()) << "no goldens under " << goldenDir() << "/outputs";
    // One backend per test instance, made before the loop and held for every case, so it outlives
    // each model built on it below.
    auto backend = makeBackend(GetParam());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string dir = goldenDir() + "/" + c.model;
        const ModelConfig config = ModelConfig::load(dir + "/config.json");
        const Tokenizer tokenizer = Tokenizer::load(dir + "/tokenizer.json");
        // The model is rebuilt from disk for every case, since the cases may belong to different
        // models.
        WhisperModel model(config, SafetensorsFile::open(dir + "/model.safetensors"), *backend);
        const SafetensorsFile golden = SafetensorsFile::open(c.file);

        // Clips without a log_mel golden go through the engine's own front end.
        const auto& meta = golden.metadata();
        std::vector<float> mel;
        // A stored log_mel keeps the engine's own mel front end out of the encoder comparison.
        if (golden.has("log_mel")) {
            mel = golden.floats("log_mel");
        } else {
            const auto samples = toMono16k(readWav(fixtureDir() + "/audio/" + meta.at("clip")));
            // The frames kept are samples / kHopLength, rounded down: with a hop of H, 3H + 5
            // samples give 3 frames.
            mel = logMelSpectrogram(samples, config.nMels).window(0, int(samples.size() / kHopLength));
        }
        const auto expectedEnc = golden.floats("encoder_out");
        const auto enc = model.encode(mel);
        ASSERT_EQ(enc.size(), expectedEnc.size());
        // maxAbsDiff returns the worst absolute difference and its flat index; a NaN is reported
        // as infinity, so it always fails the bound.
        const Diff de = maxAbsDiff(enc.data(), expectedEnc.data(), enc.size());
        std::printf("[%s] %s encoder_out worst |diff| %.3g\n", GetParam().c_str(), c.file.c_str(), de.maxAbs);
        EXPECT_LE(de.maxAbs, kEncoderTolerance) << "at index " << de.at;

        // Logits at every position of prompt ++ tokens, from the golden encoder output so that
        // the decoder is checked on its own.
        const auto prompt = golden.ints("prompt");
        const auto tokens = golden.ints("tokens");
        const auto expectedLogits = golden.floats("logits");
        // The golden logits may cover fewer positions than prompt plus tokens; their first
        // dimension fixes how many positions are decoded.
        const size_t rows = golden.tensor("logits").shape[0];
        std::vector<int> seq(prompt.begin(), prompt.end());
        // Only rows - prompt.size() tokens are appended, so seq holds one entry per golden row: a
        // 4-token prompt with 20 rows takes the first 16 tokens.
        seq.insert(seq.end(), tokens.begin(), tokens.begin() + (rows - prompt.size()));
        DecoderState state = model.startWindow(expectedEnc);
        // The result is compared element for element with the golden, so it must hold rows ×
        // vocabSize values in row order.
        const auto logits = model.decode(state, seq, true);
        ASSERT_EQ(logits.size(), expectedLogits.size());
        const Diff dl = maxAbsDiff(logits.data(), expectedLogits.data(), logits.size());
        std::printf("[%s] %s logits (%zu rows) worst |diff| %.3g\n", GetParam().c_str(), c.file.c_str(), rows, dl.maxAbs);
        // Dividing the flat index by the vocabulary size gives the position: with a vocabulary of
        // 100, index 250 lies in row 2.
        EXPECT_LE(dl.maxAbs, kLogitsTolerance) << "at row " << dl.at / config.vocabSize;

        WindowOptions o;
        // Any task other than "translate" is decoded as transcription.
        o.task = meta.at("task") == "translate" ? Task::Translate : Task::Transcribe;
        // Multilingual models get the golden's language with detection off, so the prompt they
        // build can match the golden one; English-only models keep the default options.
        if (config.isMultilingual()) {
            o.language = meta.at("language");
            o.detectLanguage = false;
        }
        // Again from the golden encoder output, so encoder error cannot show up as a token
        // mismatch.
        const WindowResult r = decodeWindowGreedy(model, tokenizer, expectedEnc, o);
        EXPECT_EQ(r.prompt, std::vector<int>(prompt.begin(), prompt.end()));
        // Greedy decisions are compared up to the first near-tie (stable_steps counts the
        // final end-of-text decision too).
        const size_t stable = std::stoul(meta.at("stable_steps"));
        // n caps the comparison at the golden's token count: with 12 tokens and stable_steps 13,
        // all 12 are compared, and the 13th stable step is the end-of-text decision.
        const size_t n = std::min(stable, tokens.size());
        ASSERT_GE(r.tokens.size(), n);
        EXPECT_EQ(std::vector<int>(r.tokens.begin(), r.tokens.begin() + n),
                  std::vector<int>(tokens.begin(), tokens.begin() + n));
        // Only when the end-of-text decision is itself stable must the run stop at the same length
        // and end the same way; the flag is matched against the "True" or "False" string stored in
        // the metadata.
        if (stable > tokens.size()) {
            EXPECT_EQ(r.tokens.size(), tokens.size());
            EXPECT_EQ(r.endedWithEot ? "True" : "False", meta.at("ended_with_eot"));
        }
        std::printf("[%s] %s greedy tokens: %zu of %zu compared\n", GetParam().c_str(), c.file.c_str(), n, tokens.size());
        if (config.isMultilingual()) {
            WindowOptions detect;
            // Fresh options with no language set; only the language this run reports is checked,
            // against detected_language.
            detect.sampleLength = 1;
            EXPECT_EQ(decodeWindowGreedy(model, tokenizer, expectedEnc, detect).language, meta.at("detected_language"));
        }
    }
}

// One instance per name from backendNames(), and each instance is named after its backend.
INSTANTIATE_TEST_SUITE_P(Backends, ModelGoldenTest, ::testing::ValuesIn(backendNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
