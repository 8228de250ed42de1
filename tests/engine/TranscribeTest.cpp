// End to end: real tiny.en weights transcribe the English clips to the reference engine's
// transcripts and segments exactly.
#include <fstream>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "engine/WhisperEngine.h"
#include "engine/io/ModelConfig.h"
#include "engine/io/WavReader.h"
#include "engine/ops/Backend.h"
#include "engine/text/Tokenizer.h"

using namespace engine;
using namespace enginetest;

namespace {

struct Clip {
    std::string file, text;
};

std::vector<Clip> referenceTranscripts() {
    std::ifstream in(goldenDir() + "/tiny_en_transcripts.tsv");
    std::vector<Clip> clips;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos) clips.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return clips;
}

// The 8 kHz clip is read as the reference engine resampled it: resamplers differ slightly (the
// engine's and the reference's by 41 dB below the signal), and that flips close greedy
// decisions (the engine's own resampling is checked in the io tests).
std::vector<float> clipSamples(const std::string& file) {
    if (file == "1272-128104-0004-8k.wav")
        return readWav(fixtureDir() + "/audio-16k/1272-128104-0004-8k.pyav16k.wav").samples;
    return toMono16k(readWav(fixtureDir() + "/audio/" + file));
}

class TranscribeTest : public ::testing::TestWithParam<std::string> {};

TEST_P(TranscribeTest, TinyEnMatchesTheReferenceTranscripts) {
    const std::string dir = tinyEnDir();
    ASSERT_FALSE(dir.empty());
    WhisperEngine::Options options;
    options.backend = GetParam();
    auto engine = WhisperEngine::fromDirectory(dir, options);
    const auto clips = referenceTranscripts();
    ASSERT_GE(clips.size(), 4u);
    const auto segmentsJson = nlohmann::json::parse(readTextFile(goldenDir() + "/tiny_en_transcripts_segments.json", "golden"));
    // The plain reference backend is slow: it transcribes the first clip only.
    const size_t count = GetParam() == "reference" ? 1 : clips.size();
    for (size_t i = 0; i < count; ++i) {
        const auto& clip = clips[i];
        SCOPED_TRACE(clip.file);
        const auto results = engine->transcribe(clipSamples(clip.file), DecodingSettings::forDictation(false));
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].text, clip.text);
        EXPECT_EQ(results[0].language, "en");
        if (!segmentsJson.contains(clip.file)) continue;
        const auto& expected = segmentsJson[clip.file];
        ASSERT_EQ(results[0].segments.size(), expected.size());
        for (size_t s = 0; s < expected.size(); ++s) {
            const auto& seg = results[0].segments[s];
            EXPECT_EQ(seg.tokens, expected[s]["tokens"].get<std::vector<int>>()) << "segment " << s;
            EXPECT_NEAR(seg.start, expected[s]["start"].get<double>(), 1e-6) << "segment " << s;
            EXPECT_NEAR(seg.end, expected[s]["end"].get<double>(), 1e-6) << "segment " << s;
            // Segment texts keep their special tokens (that setting is off); the words must match.
            EXPECT_EQ(engine->tokenizer().decode(seg.tokens, true), expected[s]["text"].get<std::string>())
                << "segment " << s;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, TranscribeTest, ::testing::ValuesIn(backendNames()),
                         [](const auto& info) { return info.param; });

// An English-only model has no task in its prompt: translating gives the same English text.
TEST(Transcribe, EnglishOnlyModelTranslatesByTranscribing) {
    const std::string dir = tinyEnDir();
    ASSERT_FALSE(dir.empty());
    auto engine = WhisperEngine::fromDirectory(dir, {});
    const std::vector<float> samples = toMono16k(readWav(fixtureDir() + "/audio/1272-141231-0002.wav"));
    auto text = [&](bool translate) {
        std::string all;
        for (const auto& r : engine->transcribe(samples, DecodingSettings::forDictation(translate))) all += r.text;
        return all;
    };
    const std::string transcribed = text(false);
    EXPECT_FALSE(transcribed.empty());
    EXPECT_EQ(text(true), transcribed);
}

}  // namespace
