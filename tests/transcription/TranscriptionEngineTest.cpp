// The transcription engine over a scripted speech engine: checks, joining, trimming, logs.
#include <gtest/gtest.h>

#include <stdexcept>

#include "DictationError.h"
#include "Log.h"
#include "TextJoining.h"
#include "TranscriptionEngine.h"

namespace {

// A stub that records the settings of every call, throws the preset error when one is set, and
// otherwise returns one result per text with language "en".
struct ScriptedEngine : SpeechEngine {
    std::vector<std::string> texts;
    std::optional<std::string> error;
    std::vector<engine::DecodingSettings> calls;
    std::vector<engine::TranscriptionResult> transcribe(const std::vector<float>&,
                                                        const engine::DecodingSettings& s) override {
        calls.push_back(s);
        if (error) throw std::runtime_error(*error);
        std::vector<engine::TranscriptionResult> results;
        for (const auto& t : texts) results.push_back({t, {}, "en", {}});
        return results;
    }
};

class TranscriptionEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        setLogObserver([this](const std::string& line) { logs.push_back(line); });
    }
    void TearDown() override { setLogObserver({}); }

    // The factory returns the stub for any name. The load's log lines are cleared so that tests
    // see only transcription lines. The engine is returned by value.
    TranscriptionEngine makeLoaded(std::shared_ptr<ScriptedEngine> scripted) {
        TranscriptionEngine t([scripted](const std::string&, const DownloadProgress&) {
            return scripted;
        });
        t.loadModel("openai_whisper-large-v3");
        logs.clear();
        return t;
    }

    std::vector<std::string> logs;
};

// The factory of `unloaded` is never called, because loadModel is never called on it.
TEST_F(TranscriptionEngineTest, ReadinessIsCheckedBeforeTheFramesAndTheEngineIsNotCalled) {
    TranscriptionEngine unloaded([](const std::string&, const DownloadProgress&) {
        return std::shared_ptr<SpeechEngine>();
    });
    // Both empty and non-empty frames give modelNotLoaded, which shows that readiness is checked
    // before the frames are.
    for (const AudioFrames& frames : {AudioFrames{}, AudioFrames(16000, 0.1f)}) {
        try {
            unloaded.transcribe(frames, false);
            ADD_FAILURE() << "expected modelNotLoaded";
        } catch (const DictationError& e) {
            EXPECT_EQ(e, DictationError::modelNotLoaded);
        }
    }
    auto scripted = std::make_shared<ScriptedEngine>();
    TranscriptionEngine loaded = makeLoaded(scripted);
    try {
        // Once loaded, empty frames give emptyAudio, and neither case reaches the engine or writes
        // a log line.
        loaded.transcribe({}, false);
        ADD_FAILURE() << "expected emptyAudio";
    } catch (const DictationError& e) {
        EXPECT_EQ(e, DictationError::emptyAudio);
    }
    EXPECT_TRUE(scripted->calls.empty());
    EXPECT_TRUE(logs.empty());
}

TEST_F(TranscriptionEngineTest, TranslateChangesOnlyTaskAndLanguage) {
    auto scripted = std::make_shared<ScriptedEngine>();
    scripted->texts = {" hi"};
    TranscriptionEngine t = makeLoaded(scripted);
    t.transcribe(AudioFrames(100, 0.1f), false);
    t.transcribe(AudioFrames(100, 0.1f), true);
    ASSERT_EQ(scripted->calls.size(), 2u);
    // Making task and language equal and then comparing the whole settings shows that translating
    // changes nothing else.
    engine::DecodingSettings plain = scripted->calls[0], translated = scripted->calls[1];
    EXPECT_EQ(plain.task, engine::Task::Transcribe);
    EXPECT_EQ(plain.language, std::nullopt);
    EXPECT_EQ(translated.task, engine::Task::Translate);
    // With no language set, translating gives the model English.
    EXPECT_EQ(translated.language, "en");
    translated.task = plain.task;
    translated.language = plain.language;
    EXPECT_TRUE(translated == plain);
    // The fixed values of every dictation.
    EXPECT_FALSE(plain.usePrefillPrompt);
    EXPECT_TRUE(plain.usePrefillCache);
    EXPECT_TRUE(plain.detectsLanguage());
    EXPECT_EQ(plain.sampleLength, 224);
    EXPECT_EQ(plain.topK, 5);
    EXPECT_EQ(plain.temperatureFallbackCount, 5);
    EXPECT_FLOAT_EQ(plain.temperatureIncrementOnFallback, 0.2f);
    EXPECT_FLOAT_EQ(*plain.compressionRatioThreshold, 2.4f);
    EXPECT_FLOAT_EQ(*plain.logProbThreshold, -1.0f);
    EXPECT_FLOAT_EQ(*plain.firstTokenLogProbThreshold, -1.5f);
    EXPECT_FLOAT_EQ(*plain.noSpeechThreshold, 0.6f);
    EXPECT_FLOAT_EQ(plain.windowClipTime, 1.0f);
    EXPECT_FALSE(plain.withoutTimestamps);
    EXPECT_TRUE(plain.suppressTokens.empty());
    EXPECT_FALSE(plain.suppressBlank);
}

// A fixed language is given to the model instead of detecting one; an English-only model is
// always given English and transcribes when asked to translate, saying so.
TEST_F(TranscriptionEngineTest, FixedLanguageAndEnglishOnlyModels) {
    struct Case {
        const char* model;
        const char* language;
        bool translate;
        engine::Task task;
        std::optional<std::string> expected;
        bool saysItCannotTranslate;
    };
    // "auto" means detection (nullopt), while "" with translate gives "en". A ".en" model is
    // always given "en", and a translate request becomes a transcription with a log line.
    const Case cases[] = {
        {"openai_whisper-base", "auto", false, engine::Task::Transcribe, std::nullopt, false},
        {"openai_whisper-base", "de", false, engine::Task::Transcribe, "de", false},
        {"openai_whisper-base", "de", true, engine::Task::Translate, "de", false},
        {"openai_whisper-base", "", true, engine::Task::Translate, "en", false},
        {"openai_whisper-tiny.en", "auto", false, engine::Task::Transcribe, "en", false},
        {"openai_whisper-tiny.en", "fr", true, engine::Task::Transcribe, "en", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.language);
        auto scripted = std::make_shared<ScriptedEngine>();
        scripted->texts = {" hi"};
        TranscriptionEngine t([scripted](const std::string&, const DownloadProgress&) {
            return scripted;
        });
        t.loadModel(c.model);
        t.setLanguage(c.language);
        logs.clear();
        t.transcribe(AudioFrames(100, 0.1f), c.translate);
        ASSERT_EQ(scripted->calls.size(), 1u);
        EXPECT_EQ(scripted->calls[0].task, c.task);
        EXPECT_EQ(scripted->calls[0].language, c.expected);
        // front() relies on transcribe logging at least one line, which it does for every result.
        EXPECT_EQ(logs.front() ==
                      "[Lumvo] The English-only model cannot translate: transcribing in English",
                  c.saysItCannotTranslate);
    }
}

// Texts are joined with one space whatever their own spaces are, and only the ends are trimmed.
// For example, " a" + " " + " b " gives " a  b ", which trims to "a  b". Likewise "one" + " " + ""
// + " " + "two" gives "one  two".
TEST_F(TranscriptionEngineTest, ResultsAreJoinedWithOneSpaceThenTrimmed) {
    struct Case {
        std::vector<std::string> texts;
        std::string expected;
    };
    const Case cases[] = {
        {{" a", " b "}, "a  b"},
        {{}, ""},
        {{" ", "\t", ""}, ""},
        {{"\xE3\x80\x80Hallo Welt\xE2\x80\xA8"}, "Hallo Welt"},  // U+3000 and U+2028
        {{"one", "", "two"}, "one  two"},
    };
    for (const Case& c : cases) {
        auto scripted = std::make_shared<ScriptedEngine>();
        scripted->texts = c.texts;
        TranscriptionEngine t = makeLoaded(scripted);
        EXPECT_EQ(t.transcribe(AudioFrames(10, 0.1f), false), c.expected);
        // An empty result adds a second log line after the "Transcribed" line.
        ASSERT_EQ(logs.size(), c.expected.empty() ? 2u : 1u);
        EXPECT_EQ(logs[0], "[Lumvo] Transcribed: \"" + c.expected + "\"");
    }
}

// A hostile vocabulary can decode a word to "\ntouch /tmp/x\n": pasted into a shell, the
// newline would run it. What is logged and delivered is one line of printable text.
TEST_F(TranscriptionEngineTest, ControlCharactersAndInvalidUtf8NeverReachTheLogOrThePaste) {
    // Each run of control characters becomes one space, and spaces next to a run merge into it.
    // For example, "a\r\n\tb" and "c\x1b[31md" become "a b" and "c [31md", which are joined as "a
    // b c [31md". Invalid UTF-8 sequences are replaced, and a text made only of controls trims to
    // "".
    struct Case {
        std::vector<std::string> texts;
        std::string expected;
    };
    const Case cases[] = {
        {{" ls\ntouch /tmp/x\n"}, "ls touch /tmp/x"},
        {{"a\r\n\tb", "c\x1b[31md"}, "a b c [31md"},        // CR LF TAB runs, ESC
        {{"one \n two", "three"}, "one two three"},           // spaces around a run join it
        {{"x\x7fy\xc2\x85z\xc2\x9b"}, "x y z"},              // DEL, C1 NEL and CSI
        {{"l1\xe2\x80\xa8l2\xe2\x80\xa9"}, "l1 l2"},          // U+2028, U+2029
        {{std::string("nul\0byte", 8)}, "nul byte"},
        {{"caf\xc3\xa9 \xe2\x9c\x93  kept"}, "caf\xc3\xa9 \xe2\x9c\x93  kept"},  // printable text as is
        // Invalid UTF-8 becomes U+FFFD: a stray byte, a truncated sequence, an overlong "/",
        // a surrogate, a code point above U+10FFFF.
        {{"a\xff b\xe2\x80"}, "a\xef\xbf\xbd b\xef\xbf\xbd"},
        {{"\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80"},
         "\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|"
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {{"\n\x1b\x07"}, ""},
    };
    for (const Case& c : cases) {
        auto scripted = std::make_shared<ScriptedEngine>();
        scripted->texts = c.texts;
        TranscriptionEngine t = makeLoaded(scripted);
        const std::string text = t.transcribe(AudioFrames(10, 0.1f), false);
        EXPECT_EQ(text, c.expected) << c.texts[0];
        // The logged text is the cleaned one, the same as what is delivered.
        ASSERT_EQ(logs.size(), c.expected.empty() ? 2u : 1u);
        EXPECT_EQ(logs[0], "[Lumvo] Transcribed: \"" + c.expected + "\"");
    }
}

// The engine's exception passes through with its type and message unchanged. Not even the
// "Transcribed" line is logged.
TEST_F(TranscriptionEngineTest, EngineErrorsPassThroughUnchangedAndPrintNothing) {
    auto scripted = std::make_shared<ScriptedEngine>();
    scripted->error = "window 2: decoder produced no tokens";
    TranscriptionEngine t = makeLoaded(scripted);
    try {
        t.transcribe(AudioFrames(10, 0.1f), false);
        ADD_FAILURE() << "expected the engine's error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "window 2: decoder produced no tokens");
    }
    EXPECT_TRUE(logs.empty());
}

TEST_F(TranscriptionEngineTest, LoadReplacesTheInstanceAndAFailedLoadChangesNothing) {
    auto first = std::make_shared<ScriptedEngine>();
    auto second = std::make_shared<ScriptedEngine>();
    // The factory is called three times, taking entries in order. The null entry makes it throw a
    // download error, which imitates a failed fetch.
    std::vector<std::shared_ptr<SpeechEngine>> queue{first, nullptr, second};
    size_t next = 0;
    TranscriptionEngine t([&](const std::string& name, const DownloadProgress&) {
        auto e = queue[next++];
        if (!e) throw std::runtime_error("Could not download " + name + ": HTTP 404");
        return e;
    });
    t.loadModel("m");
    EXPECT_EQ(t.pipe, first);
    EXPECT_TRUE(t.isModelLoaded);
    EXPECT_EQ(logs, (std::vector<std::string>{"[Lumvo] Loading model: m",
                                              "[Lumvo] Speech engine ready with model m"}));
    logs.clear();
    // The inner try checks the message and then rethrows, so that EXPECT_THROW also checks the
    // exception's type.
    EXPECT_THROW(
        {
            try {
                t.loadModel("m");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Could not download m: HTTP 404");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(logs, (std::vector<std::string>{"[Lumvo] Loading model: m",
                                              "[Lumvo] Model load error: Could not download m: HTTP 404"}));
    // A failed load keeps the previous instance and the loaded flag.
    EXPECT_EQ(t.pipe, first);
    EXPECT_TRUE(t.isModelLoaded);
    t.loadModel("m");
    // A later successful load replaces the instance.
    EXPECT_EQ(t.pipe, second);
    EXPECT_TRUE(t.isModelLoaded);
}

TEST(TextJoiningTest, TrimKeepsInnerTextAndInvalidBytes) {
    // ASCII whitespace, CR, LF and the trailing NEL are trimmed, while the inner space is kept.
    EXPECT_EQ(trimWhitespaceAndNewlines("\x0B\x0C\r\n a b \xC2\x85"), "a b");
    EXPECT_EQ(trimWhitespaceAndNewlines("\xC2\xA0x\xE2\x80\x8A"), "x");  // U+00A0, U+200A
    EXPECT_EQ(trimWhitespaceAndNewlines("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is not Zs
    // Invalid or truncated bytes at the edges are kept as they are, and only the spaces around
    // them are trimmed.
    EXPECT_EQ(trimWhitespaceAndNewlines(" \xFF "), "\xFF");
    EXPECT_EQ(trimWhitespaceAndNewlines(" \xE2\x80"), "\xE2\x80");  // truncated sequence kept
}

}  // namespace
