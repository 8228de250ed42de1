// Tokenizer::encode: the reference tokenizer's ids for plain text, merges taken by rank.
#include <nlohmann/json.hpp>
#include <random>

#include "TestSupport.h"
#include "engine/EngineError.h"
#include "engine/io/ModelConfig.h"
#include "engine/text/Tokenizer.h"

using namespace engine;
using namespace enginetest;

namespace {

// Texts of every kind (names, accents, CJK, emoji, digits, apostrophes, runs of spaces, special
// token spellings, a long list) and the ids openai-whisper's tokenizer gives them
// (tokenizer_encode_cases.json, scripts/oracle/encode_cases.py).
TEST(TokenizerEncode, GivesTheReferenceIds) {
    const auto j =
        nlohmann::json::parse(readTextFile(goldenDir() + "/tokenizer_encode_cases.json", "golden"));
    int checked = 0;
    for (const auto& [name, vocab] : j.at("vocabularies").items()) {
        SCOPED_TRACE(name);
        const Tokenizer t =
            Tokenizer::load(sourceDir() + "/" + vocab.at("tokenizer_json").get<std::string>());
        for (const auto& c : vocab.at("cases")) {
            const std::string text = c.at("text").get<std::string>();
            const std::vector<int> ids = t.encode(text);
            EXPECT_EQ(ids, c.at("ids").get<std::vector<int>>()) << c.at("name") << ": " << text;
            EXPECT_EQ(t.decode(ids, false), text) << c.at("name");
            for (int id : ids) EXPECT_FALSE(t.isSpecial(id)) << c.at("name") << ": id " << id;
            ++checked;
        }
    }
    EXPECT_GT(checked, 20);
}

// Any bytes, as a seeded mix of ASCII, spaces, apostrophes, multi-byte characters and stray
// bytes, decode back to themselves: no piece is lost or repeated. Broken UTF-8 is read as U+FFFD
// first, as the reference reads such text.
TEST(TokenizerEncode, AnyBytesDecodeBackToThemselves) {
    const Tokenizer t = Tokenizer::load(fixtureDir() + "/models/whisper-large-v3/tokenizer.json");
    const std::vector<std::string> parts = {
        "a",      "Z",      "7",      " ",    "  ",       "\t",      "\n",     "'",
        "'s",     "'ll",    ".",      ",",    "\u00e9",   "e\u0301", "\u6771", "\U0001F44D",
        "\u00a0", "\u3000", "\u0663", "\xff", "\xe2\x82", "\x80"};
    std::mt19937 random(20);
    for (int n = 0; n < 300; ++n) {
        std::string text;
        const int length = int(random() % 40);
        for (int i = 0; i < length; ++i) text += parts[random() % parts.size()];
        const std::vector<int> ids = t.encode(text);
        EXPECT_EQ(t.decode(ids, false), sanitizeUtf8(text)) << testing::PrintToString(text);
        EXPECT_EQ(ids, t.encode(sanitizeUtf8(text))) << testing::PrintToString(text);
    }
}

// A vocabulary of its own: "abc" merges "b c" first (rank 0) although "a b" comes first in the
// text; merges may be written as "left right" or as [left, right]; a byte without a token
// cannot be encoded.
TEST(TokenizerEncode, MergesByRankNotByPosition) {
    for (bool arrays : {false, true}) {
        SCOPED_TRACE(arrays ? "merges as arrays" : "merges as strings");
        nlohmann::json j;
        j["model"] = {
            {"type", "BPE"},
            {"vocab", {{"a", 0}, {"b", 1}, {"c", 2}, {"ab", 3}, {"bc", 4}, {"\u0120", 5}}}};
        j["model"]["merges"] = arrays ? nlohmann::json::array({nlohmann::json::array({"b", "c"}),
                                                               nlohmann::json::array({"a", "b"})})
                                      : nlohmann::json::array({"b c", "a b"});
        j["added_tokens"] = nlohmann::json::array();
        int id = 6;
        for (const char* s : {"<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|transcribe|>",
                              "<|notimestamps|>"})
            j["added_tokens"].push_back({{"id", id++}, {"content", s}, {"special", true}});
        const Tokenizer t = Tokenizer::parse(j.dump(), "small.json");
        EXPECT_EQ(t.encode("abc"), (std::vector<int>{0, 4}));
        EXPECT_EQ(t.encode("ab cab"), (std::vector<int>{3, 5, 2, 3}));
        EXPECT_EQ(t.encode(""), std::vector<int>{});
        EXPECT_THROW(t.encode("abd"), TokenizerError);
    }
}

}  // namespace
