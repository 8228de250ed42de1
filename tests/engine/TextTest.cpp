// Tokenizer: byte-level decoding, special tokens found by text, reference decodings.
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "engine/EngineError.h"
#include "engine/io/ModelConfig.h"
#include "engine/text/NonSpeechTokens.h"
#include "engine/text/Tokenizer.h"

using namespace engine;
using namespace enginetest;

namespace {

// Three ordinary tokens: "Hi", "Ġthere" (" there"), "Ã©" (the bytes of "é" in byte-level form),
// then the special tokens, with no timestamps listed.
std::string tinyTokenizerJson(bool withTranscribe = true) {
    nlohmann::json j;
    // Ordinary tokens take ids 0 to 2, so the added tokens below are numbered from 3 in list
    // order: endoftext 3, startoftranscript 4, en 5, de 6, translate 7, transcribe 8, nocaptions
    // 9, notimestamps 10.
    j["model"] = {{"type", "BPE"}, {"vocab", {{"Hi", 0}, {"\u0120there", 1}, {"\u00c3\u00a9", 2}}}};
    j["added_tokens"] = nlohmann::json::array();
    int id = 3;
    for (const char* s : {"<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|de|>", "<|translate|>",
                          "<|transcribe|>", "<|nocaptions|>", "<|notimestamps|>"}) {
        // Dropping "<|transcribe|>" shifts every later added token down by one id. The rejection
        // test uses this file and expects the parse to fail by naming that token.
        if (!withTranscribe && std::string(s) == "<|transcribe|>") continue;
        j["added_tokens"].push_back({{"id", id++}, {"content", s}, {"special", true}});
    }
    return j.dump();
}

TEST(Tokenizer, DecodesByteLevelTokensAndDerivesTimestamps) {
    const Tokenizer t = Tokenizer::parse(tinyTokenizerJson(), "tiny.json");
    const SpecialTokens& s = t.special();
    EXPECT_EQ(s.endOfText, 3);
    EXPECT_EQ(s.startOfTranscript, 4);
    EXPECT_EQ(s.translate, 7);
    EXPECT_EQ(s.transcribe, 8);
    // noSpeech is matched to "<|nocaptions|>" by its text, id 9 here.
    EXPECT_EQ(s.noSpeech, 9);
    EXPECT_EQ(s.noTimestamps, 10);
    // No timestamp tokens are listed, so they start right after the last added token: 10 + 1 = 11.
    EXPECT_EQ(s.timestampBegin, 11);
    // There are 1501 timestamps, from 0.00 to 30.00 in 0.02 s steps (30 / 0.02 = 1500, plus the
    // zero). That gives 11 + 1501 = 1512 ids in all.
    EXPECT_EQ(t.size(), 11 + 1501);
    EXPECT_EQ(t.decode({0, 1, 2}, false), "Hi there\xC3\xA9");
    // With false, special tokens print as their text. Timestamp id 11 reads <|0.00|> and id 12
    // reads <|0.02|>, each step being 0.02 s.
    EXPECT_EQ(t.decode({4, 5, 8, 11, 0, 12, 3}, false), "<|startoftranscript|><|en|><|transcribe|><|0.00|>Hi<|0.02|><|endoftext|>");
    // With true, both the start token (4) and the last timestamp (1511) are dropped, and only the
    // words remain.
    EXPECT_EQ(t.decode({4, 0, 11 + 1500, 1}, true), "Hi there");
    EXPECT_EQ(t.tokenText(11 + 1500), "<|30.00|>");
    EXPECT_EQ(t.languageToken("de"), 6);
    EXPECT_EQ(t.languageCode(5), "en");
    // Id 1512 is one past the last timestamp, so it is outside the vocabulary.
    EXPECT_THROW(t.decode({11 + 1501}, false), ArgumentError);
}

TEST(Tokenizer, ReplacesBrokenUtf8LikeTheReference) {
    const Tokenizer t = Tokenizer::parse(tinyTokenizerJson(), "tiny.json");
    // Token 2 alone is "é"; its first byte split from the second is not valid UTF-8.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xC3", "\xEF\xBF\xBD"},
        {"a\xE3\x81", "a\xEF\xBF\xBD"},            // truncated 3-byte sequence: one U+FFFD
        {"\xE3\x81\x82", "\xE3\x81\x82"},          // complete: kept
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: one per byte
        {"\xFF" "b", "\xEF\xBF\xBD" "b"},
    };
    // The expected outputs show the rules. A lone lead byte or a truncated sequence becomes a
    // single U+FFFD. An encoded surrogate gives one U+FFFD per byte. A stray 0xFF is replaced, and
    // the byte after it is kept.
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitizeUtf8(in), out) << in;
}

// Each input must throw TokenizerError. The message has to contain both the path passed to parse
// and the needle paired with that input.
TEST(Tokenizer, RejectsFilesWithoutTheNeededSpecialTokens) {
    const std::vector<std::pair<std::string, std::string>> bad = {
        {tinyTokenizerJson(false), "<|transcribe|>"},
        {"{\"model\": {\"vocab\": {}}}", "<|endoftext|>"},
        {"not json", "not a JSON object"},
        {"{\"model\": 3}", "model"},
        {"{\"model\": {\"vocab\": {\"a\": \"x\"}}}", "no integer id"},
        {"{\"model\": {\"vocab\": {\"a\": 5}}, \"added_tokens\": []}", "<|endoftext|>"},
    };
    for (const auto& [json, needle] : bad) {
        try {
            Tokenizer::parse(json, "broken/tokenizer.json");
            // Reached only if parse returned without throwing.
            ADD_FAILURE() << "accepted: " << json;
        } catch (const TokenizerError& e) {
            EXPECT_NE(std::string(e.what()).find("broken/tokenizer.json"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
        }
    }
    // A file that cannot be read fails with the same error type as one that cannot be parsed.
    EXPECT_THROW(Tokenizer::load("/nonexistent/tokenizer.json"), TokenizerError);
}

struct RealVocabulary {
    const char* dir;
    // These are the expected vocabulary size, special-token ids and count of language tokens for
    // one vocabulary.
    int size, endOfText, noTimestamps, timestampBegin, languages;
};

TEST(Tokenizer, FindsTheSpecialTokensOfTheRealVocabularies) {
    const RealVocabulary vocabularies[] = {
        {"whisper-tiny.en", 51864, 50256, 50362, 50363, 99},
        {"whisper-tiny", 51865, 50257, 50363, 50364, 99},
        {"whisper-large-v3", 51866, 50257, 50364, 50365, 100},
    };
    for (const auto& v : vocabularies) {
        SCOPED_TRACE(v.dir);
        const Tokenizer t = Tokenizer::load(fixtureDir() + "/models/" + v.dir + "/tokenizer.json");
        EXPECT_EQ(t.size(), v.size);
        EXPECT_EQ(t.special().endOfText, v.endOfText);
        // startOfTranscript always directly follows endOfText in these vocabularies.
        EXPECT_EQ(t.special().startOfTranscript, v.endOfText + 1);
        EXPECT_EQ(t.special().noTimestamps, v.noTimestamps);
        EXPECT_EQ(t.special().timestampBegin, v.timestampBegin);
        EXPECT_EQ(int(t.languages().size()), v.languages);
        // The last id is the 30.00 s timestamp. For example, in whisper-tiny 51865 - 50364 = 1501
        // timestamps.
        EXPECT_EQ(t.tokenText(t.size() - 1), "<|30.00|>");
    }
}

// Reference decodings and special-token ids from tokenizer_cases.json.
TEST(Tokenizer, DecodesLikeTheReferenceTokenizer) {
    const std::string path = goldenDir() + "/tokenizer_cases.json";
    const auto j = nlohmann::json::parse(readTextFile(path, "tokenizer"));
    // Counts the decoded cases, so that an empty golden file cannot pass without testing anything.
    int checked = 0;
    for (const auto& [name, vocab] : j.at("vocabularies").items()) {
        SCOPED_TRACE(name);
        const Tokenizer t = Tokenizer::load(sourceDir() + "/" + vocab.at("tokenizer_json").get<std::string>());
        EXPECT_EQ(t.size(), vocab.at("vocab_size").get<int>());
        const auto& ids = vocab.at("special_ids");
        const SpecialTokens& s = t.special();
        EXPECT_EQ(s.endOfText, ids.at("endoftext").get<int>());
        EXPECT_EQ(s.startOfTranscript, ids.at("startoftranscript").get<int>());
        EXPECT_EQ(s.translate, ids.at("translate").get<int>());
        EXPECT_EQ(s.transcribe, ids.at("transcribe").get<int>());
        EXPECT_EQ(s.startOfLm, ids.at("startoflm").get<int>());
        EXPECT_EQ(s.startOfPrev, ids.at("startofprev").get<int>());
        EXPECT_EQ(s.noSpeech, ids.at("nospeech").get<int>());
        EXPECT_EQ(s.noTimestamps, ids.at("notimestamps").get<int>());
        EXPECT_EQ(s.timestampBegin, ids.at("timestamp_first").get<int>());
        // The last timestamp is the last id of the vocabulary.
        EXPECT_EQ(t.size() - 1, ids.at("timestamp_last").get<int>());
        for (const auto& [text, id] : vocab.at("special_texts").items()) EXPECT_EQ(t.tokenText(id.get<int>()), text);
        std::map<std::string, int> languages;
        // Both sides are copied into ordered maps, so the order in which languages() lists them
        // does not matter; only the code-to-id pairs do.
        for (const auto& [code, id] : t.languages()) languages[code] = id;
        std::map<std::string, int> expected;
        for (const auto& [code, id] : vocab.at("language_ids").items()) expected[code] = id.get<int>();
        EXPECT_EQ(languages, expected);
        for (const auto& c : vocab.at("cases")) {
            const auto seq = c.at("ids").get<std::vector<int>>();
            // The reference output is given twice per case: with special tokens dropped and with
            // them kept.
            EXPECT_EQ(t.decode(seq, true), c.at("text").get<std::string>()) << c.at("name");
            EXPECT_EQ(t.decode(seq, false), c.at("text_with_special").get<std::string>()) << c.at("name");
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

// The non-speech tokens that suppressTokens' -1 stands for: the reference's set for each real
// vocabulary (non_speech_tokens.json), found by byte-pair encoding of the symbols.
TEST(NonSpeechTokens, AreTheReferenceSetOfEachVocabulary) {
    const auto golden = nlohmann::json::parse(
        readTextFile(goldenDir() + "/non_speech_tokens.json", "golden"))["vocabularies"];
    const std::pair<const char*, const char*> vocabularies[] = {
        {"tiny.en", "whisper-tiny.en"}, {"tiny", "whisper-tiny"}, {"large-v3", "whisper-large-v3"}};
    for (const auto& [name, dir] : vocabularies) {
        SCOPED_TRACE(name);
        const Tokenizer t = Tokenizer::load(fixtureDir() + "/models/" + dir + "/tokenizer.json");
        // Compared as vectors, so the order and any duplicates must match the reference list
        // exactly.
        EXPECT_EQ(nonSpeechTokens(t), golden[name].get<std::vector<int>>());
        // A note that is no token of its own: its UTF-8 bytes split after the first two.
        const std::vector<int> flat = encodePiece(t, "\u266d");
        // Exactly two ids are expected. Their texts, joined, give back the character's UTF-8
        // bytes.
        ASSERT_EQ(flat.size(), 2u);
        EXPECT_EQ(t.tokenText(flat[0]) + t.tokenText(flat[1]), "\u266d");
    }
}

}  // namespace
