// Logits processors on handfuls of logits, and the result text rules.
#include <cmath>
#include <limits>

#include "TestSupport.h"
#include "engine/WhisperEngine.h"
#include "engine/decoding/LogitsProcessor.h"

using namespace engine;
using namespace enginetest;

namespace {

// Vocabulary of 12: text 0..4, end-of-text 5, no-timestamps 6, timestamps 7..11.
constexpr int kEot = 5, kNoTs = 6, kTs = 7, kVocab = 12;
// Masked logits read back as -infinity.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Applies TimestampRules after a one-token prompt and returns, per token, whether it is still
// allowed. logits is taken by value, so each case's vector stays intact.
std::vector<bool> allowed(const std::vector<int>& generated, std::vector<float> logits) {
    TimestampRules rules(kEot, kNoTs, kTs);
    std::vector<int> seq = {100};  // prompt of one token
    seq.insert(seq.end(), generated.begin(), generated.end());
    rules.apply(seq, 1, logits);
    std::vector<bool> ok;
    for (float v : logits) ok.push_back(v != -kInf);
    return ok;
}

// Builds an expected mask from half-open ranges [b, e).
std::vector<bool> only(std::initializer_list<std::pair<int, int>> ranges) {
    std::vector<bool> ok(kVocab, false);
    for (auto [b, e] : ranges)
        for (int i = b; i < e; ++i) ok[size_t(i)] = true;
    return ok;
}

TEST(TimestampRules, FollowTheReferenceRules) {
    // Flat logits except where a case needs otherwise; text dominates unless stated.
    std::vector<float> textHeavy(kVocab, 0.0f);
    // Text token 0 at 10 makes text dominate, so the probability rule never forces timestamps.
    textHeavy[0] = 10.0f;
    struct Case {
        const char* what;
        std::vector<int> generated;
        std::vector<float> logits;
        std::vector<bool> expected;
    };
    // In the last case five timestamps at 0.5 sum to 5e^0.5 ≈ 8.2, which beats e^1 ≈ 2.7 for any
    // single text token, so all text and end-of-text is masked. kTs itself is already excluded by
    // order. In the fourth case, once text is masked, end-of-text at 0 loses to three timestamps
    // at 0.
    const Case cases[] = {
        {"the first token is a timestamp", {}, textHeavy, only({{kTs, kVocab}})},
        {"after text: text, end or a timestamp later than the last", {kTs + 2, 1}, textHeavy,
         only({{0, kEot + 1}, {kTs + 3, kVocab}})},
        {"after a single timestamp: close it (same or later) or end, no text", {kTs + 1, 1, kTs + 2},
         {9, 9, 9, 9, 9, 5, 0, 0, 0, 0, 0, 0}, only({{kEot, kEot + 1}, {kTs + 2, kVocab}})},
        {"end-of-text counts as text when timestamps outweigh it", {kTs + 1, 1, kTs + 2}, textHeavy,
         only({{kTs + 2, kVocab}})},
        {"after a pair: text or end, no timestamp", {kTs + 1, 1, kTs + 2, kTs + 2}, textHeavy,
         only({{0, kEot + 1}})},
        {"timestamps win when their total probability beats every text token", {kTs, 1},
         {1, 1, 1, 1, 1, 1, 0, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, only({{kTs + 1, kVocab}})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allowed(c.generated, c.logits), c.expected) << c.what;
    }
}

TEST(TimestampRules, MaximumInitialTimestampLimitsTheFirstOne) {
    // A maximum initial timestamp of 2 allows kTs to kTs + 2 as the first token and masks all
    // text.
    TimestampRules rules(kEot, kNoTs, kTs, 2);
    std::vector<float> logits(kVocab, 0.0f);
    rules.apply({100}, 1, logits);
    for (int i = 0; i < kVocab; ++i) EXPECT_EQ(logits[size_t(i)] != -kInf, i >= kTs && i <= kTs + 2) << i;
}

TEST(SuppressProcessors, MaskTheirTokens) {
    std::vector<float> logits(kVocab, 1.0f);
    // Id 99 lies outside the 12-entry vocabulary and is listed alongside ids 2 and 3; only 2 and 3
    // are checked.
    SuppressTokens({2, 3, 99}).apply({100}, 1, logits);
    EXPECT_EQ(logits[2], -kInf);
    EXPECT_EQ(logits[3], -kInf);
    EXPECT_EQ(logits[4], 1.0f);
    std::vector<float> first(kVocab, 1.0f), later(kVocab, 1.0f);
    // SuppressBlank acts only when nothing has been generated yet. There it masks its tokens and
    // end-of-text; after one generated token it leaves logits untouched.
    SuppressBlank({1}, kEot).apply({100}, 1, first);
    SuppressBlank({1}, kEot).apply({100, 4}, 1, later);
    EXPECT_EQ(first[1], -kInf);
    EXPECT_EQ(first[kEot], -kInf);
    EXPECT_EQ(later, std::vector<float>(kVocab, 1.0f));
}

// Only spaces and tabs are trimmed; inner runs of spaces and newlines stay.
TEST(ResultText, TrimsOnlySpacesAndTabs) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  Hello world. \t", "Hello world."}, {" \t ", ""}, {"", ""},
        {"a  b", "a  b"}, {"\nline\n", "\nline\n"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(trimSpacesAndTabs(in), out);
}

TEST(DecodingSettings, DictationTableValues) {
    // Both dictation variants are checked; only the task and the configured language differ
    // between them.
    for (bool translate : {false, true}) {
        const auto s = DecodingSettings::forDictation(translate);
        EXPECT_EQ(s.task, translate ? Task::Translate : Task::Transcribe);
        EXPECT_EQ(s.language, translate ? std::optional<std::string>("en") : std::nullopt);
        EXPECT_EQ(s.sampleLength, 224);
        EXPECT_EQ(s.topK, 5);
        EXPECT_EQ(s.temperatureFallbackCount, 5);
        EXPECT_FLOAT_EQ(s.temperatureIncrementOnFallback, 0.2f);
        EXPECT_FALSE(s.usePrefillPrompt);
        EXPECT_TRUE(s.usePrefillCache);
        EXPECT_TRUE(s.detectsLanguage());
        EXPECT_FALSE(s.withoutTimestamps);
        EXPECT_FALSE(s.suppressBlank);
        EXPECT_TRUE(s.suppressTokens.empty());
        EXPECT_FALSE(s.maxInitialTimestamp.has_value());
        EXPECT_FLOAT_EQ(s.windowClipTime, 1.0f);
        EXPECT_FLOAT_EQ(*s.compressionRatioThreshold, 2.4f);
        EXPECT_FLOAT_EQ(*s.logProbThreshold, -1.0f);
        EXPECT_FLOAT_EQ(*s.firstTokenLogProbThreshold, -1.5f);
        EXPECT_FLOAT_EQ(*s.noSpeechThreshold, 0.6f);
        EXPECT_FALSE(s.verbose);
        EXPECT_FALSE(s.maxWindowSeek.has_value());
        EXPECT_TRUE(s.clipTimestamps.empty());
        EXPECT_TRUE(s.promptTokens.empty());
        EXPECT_TRUE(s.prefixTokens.empty());
    }
}

}  // namespace
