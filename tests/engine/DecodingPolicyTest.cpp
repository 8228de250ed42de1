// The decoding policy on hand-made inputs: monotonic timestamps, the fallback decision and its
// order, the sampler, the compression ratio and the window seeker's cuts and seeks.
#include <cmath>
#include <limits>
#include <map>

#include "TestSupport.h"
#include "engine/decoding/CompressionRatio.h"
#include "engine/decoding/FallbackPolicy.h"
#include "engine/decoding/LogitsProcessor.h"
#include "engine/decoding/TokenSampler.h"
#include "engine/decoding/WindowSeeker.h"

using namespace engine;

namespace {

// Processors mask a token by setting its logit to -infinity, and the tests read a mask back the
// same way.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Checks that TimestampRules masks timestamps by order alone. Once a pair is closed, or text
// follows an opening timestamp, only strictly later timestamps remain, and after a closed pair
// none at all.
TEST(TimestampRules, TimestampsNeverGoBackAfterAClosedPairOrText) {
    // Vocabulary of 16: text 0..4, end-of-text 5, no-timestamps 6, timestamps 7..15.
    constexpr int kEot = 5, kNoTs = 6, kTs = 7, kVocab = 16;
    struct Case {
        const char* what;
        std::vector<int> generated;
        int firstAllowedTimestamp;  // timestamps from here on stay allowed; -1: none allowed
    };
    // In the first case the pair closes at kTs + 4 and text 2 follows, so only kTs + 5 and later
    // stay allowed. The last case ends on the pair itself, so every timestamp is masked.
    const Case cases[] = {
        {"text after a closed pair: strictly later than the pair", {kTs, 1, kTs + 4, kTs + 4, 2}, kTs + 5},
        {"text after the opening timestamp: strictly later", {kTs + 3, 1}, kTs + 4},
        {"a single timestamp after text may close at the same time", {kTs + 2, 1, kTs + 6}, kTs + 6},
        {"a closed pair is followed by text, never a timestamp", {kTs, 1, kTs + 4, kTs + 4}, -1},
    };
    for (const auto& c : cases) {
        // Timestamps heavy enough to win over text, and rising so no rule but order masks them.
        std::vector<float> logits(kVocab, 0.0f);
        // Timestamp logits run from 1.0 up to 1.8 while text stays at 0. Their summed probability
        // therefore outweighs any text token, and the probability rule never masks them.
        for (int i = kTs; i < kVocab; ++i) logits[size_t(i)] = 1.0f + 0.1f * float(i - kTs);
        // A one-token prompt, counted by the 1 passed to apply, precedes the generated tokens.
        std::vector<int> seq = {100};
        seq.insert(seq.end(), c.generated.begin(), c.generated.end());
        TimestampRules(kEot, kNoTs, kTs).apply(seq, 1, logits);
        for (int i = kTs; i < kVocab; ++i)
            EXPECT_EQ(logits[size_t(i)] != -kInf, c.firstAllowedTimestamp >= 0 && i >= c.firstAllowedTimestamp)
                << c.what << ": timestamp " << i - kTs;
        // No-timestamps is masked in every case.
        EXPECT_EQ(logits[kNoTs], -kInf) << c.what;
    }
}

// Temperatures start at 0 and add temperatureIncrementOnFallback once per allowed fallback. A
// count of 5 gives six values, and a count of 0 leaves only greedy 0.0.
TEST(FallbackPolicy, TemperaturesRiseFromZeroToOneByFifths) {
    const FallbackPolicy policy(DecodingSettings::forDictation(false));
    const std::vector<float> expected = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
    ASSERT_EQ(policy.temperatures().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(policy.temperatures()[i], expected[i]);
    DecodingSettings none = DecodingSettings::forDictation(false);
    none.temperatureFallbackCount = 0;
    EXPECT_EQ(FallbackPolicy(none).temperatures(), std::vector<float>{0.0f});
}

TEST(FallbackPolicy, TriggersInOrderAndTheNoSpeechRule) {
    const FallbackPolicy policy(DecodingSettings::forDictation(true));
    struct Case {
        const char* what;
        WindowStats stats;  // compression, avg log-prob, first-token log-prob, no-speech
        Judgement expected;
    };
    using V = Verdict;
    using R = FallbackReason;
    // The dictation thresholds are compression 2.4, average -1.0, first token -1.5 and no-speech
    // 0.6, and a value equal to a threshold passes. Compression is judged before the average, and
    // the average before the first token. Silence needs no-speech above 0.6 and a failing average;
    // it then overrides compression, but with a confident average compression still triggers a
    // fallback.
    const Case cases[] = {
        {"a good window", {1.5, -0.3, -0.2, 0.1}, {V::Accept, R::None}},
        {"thresholds themselves pass", {2.4, -1.0, -1.5, 0.6}, {V::Accept, R::None}},
        {"repetitive text", {2.5, -0.3, -0.2, 0.1}, {V::Fallback, R::CompressionRatio}},
        {"compression is checked first", {3.0, -2.0, -3.0, 0.1}, {V::Fallback, R::CompressionRatio}},
        {"low average log-probability", {1.5, -1.2, -0.2, 0.1}, {V::Fallback, R::AvgLogprob}},
        {"average before first token", {1.5, -1.2, -2.0, 0.1}, {V::Fallback, R::AvgLogprob}},
        {"unlikely first token", {1.5, -0.5, -1.6, 0.1}, {V::Fallback, R::FirstTokenLogprob}},
        {"no speech and low log-probability is silence", {1.5, -1.2, -0.2, 0.7}, {V::Silence, R::NoSpeech}},
        {"silence wins over the other triggers", {3.0, -1.2, -2.0, 0.7}, {V::Silence, R::NoSpeech}},
        {"no speech but confident text is kept", {1.5, -0.5, -0.2, 0.7}, {V::Accept, R::None}},
        {"no speech, confident but repetitive: fall back", {3.0, -0.5, -0.2, 0.7}, {V::Fallback, R::CompressionRatio}},
        {"low log-probability without the no-speech signal", {1.5, -1.2, -0.2, 0.59}, {V::Fallback, R::AvgLogprob}},
    };
    for (const auto& c : cases) {
        const Judgement j = policy.judge(c.stats);
        EXPECT_EQ(int(j.verdict), int(c.expected.verdict)) << c.what;
        EXPECT_EQ(int(j.reason), int(c.expected.reason)) << c.what;
    }
    // The no-speech rule on the attempt finally kept: skip unless the average is above -1.0.
    EXPECT_TRUE(policy.isSilence({1.5, -1.0, -0.2, 0.7}));
    EXPECT_FALSE(policy.isSilence({1.5, -0.99, -0.2, 0.7}));
    EXPECT_FALSE(policy.isSilence({1.5, -3.0, -0.2, 0.6}));

    DecodingSettings off = DecodingSettings::forDictation(false);
    off.compressionRatioThreshold.reset();
    off.logProbThreshold.reset();
    off.firstTokenLogProbThreshold.reset();
    off.noSpeechThreshold.reset();
    // With every threshold unset, even extreme statistics are accepted.
    EXPECT_EQ(int(FallbackPolicy(off).judge({9.0, -9.0, -9.0, 0.99}).verdict), int(Verdict::Accept));
}

TEST(TokenSampler, GreedyAtZeroTopKAboveAndRepeatableBySeed) {
    const std::vector<float> logits = {0.0f, 3.0f, 1.0f, 3.0f, 2.5f, -kInf, 2.0f, 1.5f, 0.5f};
    TokenSampler greedy(5, 1);
    // Two logits tie at 3.0 (ids 1 and 3); greedy returns the lower id.
    EXPECT_EQ(greedy.choose(logits, 0.0f), 1);  // the first of two equal best logits

    // Top 5: ids 1, 3, 4, 6, 7. At temperature 1 their frequencies follow softmax over the five.
    TokenSampler sampler(5, 42);
    std::map<int, int> counts;
    constexpr int kDraws = 20000;
    for (int i = 0; i < kDraws; ++i) ++counts[sampler.choose(logits, 1.0f)];
    const std::vector<int> top = {1, 3, 4, 6, 7};
    double z = 0.0;
    for (int id : top) z += std::exp(double(logits[size_t(id)]));
    // Exactly five distinct ids drawn means nothing outside the top five was ever chosen.
    EXPECT_EQ(counts.size(), top.size());
    for (int id : top) {
        const double expected = std::exp(double(logits[size_t(id)])) / z;
        EXPECT_NEAR(counts[id] / double(kDraws), expected, 0.015) << "id " << id;
    }
    // A low temperature sharpens towards the best; masked ids are never drawn even when fewer
    // than k remain.
    TokenSampler cold(5, 7);
    int best = 0;
    for (int i = 0; i < 1000; ++i) {
        const int id = cold.choose(logits, 0.2f);
        best += id == 1 || id == 3;
    }
    EXPECT_GT(best, 900);  // 0.96 expected
    // Only two finite logits remain while k is 5. The sampler must not fill the remaining places
    // with masked ids.
    const std::vector<float> two = {-kInf, 1.0f, -kInf, 1.0f};
    TokenSampler few(5, 3);
    for (int i = 0; i < 100; ++i) {
        const int id = few.choose(two, 1.0f);
        EXPECT_TRUE(id == 1 || id == 3) << id;
    }
    // Two samplers with the same seed must draw the same sequence.
    TokenSampler a(5, 99), b(5, 99);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(a.choose(logits, 1.0f), b.choose(logits, 1.0f));
}

TEST(CompressionRatio, IsZlibBytesOverCompressedBytes) {
    // Empty text gives 0, not a division by zero.
    EXPECT_EQ(compressionRatio(""), 0.0);
    // Values from Python: len(b) / len(zlib.compress(b)).
    EXPECT_NEAR(compressionRatio("Hello world."), 12.0 / 20.0, 1e-12);
    std::string repeated;
    for (int i = 0; i < 10; ++i) repeated += "The cut on his chest is still dripping blood. ";
    // The sentence is 46 bytes, so ten copies make 460. The ratio of about 7.9 is far above the
    // 2.4 dictation threshold.
    EXPECT_NEAR(compressionRatio(repeated), 460.0 / 58.0, 1e-12);
}

// Seeker cases: timestamp ids start at 100 (<|0.00|>), one step is 0.02 s = 2 frames.
constexpr int kT = 100;
// Rounds seconds to 0.02 s steps above kT: ts(1) is 150 and ts(29.5) is 1575.
constexpr int ts(double seconds) { return kT + int(seconds * 50 + 0.5); }

TEST(WindowSeeker, CutsSegmentsAndSeeksAsTheReferenceLoopWithTheWindowEndMargin) {
    // A one-second margin at the window's end. With 100 frames per second, a 3000-frame window's
    // margin starts at 29 s.
    const WindowSeeker seeker(kT, 1.0);
    struct Case {
        const char* what;
        std::vector<int> tokens;
        int windowFrames;
        bool moreAudio;
        // Each span holds token indices [begin, end) and its start and stop in seconds.
        std::vector<TimedSpan> segments;
        int advance;
    };
    // For example, "closed inside the margin" ends at 29.5 s, past 29 s, while more audio follows.
    // That last segment is dropped, and the seek moves to its opening at 3 s, which is 300 frames.
    const Case cases[] = {
        {"nothing decoded", {}, 3000, false, {}, 3000},
        {"one closed segment", {ts(0), 1, ts(1)}, 3000, false, {{0, 3, 0.0, 1.0}}, 3000},
        {"two segments, the last closed alone", {ts(0), 1, ts(1), ts(1), 2, ts(2)}, 3000, true,
         {{0, 3, 0.0, 1.0}, {3, 6, 1.0, 2.0}}, 3000},
        {"an open tail after a pair is decoded again from the pair", {ts(0), 1, ts(1), ts(1), 2}, 3000, false,
         {{0, 3, 0.0, 1.0}}, 100},
        {"ending in a pair seeks to it", {ts(0), 1, ts(1), ts(1), 2, ts(4), ts(4)}, 3000, true,
         {{0, 3, 0.0, 1.0}, {3, 6, 1.0, 4.0}}, 400},
        {"one open segment, last window: kept whole", {ts(0), 1, 2}, 1200, false, {{0, 3, 0.0, 12.0}}, 1200},
        {"one open segment from the start: kept, the window consumed", {ts(0), 1, 2}, 3000, true,
         {{0, 3, 0.0, 30.0}}, 3000},
        {"one open segment opening later: decoded again from there", {ts(5), 1, 2}, 3000, true, {}, 500},
        {"closed inside the margin: decoded again from its opening", {ts(0), 1, ts(3), ts(3), 2, ts(29.5)}, 3000,
         true, {{0, 3, 0.0, 3.0}}, 300},
        {"closed at the margin's edge counts as inside", {ts(0), 1, ts(3), ts(3), 2, ts(29)}, 3000, true,
         {{0, 3, 0.0, 3.0}}, 300},
        {"closed before the margin: kept", {ts(0), 1, ts(3), ts(3), 2, ts(28.9)}, 3000, true,
         {{0, 3, 0.0, 3.0}, {3, 6, 3.0, 28.9}}, 3000},
        {"closed inside the margin of the last window: kept", {ts(0), 1, ts(3), ts(3), 2, ts(29.5)}, 3000,
         false, {{0, 3, 0.0, 3.0}, {3, 6, 3.0, 29.5}}, 3000},
        {"a lone closed segment from the start inside the margin: kept", {ts(0), 1, ts(29.8)}, 3000, true,
         {{0, 3, 0.0, 29.8}}, 3000},
        {"no timestamps at all", {1, 2, 3}, 3000, true, {{0, 3, 0.0, 30.0}}, 3000},
    };
    for (const auto& c : cases) {
        const SeekStep s = seeker.step(c.tokens, c.windowFrames, c.moreAudio);
        EXPECT_EQ(s.advanceFrames, c.advance) << c.what;
        ASSERT_EQ(s.segments.size(), c.segments.size()) << c.what;
        for (size_t i = 0; i < c.segments.size(); ++i) {
            EXPECT_EQ(s.segments[i].begin, c.segments[i].begin) << c.what << " segment " << i;
            EXPECT_EQ(s.segments[i].end, c.segments[i].end) << c.what << " segment " << i;
            EXPECT_NEAR(s.segments[i].start, c.segments[i].start, 1e-9) << c.what << " segment " << i;
            EXPECT_NEAR(s.segments[i].stop, c.segments[i].stop, 1e-9) << c.what << " segment " << i;
        }
    }
}

}  // namespace
