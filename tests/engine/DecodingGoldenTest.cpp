// Decoding against the reference implementations: language detection, prompts and greedy
// windows on the random multilingual models; tiny.en transcripts with temperature fallback;
// transcriptions on several threads.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "TestSupport.h"
#include "engine/WhisperEngine.h"
#include "engine/decoding/CompressionRatio.h"
#include "engine/decoding/LogitsProcessor.h"
#include "engine/decoding/TokenSampler.h"
#include "engine/decoding/WindowDecoder.h"
#include "engine/features/LogMel.h"
#include "engine/io/ModelConfig.h"
#include "engine/io/WavReader.h"
#include "engine/model/WhisperModel.h"
#include "engine/ops/Backend.h"
#include "engine/text/Tokenizer.h"

using namespace engine;
using namespace enginetest;

namespace {

// Reads the named file from the golden directory and parses it as JSON. nlohmann::json::parse
// throws on malformed text, so a broken golden file fails the test with an exception.
nlohmann::json goldenJson(const std::string& name) {
    return nlohmann::json::parse(readTextFile(goldenDir() + "/" + name, "golden"));
}

// Loads a WAV fixture from the audio directory and passes it through toMono16k. Every test here
// feeds the engine these samples.
std::vector<float> clip(const std::string& file) { return toMono16k(readWav(fixtureDir() + "/audio/" + file)); }

// The parameter is a backend name. INSTANTIATE_TEST_SUITE_P below supplies one run per entry of
// backendNames().
class RandomModelDecoding : public ::testing::TestWithParam<std::string> {};

// fp32 on both sides; language probabilities and statistics are sums over a few hundred terms.
constexpr double kProbTolerance = 1e-4;
// Average log-probabilities are compared ten times more loosely than probabilities.
constexpr double kLogprobTolerance = 1e-3;

// For each model in decoding_cases.json this builds an engine on the parameter's backend and
// encodes the first window of each clip. For each task it checks the detected language, the
// language probabilities, the prompt and the no-speech probability. It then checks a greedy decode
// up to the golden "stable_steps", and compares statistics only when the whole window matches.
TEST_P(RandomModelDecoding, LanguagePromptsAndGreedyWindowsMatchTheReference) {
    const auto golden = goldenJson("decoding_cases.json");
    for (const auto& [modelName, clips] : golden.at("models").items()) {
        WhisperEngine::Options options;
        options.backend = GetParam();
        auto engine = WhisperEngine::fromDirectory(goldenDir() + "/" + modelName, options);
        WhisperModel& model = engine->model();
        for (const auto& [clipName, expected] : clips.items()) {
            SCOPED_TRACE(modelName + " " + clipName);
            const auto samples = clip(clipName);
            // Frames are capped at one window. samples.size() / kHopLength uses integer division,
            // so a trailing partial hop adds no frame, and a clip longer than a window is cut to
            // kWindowFrames.
            const auto mel = logMelSpectrogram(samples, model.config().nMels)
                                 .window(0, std::min(kWindowFrames, int(samples.size() / kHopLength)));
            // Encoded once per clip and reused for every task, since the task only changes the
            // decoder's options.
            const auto encoded = model.encode(mel);
            for (const auto& [taskName, want] : expected.at("tasks").items()) {
                SCOPED_TRACE(taskName);
                WindowOptions o;
                // Any task name other than "translate" is decoded as a transcription.
                o.task = taskName == "translate" ? Task::Translate : Task::Transcribe;
                // The dictation's translate case: "en" is configured, detection still chooses.
                if (o.task == Task::Translate) o.language = "en";
                WindowDecoder decoder(model, engine->tokenizer(), o);
                decoder.start(encoded);
                EXPECT_EQ(decoder.language(), expected.at("detected_language").get<std::string>());
                const auto& probs = expected.at("language_probs");
                // Equal sizes plus every engine code found in the golden object means both sides
                // hold the same set of language codes.
                ASSERT_EQ(decoder.languageProbs().size(), probs.size());
                for (const auto& [code, p] : decoder.languageProbs()) {
                    ASSERT_TRUE(probs.contains(code)) << code;
                    EXPECT_NEAR(p, probs.at(code).get<double>(), kProbTolerance) << code;
                }
                EXPECT_EQ(decoder.prompt(), want.at("prompt").get<std::vector<int>>());
                EXPECT_NEAR(decoder.noSpeechProb(), want.at("no_speech_prob").get<double>(), kProbTolerance);

                // At temperature 0.0 the sampler picks the best logit, so the top-k of 5 and the
                // seed 0 play no part here.
                TokenSampler greedy(5, 0);
                const WindowResult r = decoder.decode(0.0f, greedy);
                const auto tokens = want.at("tokens").get<std::vector<int>>();
                // Only the first stable_steps tokens must agree. The min guards a golden stable
                // count larger than its own token list; for example, stable_steps 40 with 12
                // golden tokens compares 12.
                const size_t stable = std::min(want.at("stable_steps").get<size_t>(), tokens.size());
                // ASSERT rather than EXPECT: the slice below would run past the end of r.tokens if
                // the engine stopped early.
                ASSERT_GE(r.tokens.size(), stable);
                EXPECT_EQ(std::vector<int>(r.tokens.begin(), r.tokens.begin() + std::ptrdiff_t(stable)),
                          std::vector<int>(tokens.begin(), tokens.begin() + std::ptrdiff_t(stable)));
                // Statistics are checked only when every token agrees. After the first differing
                // token, the two decodings see different histories and their averages are no
                // longer comparable.
                if (r.tokens == tokens) {
                    // Whole window equal: its statistics must agree too.
                    EXPECT_NEAR(r.avgLogprob, want.at("avg_logprob").get<double>(), kLogprobTolerance);
                    std::vector<int> text;
                    // Ids below endOfText are text tokens; end-of-text, the other specials and the
                    // timestamps all sit at or above it.
                    for (int id : r.tokens)
                        if (id < engine->tokenizer().special().endOfText) text.push_back(id);
                    std::string s = engine->tokenizer().decode(text, false);
                    // The two erases trim both ends. For an all-whitespace string the first clears
                    // it (npos), and the second then erases from npos + 1 == 0 on an empty string,
                    // which is harmless.
                    s.erase(0, s.find_first_not_of(" \t\n\r\f\v"));
                    s.erase(s.find_last_not_of(" \t\n\r\f\v") + 1);
                    // The reference measures text with special tokens such as <|de|> spelt out; the
                    // engine, as the CTranslate2-based reference, leaves every special token out.
                    const auto& sp = engine->tokenizer().special();
                    // True when no id lies in [endOfText, timestampBegin), i.e. no special token
                    // was produced. Only then do the engine's text and the reference's text
                    // measure the same bytes.
                    const bool onlyTextAndTimestamps = std::none_of(r.tokens.begin(), r.tokens.end(), [&](int id) {
                        return id >= sp.endOfText && id < sp.timestampBegin;
                    });
                    if (onlyTextAndTimestamps)
                        EXPECT_NEAR(compressionRatio(s), want.at("compression_ratio").get<double>(), 1e-5);
                }
                // The report shows how much of each window was actually compared, which a pass
                // alone does not reveal.
                std::printf("[%s] %s %s %s: %zu of %zu tokens compared%s\n", GetParam().c_str(), modelName.c_str(),
                            clipName.c_str(), taskName.c_str(), stable, tokens.size(),
                            r.tokens == tokens ? ", statistics too" : "");
            }
        }
        // Through the facade: the translate dictation reports the detected language.
        const std::string firstClip = clips.begin().key();
        // nlohmann::json keeps object keys sorted, so this is the alphabetically first clip.
        // forDictation(true) is the translate dictation.
        const auto results = engine->transcribe(clip(firstClip), DecodingSettings::forDictation(true));
        // A single clip transcribed in one call must come back as exactly one result.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].language, clips.begin().value().at("detected_language").get<std::string>());
        // Only the number of language probabilities is checked through the facade; their values
        // were compared per task above.
        EXPECT_EQ(results[0].languageProbs.size(), clips.begin().value().at("language_probs").size());
    }
}

// The lambda names each instantiation after its backend, so backend names must be valid gtest name
// characters.
INSTANTIATE_TEST_SUITE_P(Backends, RandomModelDecoding, ::testing::ValuesIn(backendNames()),
                         [](const auto& info) { return info.param; });

// A previous text and a prefix are laid out as the reference lays them out, the previous text
// cut to its last (text context / 2 - 1) tokens; the no-speech probability is read at the start
// token after it; batched and token-by-token prompts agree; suppressed tokens never come.
TEST(WindowDecoding, PreviousTextPrefixAndSuppressedTokensTakeEffect) {
    // Default options are used, so this test runs on whichever backend that default selects.
    auto engine = WhisperEngine::fromDirectory(goldenDir() + "/tiny-random", {});
    WhisperModel& model = engine->model();
    const SpecialTokens& sp = engine->tokenizer().special();
    const auto samples = clip("picovoice_test_de.wav");
    // Same first-window encoding as the golden test, so the prompt is checked against real encoder
    // output.
    const auto encoded =
        model.encode(logMelSpectrogram(samples, model.config().nMels)
                         .window(0, std::min(kWindowFrames, int(samples.size() / kHopLength))));
    // The previous text has half + 7 tokens and the decoder keeps its last half - 1. That drops
    // exactly 8 from the front, which proves the cut is from the start rather than the end.
    const int half = model.config().maxTargetPositions / 2;
    std::vector<int> previous(size_t(half) + 7);
    // Ids 100, 101, ... are all distinct, so the comparison shows exactly which tokens survived
    // the cut.
    for (size_t i = 0; i < previous.size(); ++i) previous[i] = int(100 + i);
    const std::vector<int> prefix = {1000, 2000};

    WindowOptions o;
    o.language = "de";
    // With detection off, the language token must come from o.language.
    o.detectLanguage = false;
    o.promptTokens = previous;
    o.prefixTokens = prefix;
    WindowDecoder decoder(model, engine->tokenizer(), o);
    decoder.start(encoded);
    std::vector<int> expected = {sp.startOfPrev};
    expected.insert(expected.end(), previous.end() - (half - 1), previous.end());
    // One start-of-prev token plus half - 1 kept tokens puts startOfTranscript at index half. The
    // row produced at that position carries the no-speech logit.
    const auto startIndex = std::ptrdiff_t(expected.size());
    // languageToken is dereferenced unchecked, so "de" must be in the tokenizer's language list.
    expected.insert(expected.end(), {sp.startOfTranscript, *engine->tokenizer().languageToken("de"),
                                     sp.transcribe});
    expected.insert(expected.end(), prefix.begin(), prefix.end());
    EXPECT_EQ(decoder.prompt(), expected);

    // The no-speech probability of the start token's row, the whole prompt in one pass.
    auto state = model.startWindow(encoded);
    // An independent check: a fresh window state decodes the full prompt in one call. The slicing
    // below relies on the result holding vocab logits per prompt position, row after row.
    const auto rows = model.decode(state, expected, true);
    const int vocab = model.config().vocabSize;
    std::vector<float> row(rows.begin() + startIndex * vocab,
                           rows.begin() + (startIndex + 1) * vocab),
        lp;
    // Log-softmax of the start token's row, then exp of the noSpeech entry, gives the probability
    // that the decoder must report.
    logSoftmax(row, lp);
    EXPECT_NEAR(decoder.noSpeechProb(), std::exp(double(lp[size_t(sp.noSpeech)])), 1e-6);

    // A top-k of 1 is greedy whatever the temperature.
    TokenSampler greedy(1, 0);
    const WindowResult batched = decoder.decode(0.0f, greedy);
    EXPECT_EQ(batched.prompt, expected);
    ASSERT_FALSE(batched.tokens.empty());
    // Turning the prefill cache off makes the prompt go through token by token. The no-speech
    // probability and the greedy tokens must then agree with the batched pass.
    o.usePrefillCache = false;
    WindowDecoder stepwise(model, engine->tokenizer(), o);
    stepwise.start(encoded);
    EXPECT_NEAR(stepwise.noSpeechProb(), decoder.noSpeechProb(), 1e-5);
    EXPECT_EQ(stepwise.decode(0.0f, greedy).tokens, batched.tokens);

    // Every text token of that decoding suppressed: none of them comes again.
    std::vector<int> text;
    for (int id : batched.tokens)
        if (id < sp.endOfText) text.push_back(id);
    // Without this assert, an empty suppression list would let the loop below pass trivially.
    ASSERT_FALSE(text.empty());
    o.suppressTokens = text;
    WindowDecoder suppressed(model, engine->tokenizer(), o);
    suppressed.start(encoded);
    for (int id : suppressed.decode(0.0f, greedy).tokens)
        EXPECT_EQ(std::count(text.begin(), text.end(), id), 0) << id;
}

// Runs the tiny.en model on each clip in the golden file. Windows the reference decoded greedily
// must match text, tokens and times exactly; sampled ones need only show a fallback.
TEST(TinyEnFallback, TranscriptsMatchTheReferenceWhereEveryWindowWasGreedy) {
    const std::string dir = tinyEnDir();
    // An empty directory means tiny.en could not be found, and that fails here instead of
    // skipping.
    ASSERT_FALSE(dir.empty());
    auto engine = WhisperEngine::fromDirectory(dir, {});
    const auto golden = goldenJson("tiny_en_fallback_transcripts.json");
    for (const auto& [file, expected] : golden.items()) {
        SCOPED_TRACE(file);
        const auto results = engine->transcribe(clip(file), DecodingSettings::forDictation(false));
        ASSERT_EQ(results.size(), 1u);
        const TranscriptionResult& r = results[0];
        if (!expected.at("all_greedy").get<bool>()) {
            // The reference sampled here, so its words are random: the engine must have fallen back
            // on the same window (the first), and kept an attempt of its last temperature.
            EXPECT_GE(r.timings.fallbacks, 1);
            ASSERT_FALSE(r.segments.empty());
            // The dictation temperatures run 0.0 to 1.0. A kept temperature of 1.0 means every
            // earlier attempt on that first segment fell back.
            EXPECT_FLOAT_EQ(float(r.segments.front().temperature), 1.0f);
            std::printf("%s: sampled by the reference; engine: %d fallbacks, \"%s\"\n", file.c_str(),
                        r.timings.fallbacks, r.text.c_str());
            continue;
        }
        EXPECT_EQ(r.text, expected.at("text").get<std::string>());
        EXPECT_EQ(r.timings.fallbacks, 0);
        const auto& segs = expected.at("segments");
        ASSERT_EQ(r.segments.size(), segs.size());
        for (size_t i = 0; i < segs.size(); ++i) {
            EXPECT_EQ(r.segments[i].tokens, segs[i].at("tokens").get<std::vector<int>>()) << "segment " << i;
            EXPECT_NEAR(r.segments[i].start, segs[i].at("start").get<double>(), 1e-6) << "segment " << i;
            EXPECT_NEAR(r.segments[i].end, segs[i].at("end").get<double>(), 1e-6) << "segment " << i;
            // Exact equality is intended: a greedy window records its temperature as exactly 0.0.
            EXPECT_EQ(r.segments[i].temperature, 0.0) << "segment " << i;
        }
    }
}

// One reference transcription comes from a single call. Concurrent calls, two on one engine and
// then one per engine on two engines, must give the same text, language and segment count.
TEST(Concurrency, OneTranscriptionPerEngineAtATimeAndEnginesInParallel) {
    const std::string dir = goldenDir() + "/tiny-random";
    const auto samples = clip("picovoice_test_de.wav");
    const auto settings = DecodingSettings::forDictation(false);
    auto first = WhisperEngine::fromDirectory(dir, {});
    // The first call's result is the baseline that every concurrent call is compared against.
    const auto expected = first->transcribe(samples, settings)[0];
    ASSERT_FALSE(expected.segments.empty());

    // Only text, language and segment count are compared; times and tokens are left out.
    auto same = [&](const TranscriptionResult& r) {
        EXPECT_EQ(r.text, expected.text);
        EXPECT_EQ(r.language, expected.language);
        EXPECT_EQ(r.segments.size(), expected.segments.size());
    };
    // Two threads on one engine: the calls are serialised and each sees a fresh transcription.
    std::vector<TranscriptionResult> shared(2);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] { shared[size_t(i)] = first->transcribe(samples, settings)[0]; });
        for (auto& t : threads) t.join();
    }
    for (const auto& r : shared) same(r);
    // Two engines on two threads at once.
    auto second = WhisperEngine::fromDirectory(dir, {});
    std::vector<TranscriptionResult> separate(2);
    {
        std::thread a([&] { separate[0] = first->transcribe(samples, settings)[0]; });
        std::thread b([&] { separate[1] = second->transcribe(samples, settings)[0]; });
        a.join();
        b.join();
    }
    for (const auto& r : separate) same(r);
}

}  // namespace
