// Non-speech never becomes text: silent recordings are not transcribed and annotations of
// sounds are left out of what is delivered.
#include <gtest/gtest.h>

#include <cmath>

#include "Log.h"
#include "SpeechFilter.h"
#include "TranscriptionEngine.h"

namespace {

// Builds a segment whose only set field is its text; the other fields keep their defaults.
engine::Segment segment(const std::string& text) {
    engine::Segment s;
    s.text = text;
    return s;
}

// A stub engine that returns the same preset results on every call and counts the calls, so a test
// can show that the engine was never reached.
struct SegmentedEngine : SpeechEngine {
    std::vector<engine::TranscriptionResult> results;
    int calls = 0;
    std::vector<engine::TranscriptionResult> transcribe(const std::vector<float>&,
                                                        const engine::DecodingSettings&) override {
        ++calls;
        return results;
    }
};

}  // namespace

// The table gives each text's expected verdict. A text made only of annotations counts, even
// several in a row with a trailing period. Words around a bracket, an unclosed bracket, empty
// parentheses, bare punctuation and the empty string do not count.
TEST(SpeechFilterTest, AnnotationsAreToldFromWords) {
    const std::pair<const char*, bool> cases[] = {
        {"[BLANK_AUDIO]", true},
        {" [Music]", true},
        {"(whistling)", true},
        {" (speaking in foreign language)", true},
        {"*sighs*", true},
        {"[MUSIC PLAYING] (applause).", true},
        {" \xE2\x99\xAA \xE2\x99\xAA", true},  // music notes
        {"Hello.", false},
        {"Mr.", false},
        {"(see below) is fine", false},
        {"It was [inaudible] there.", false},
        {"[unclosed", false},
        {"()", false},
        {"...", false},
        {"", false},
    };
    for (const auto& [text, annotation] : cases)
        EXPECT_EQ(isNonSpeechAnnotation(text), annotation) << text;
}

TEST(SpeechFilterTest, PeakLevelFindsTheLoudestStretch) {
    // All-zero frames have no finite level, so the result is infinite rather than a very low
    // number.
    EXPECT_TRUE(std::isinf(peakLevelDbfs(AudioFrames(16000, 0.f))));
    // 20·log10(0.001) = -60, which is where the expected value comes from.
    AudioFrames quiet(16000, 0.001f);  // -60 dBFS
    EXPECT_NEAR(peakLevelDbfs(quiet), -60.0, 0.01);
    // -60 lies below the silence threshold, so this recording counts as silent.
    EXPECT_LT(peakLevelDbfs(quiet), kSilenceLevelDbfs);
    // One 20 ms burst at -20 dBFS in a second of near silence makes the recording audible.
    for (size_t i = 8000; i < 8320; ++i) quiet[i] = (i % 2) ? 0.1f : -0.1f;
    // The burst has 320 samples at ±0.1, so 20·log10(0.1) = -20. Averaged over the whole second,
    // the RMS would be about sqrt((320·0.01 + 15680·0.000001)/16000) ≈ 0.014, or about -37 dBFS.
    // Reaching -20 shows that the level is taken over the loudest short stretch.
    EXPECT_NEAR(peakLevelDbfs(quiet), -20.0, 0.5);
}

class SpeechFilterEngineTest : public ::testing::Test {
protected:
    // The observer is installed before the model loads, and the load's lines are then cleared, so
    // each test sees only its transcription's log lines. The factory hands out the one stub for
    // any model name.
    void SetUp() override {
        setLogObserver([this](const std::string& line) { logs.push_back(line); });
        engine = std::make_shared<SegmentedEngine>();
        transcription = std::make_unique<TranscriptionEngine>(
            [e = engine](const std::string&, const DownloadProgress&) { return e; });
        transcription->loadModel("m");
        logs.clear();
    }
    // Removes the observer so that later logging does not write into this fixture's vector after
    // it is gone.
    void TearDown() override { setLogObserver({}); }

    std::vector<std::string> logs;
    std::shared_ptr<SegmentedEngine> engine;
    std::unique_ptr<TranscriptionEngine> transcription;
};

// 20·log10(0.0005) ≈ -66, below -55, so transcribe returns "" before the engine is called and
// writes exactly one log line.
TEST_F(SpeechFilterEngineTest, ASilentRecordingIsNotTranscribed) {
    engine->results = {{"should not appear", {}, "en", {}}};
    EXPECT_EQ(transcription->transcribe(AudioFrames(48000, 0.0005f), false), "");
    EXPECT_EQ(engine->calls, 0);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "[Lumvo] No speech: the recording stays below -55 dBFS (loudest -66)");
}

TEST_F(SpeechFilterEngineTest, NonSpeechSegmentsAreLeftOutAndLogged) {
    struct Case {
        std::vector<engine::TranscriptionResult> results;
        std::string expected;
        size_t droppedCount;
    };
    // Segments carry timestamp markers, and the filter judges each segment without them. Here the
    // second segment is dropped and the first is kept.
    engine::TranscriptionResult dictation{" Hello there. [BLANK_AUDIO]", {}, "en", {}};
    // Segment texts carry their timestamps.
    dictation.segments = {segment("<|0.00|> Hello there.<|1.20|>"),
                          segment("<|1.20|> [BLANK_AUDIO]<|3.00|>")};
    // One parenthesized annotation is split across two segments, and it is dropped as a single
    // item.
    engine::TranscriptionResult split{" (engine revving)", {}, "en", {}};
    split.segments = {segment("<|0.00|> (engine<|1.00|>"), segment("<|1.00|> revving)<|2.00|>")};
    // An aside in parentheses and an unclosed bracket inside speech keep the whole text.
    engine::TranscriptionResult aside{" See (below) and [notes", {}, "en", {}};
    aside.segments = {segment(" See (below) and"), segment(" [notes")};
    engine::TranscriptionResult whole{" Plain words", {}, "en", {}};
    whole.segments = {segment(" Plain"), segment(" words")};
    const Case cases[] = {
        {{dictation}, "Hello there.", 1},
        {{whole}, "Plain words", 0},
        {{split}, "", 1},  // one annotation over two segments
        {{aside}, "See (below) and [notes", 0},
        {{{" (whistling)", {}, "en", {}}}, "", 1},
        {{{" *sighs*", {}, "en", {}}, {" Yes.", {}, "en", {}}}, "Yes.", 1},
    };
    // For each case, the test counts the "left out" lines and checks that the final log line
    // reports no speech exactly when the result is empty.
    for (const Case& c : cases) {
        engine->results = c.results;
        logs.clear();
        // An amplitude of 0.1 is -20 dBFS, which is above the silence threshold, so the engine
        // runs.
        EXPECT_EQ(transcription->transcribe(AudioFrames(1600, 0.1f), false), c.expected);
        size_t dropped = 0;
        for (const auto& line : logs)
            dropped += line.rfind("[Lumvo] Not speech, left out: ", 0) == 0;
        EXPECT_EQ(dropped, c.droppedCount) << c.expected;
        EXPECT_EQ(logs.back() == "[Lumvo] No speech in the recording", c.expected.empty());
    }
}
