// End to end: real tiny.en weights transcribe the English clips to the reference engine's
// transcripts and segments exactly.
#include <fstream>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "engine/EngineError.h"
#include "engine/WhisperEngine.h"
#include "engine/io/ModelConfig.h"
#include "engine/io/WavReader.h"
#include "engine/model/WhisperModel.h"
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

// Settings through the facade: -1 suppresses the non-speech symbols (without it the noise clip
// reads "(whistling)" and silence "[BLANK_AUDIO]"); verbose logs every segment; the clips and
// the window-seek limit bound where windows start.
TEST(TranscribeSettings, SuppressionVerboseClipsAndSeekLimitTakeEffect) {
    const std::string dir = tinyEnDir();
    ASSERT_FALSE(dir.empty());
    std::vector<std::string> lines;
    WhisperEngine::Options options;
    options.logger = [&](const std::string& line) { lines.push_back(line); };
    auto engine = WhisperEngine::fromDirectory(dir, options);
    for (const char* file : {"picovoice_empty.wav", "silence_5s_16k_mono_s16.wav"}) {
        SCOPED_TRACE(file);
        auto settings = DecodingSettings::forDictation(false);
        settings.suppressTokens = {-1};
        const auto results = engine->transcribe(clipSamples(file), settings);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].text.find_first_of("()[]"), std::string::npos) << results[0].text;
    }
    auto wrong = DecodingSettings::forDictation(false);
    wrong.suppressTokens = {-2};
    EXPECT_THROW(engine->transcribe(clipSamples("picovoice_empty.wav"), wrong), ArgumentError);

    // The previous text and the prefix reach the decoder: an id outside the vocabulary is refused.
    const int outside = engine->model().config().vocabSize + 5;
    for (auto tokens : {&DecodingSettings::promptTokens, &DecodingSettings::prefixTokens}) {
        auto fed = DecodingSettings::forDictation(false);
        fed.*tokens = {outside};
        EXPECT_THROW(engine->transcribe(clipSamples("picovoice_empty.wav"), fed), ArgumentError);
    }

    auto settings = DecodingSettings::forDictation(false);
    settings.verbose = true;
    settings.clipTimestamps = {0.0f, 10.0f, 20.0f, 30.0f};
    settings.maxWindowSeek = 2500;  // 25 s: the second clip ends there
    lines.clear();
    const auto results = engine->transcribe(clipSamples("long_3x_1272-141231-0002.wav"), settings);
    ASSERT_EQ(results.size(), 1u);
    const auto& segments = results[0].segments;
    ASSERT_FALSE(segments.empty());
    bool second = false;
    for (const auto& segment : segments) {
        EXPECT_TRUE(segment.start < 10.0 || (segment.start >= 20.0 && segment.start < 25.0))
            << segment.start;
        second = second || segment.start >= 20.0;
    }
    EXPECT_TRUE(second);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("segment ", 0) == 0; }),
              std::ptrdiff_t(segments.size()));
}

}  // namespace
