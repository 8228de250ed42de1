// Tokenizer::encode: the reference tokenizer's ids for plain text, merges taken by rank.
#include <nlohmann/json.hpp>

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

// Bytes that are no UTF-8 are read as U+FFFD, as the reference reads such text.
TEST(TokenizerEncode, ReadsBrokenUtf8AsReplacementCharacters) {
    const Tokenizer t = Tokenizer::load(fixtureDir() + "/models/whisper-tiny.en/tokenizer.json");
    EXPECT_EQ(t.encode(" a\xff b\xe2\x82"), t.encode(" a\uFFFD b\uFFFD"));
    EXPECT_EQ(t.decode(t.encode("x\xc3"), false), "x\uFFFD");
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
