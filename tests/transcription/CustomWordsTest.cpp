// Custom words as the previous-text prompt: what reaches the speech engine, and when it is
// encoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "Log.h"
#include "TranscriptionEngine.h"

namespace {

// Encodes a text as one id per byte (its value), and records what it was given.
struct PromptedEngine : SpeechEngine {
    std::vector<std::string> encoded;
    std::vector<engine::DecodingSettings> calls;
    bool failEncoding = false;
    std::vector<int> encodeText(const std::string& text) override {
        encoded.push_back(text);
        if (failEncoding) throw std::runtime_error("no tokenizer");
        return std::vector<int>(text.begin(), text.end());
    }
    std::vector<engine::TranscriptionResult> transcribe(
        const std::vector<float>&, const engine::DecodingSettings& s) override {
        calls.push_back(s);
        return {{"Hello", {}, "en", {}}};
    }
};

std::vector<int> ids(const std::string& text) {
    return {text.begin(), text.end()};
}

const AudioFrames speech(16000, 0.1f);

struct Loader {
    std::shared_ptr<PromptedEngine> next = std::make_shared<PromptedEngine>();
    TranscriptionEngine engine{
        [this](const std::string&, const DownloadProgress&) { return next; }};
};

// The words, trimmed and after one space, are every dictation's prompt, translating or not;
// they are encoded once per change and once per loaded engine, not per dictation.
TEST(CustomWords, ArePromptedToEveryDictationAndEncodedOncePerChangeAndEngine) {
    Loader loader;
    TranscriptionEngine& t = loader.engine;
    auto first = loader.next;
    t.loadModel("openai_whisper-large-v3");
    t.setCustomWords("  Saoirse, Kubernetes\n");
    t.transcribe(speech, false);
    t.transcribe(speech, true);
    ASSERT_EQ(first->calls.size(), 2u);
    for (const auto& call : first->calls) EXPECT_EQ(call.promptTokens, ids(" Saoirse, Kubernetes"));
    EXPECT_EQ(first->encoded, std::vector<std::string>{" Saoirse, Kubernetes"});

    t.setCustomWords("Saoirse, Kubernetes");  // the same words: nothing to encode again
    t.transcribe(speech, false);
    t.setCustomWords("gRPC");
    t.transcribe(speech, false);
    t.transcribe(speech, false);
    EXPECT_EQ(first->encoded, (std::vector<std::string>{" Saoirse, Kubernetes", " gRPC"}));
    EXPECT_EQ(first->calls.back().promptTokens, ids(" gRPC"));

    auto second = loader.next = std::make_shared<PromptedEngine>();
    t.loadModel("openai_whisper-tiny.en");
    t.transcribe(speech, false);
    EXPECT_EQ(second->encoded, std::vector<std::string>{" gRPC"});
    EXPECT_EQ(second->calls.back().promptTokens, ids(" gRPC"));
}

// Empty or blank words, set or cleared, leave the settings exactly as without them.
TEST(CustomWords, EmptyWordsLeaveTheSettingsAsTheyWere) {
    for (const char* words : {"", "   ", "\t\n"}) {
        SCOPED_TRACE(testing::Message() << '"' << words << '"');
        Loader loader;
        TranscriptionEngine& t = loader.engine;
        t.loadModel("openai_whisper-large-v3");
        t.setCustomWords("Saoirse");
        t.setCustomWords(words);
        t.transcribe(speech, false);
        t.transcribe(speech, true);
        ASSERT_EQ(loader.next->calls.size(), 2u);
        EXPECT_EQ(loader.next->calls[0], TranscriptionEngine::decodingSettings(false));
        EXPECT_EQ(loader.next->calls[1], TranscriptionEngine::decodingSettings(true));
        EXPECT_TRUE(loader.next->encoded.empty());
    }
}

// A text far beyond the prompt room (a settings file edited by hand) is encoded from a word
// or a character within its last 4 KiB, so that the quadratic encoding stays short.
TEST(CustomWords, OnlyTheEndOfAHugeTextIsEncoded) {
    std::string words, cjk;
    for (int i = 0; i < 100000; ++i) words += "word ";
    for (int i = 0; i < 100000; ++i) cjk += "\u6771";  // three bytes each
    const std::pair<std::string, std::string> cases[] = {
        {words + "Saoirse", " word"},
        {cjk, " \u6771"},
    };
    for (const auto& [text, start] : cases) {
        Loader loader;
        TranscriptionEngine& t = loader.engine;
        t.loadModel("openai_whisper-large-v3");
        t.setCustomWords(text);
        t.transcribe(speech, false);
        ASSERT_EQ(loader.next->encoded.size(), 1u);
        const std::string& encoded = loader.next->encoded[0];
        EXPECT_GT(encoded.size(), 4000u);
        EXPECT_LE(encoded.size(), 4097u);
        EXPECT_EQ(encoded.substr(0, start.size()), start);
        EXPECT_EQ(encoded.substr(encoded.size() - 7), text.substr(text.size() - 7));
    }
}

// Words the engine cannot encode are left out with a log line; the dictation goes on.
TEST(CustomWords, WordsThatCannotBeEncodedAreLeftOut) {
    std::vector<std::string> logs;
    setLogObserver([&logs](const std::string& line) { logs.push_back(line); });
    Loader loader;
    loader.next->failEncoding = true;
    TranscriptionEngine& t = loader.engine;
    t.loadModel("openai_whisper-large-v3");
    t.setCustomWords("Saoirse");
    EXPECT_EQ(t.transcribe(speech, false), "Hello");
    EXPECT_EQ(t.transcribe(speech, false), "Hello");
    setLogObserver({});
    EXPECT_EQ(loader.next->encoded.size(), 1u);
    EXPECT_TRUE(loader.next->calls.back().promptTokens.empty());
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "[Lumvo] Custom words left out: no tokenizer"),
              1);
}

}  // namespace
