// End to end on the real multilingual base weights: the detected language, the transcript and
// the translation of each clip against the CTranslate2-based peer on the same weights
// (golden/base_references.json): the same text at fp32, within two words at bf16 and int8
// (normalised), except for translations the peer's own int8 moves further.
#include <cctype>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "engine/EngineError.h"
#include "engine/WhisperEngine.h"
#include "engine/io/ModelConfig.h"
#include "engine/io/WavReader.h"
#include "engine/ops/Backend.h"

using namespace engine;
using namespace enginetest;

namespace {

// Words split on spaces; text in scripts written without spaces (Chinese, Japanese) counts each
// character as a word, so that "within two words" means the same there.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    auto flush = [&] {
        if (!word.empty()) out.push_back(word);
        word.clear();
    };
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        if (c == ' ') {
            flush();
        } else if (len >= 3) {  // CJK and other three-byte characters: a word each
            flush();
            out.push_back(text.substr(i, len));
        } else {
            word += text.substr(i, len);
        }
        i += len;
    }
    flush();
    return out;
}

// For the rounding compute types, as Whisper's basic text normalisation compares: ASCII letters
// lowercased, ASCII punctuation and the CJK comma and full stop dropped.
std::string normalized(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (text.compare(i, 3, "\u3002") == 0 || text.compare(i, 3, "\uff0c") == 0 ||
            text.compare(i, 3, "\u3001") == 0) {
            i += 2;
            continue;
        }
        if (c < 0x80 && std::ispunct(c) && c != '\'') continue;
        out += char(c < 0x80 ? std::tolower(c) : c);
    }
    return out;
}

size_t wordDistance(const std::string& a, const std::string& b) {
    const auto x = words(a), y = words(b);
    std::vector<size_t> row(y.size() + 1);
    for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= x.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= y.size(); ++j) {
            const size_t up = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[y.size()];
}

// LUMVO_BASE_DIR, else "base" beside the tiny.en model (scripts/prepare-test-models makes both).
std::string baseDir() {
    if (const char* d = std::getenv("LUMVO_BASE_DIR"); d && *d) return d;
    const std::string tiny = tinyEnDir();
    if (tiny.empty()) return "";
    const auto dir = std::filesystem::path(tiny).parent_path() / "base";
    if (!std::filesystem::exists(dir / "model.safetensors")) {
        ADD_FAILURE() << dir << " holds no base model: run scripts/prepare-test-models";
        return "";
    }
    return dir.string();
}

class Multilingual : public ::testing::TestWithParam<std::string> {};

TEST_P(Multilingual, BaseMatchesThePeerOnEveryClip) {
    const std::string computeType = GetParam();
    if (!offers(computeType))
        GTEST_SKIP() << computeType << " is not offered at " << cpuLevelDescription();
    const std::string dir = baseDir();
    ASSERT_FALSE(dir.empty());
    WhisperEngine::Options options;
    options.backend = backendForComputeType(computeType);
    auto engine = WhisperEngine::fromDirectory(dir, options);
    const auto golden =
        nlohmann::json::parse(readTextFile(goldenDir() + "/base_references.json", "golden"));
    ASSERT_GE(golden.size(), 8u);
    const bool exact = computeType == "fp32";
    for (const auto& [clip, expected] : golden.items()) {
        SCOPED_TRACE(clip);
        const auto samples = toMono16k(readWav(fixtureDir() + "/audio/" + clip));
        for (const bool translate : {false, true}) {
            SCOPED_TRACE(translate ? "translate" : "transcribe");
            const auto& want = expected[translate ? "translate" : "transcribe"];
            // One attempt at temperature 0, as the peer ran: a fallback would sample.
            auto settings = DecodingSettings::forDictation(translate);
            settings.temperatureFallbackCount = 0;
            const auto results = engine->transcribe(samples, settings);
            ASSERT_EQ(results.size(), 1u);
            const auto& r = results[0];
            EXPECT_EQ(r.language, expected["language"].get<std::string>());
            if (!translate) {
                double p = -1.0;
                for (const auto& [code, prob] : r.languageProbs)
                    if (code == r.language) p = prob;
                EXPECT_NEAR(p, expected["language_probability"].get<double>(), exact ? 2e-3 : 2e-2);
            }
            const std::string wanted = want["text"].get<std::string>();
            // A translation that the peer's own int8 moves by more than two words is a close
            // call: there a rounding type is held to giving some text.
            bool closeCall = false;
            if (translate)
                for (const auto& [isa, text] : expected["translate_int8"].items())
                    closeCall |=
                        wordDistance(normalized(text.get<std::string>()), normalized(wanted)) > 2;
            if (exact) {
                EXPECT_EQ(r.text, wanted);
                const auto segmentTokens =
                    want["segment_tokens"].get<std::vector<std::vector<int>>>();
                ASSERT_EQ(r.segments.size(), segmentTokens.size());
                for (size_t s = 0; s < segmentTokens.size(); ++s)
                    EXPECT_EQ(r.segments[s].tokens, segmentTokens[s]) << "segment " << s;
            } else if (closeCall) {
                EXPECT_FALSE(r.text.empty());
            } else {
                EXPECT_LE(wordDistance(normalized(r.text), normalized(wanted)), 2u)
                    << r.text << "\n  peer: " << wanted;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ComputeTypes, Multilingual, ::testing::Values("fp32", "bf16", "int8"),
                         [](const auto& info) { return info.param; });

TEST(MultilingualWords, DistanceCountsWordsAndCjkCharacters) {
    struct Case {
        const char* a;
        const char* b;
        size_t distance;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"Uma raposa velha", "Uma raposa velha", 0},
             {"Uma raposa velha", "Uma rapos velha", 1},
             {"Uma raposa", "Uma raposa velha não", 2},
             {"甚至出现交易几乎停制的情况", "甚至出现交易几乎停滞的情况", 1},
             {"ofício.", "ofício", 1},
             {"", "a b", 2},
         }) {
        EXPECT_EQ(wordDistance(c.a, c.b), c.distance) << c.a << " | " << c.b;
    }
    EXPECT_EQ(normalized("The ache of his eyes. Even so, it's \"done\"!"),
              "the ache of his eyes even so it's done");
    EXPECT_EQ(normalized("客観的実在の判断的知識が成立するのである。"),
              "客観的実在の判断的知識が成立するのである");
}

}  // namespace
