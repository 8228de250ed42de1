// The prompt's cache is filled once per window; each attempt then feeds one token per step
// from the end of the prompt, overwriting the previous attempt's cache entries.
#include "WindowDecoder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../EngineError.h"
#include "../text/Tokenizer.h"
#include "TokenSampler.h"

namespace engine {

WindowDecoder::WindowDecoder(WhisperModel& model, const Tokenizer& tokenizer, WindowOptions o,
                             DecoderState* state)
    : model_(model), tokenizer_(tokenizer), options_(std::move(o)), state_(state ? *state : ownState_) {
    const SpecialTokens& sp = tokenizer_.special();
    if (model_.config().isMultilingual()) {
        if (!options_.detectLanguage) {
            if (!options_.language) throw ArgumentError("language detection is off but no language is given");
            if (!tokenizer_.languageToken(*options_.language))
                throw ArgumentError("language \"" + *options_.language + "\" is not in this model's vocabulary");
        }
        if (options_.task == Task::Translate && sp.translate < 0)
            throw ArgumentError("this model's vocabulary has no <|translate|> token");
    }
    // An English-only model's prompt has no language or task: it always writes English,
    // which is what translation asks for.
    if (!options_.suppressTokens.empty())
        processors_.push_back(std::make_unique<SuppressTokens>(options_.suppressTokens));
    if (options_.suppressBlank) {
        // The blank is the single space token (" " encodes as one byte 0x20).
        std::vector<int> blank;
        for (int id = 0; id < sp.endOfText; ++id)
            if (tokenizer_.tokenText(id) == " ") blank.push_back(id);
        processors_.push_back(std::make_unique<SuppressBlank>(blank, sp.endOfText));
    }
    if (!options_.withoutTimestamps)
        processors_.push_back(std::make_unique<TimestampRules>(sp.endOfText, sp.noTimestamps, sp.timestampBegin,
                                                               options_.maxInitialTimestampIndex));
}

WindowDecoder::~WindowDecoder() = default;

void WindowDecoder::start(const std::vector<float>& encoderOut) {
    const SpecialTokens& sp = tokenizer_.special();
    const int vocab = model_.config().vocabSize, context = model_.config().maxTargetPositions;
    const bool multilingual = model_.config().isMultilingual();
    model_.startWindow(encoderOut, state_);

    // The previous text, as the reference keeps it: its last (context / 2 - 1) tokens.
    std::vector<int> previous;
    if (!options_.promptTokens.empty()) {
        const size_t keep =
            std::min(options_.promptTokens.size(), size_t(std::max(0, context / 2 - 1)));
        previous.push_back(sp.startOfPrev);
        previous.insert(previous.end(), options_.promptTokens.end() - std::ptrdiff_t(keep),
                        options_.promptTokens.end());
    }
    auto noSpeechOf = [&](const float* row) {
        if (sp.noSpeech < 0 || sp.noSpeech >= vocab) return 0.0;
        const std::vector<float> logits(row, row + vocab);
        std::vector<float> lp;
        logSoftmax(logits, lp);
        return std::exp(double(lp[size_t(sp.noSpeech)]));
    };

    // The row after <|startoftranscript|> alone is the language distribution and, without a
    // previous text, the no-speech one.
    std::vector<float> logits;
    if (previous.empty() || multilingual) logits = model_.decode(state_, {sp.startOfTranscript});
    if (previous.empty()) noSpeechProb_ = noSpeechOf(logits.data());
    prompt_ = previous;
    const size_t startIndex = prompt_.size();
    prompt_.push_back(sp.startOfTranscript);
    language_.clear();
    languageProbs_.clear();
    if (multilingual) {
        // Softmax over the language tokens alone; the first largest wins, as argmax does.
        double best = -std::numeric_limits<double>::infinity();
        int detected = -1;
        for (const auto& [code, id] : tokenizer_.languages())
            if (id < vocab && logits[size_t(id)] > best) {
                best = logits[size_t(id)];
                detected = id;
            }
        double sum = 0.0;
        for (const auto& [code, id] : tokenizer_.languages())
            if (id < vocab) sum += std::exp(double(logits[size_t(id)]) - best);
        for (const auto& [code, id] : tokenizer_.languages())
            if (id < vocab) languageProbs_.emplace_back(code, std::exp(double(logits[size_t(id)]) - best) / sum);
        const int langToken = options_.detectLanguage ? detected : *tokenizer_.languageToken(*options_.language);
        language_ = *tokenizer_.languageCode(langToken);
        prompt_.push_back(langToken);
        prompt_.push_back(options_.task == Task::Translate ? sp.translate : sp.transcribe);
    }
    if (options_.withoutTimestamps) prompt_.push_back(sp.noTimestamps);
    // The reference keeps the prefix's last (context / 2 - sampleLength) tokens when that is
    // positive.
    const int prefixRoom = context / 2 - options_.sampleLength;
    const size_t prefix = prefixRoom > 0
                              ? std::min(options_.prefixTokens.size(), size_t(prefixRoom))
                              : options_.prefixTokens.size();
    prompt_.insert(prompt_.end(), options_.prefixTokens.end() - std::ptrdiff_t(prefix),
                   options_.prefixTokens.end());

    // The rest of the prompt after what the cache holds: all of it after a previous text.
    const size_t from = previous.empty() ? 1 : 0;
    state_.length = int(from);
    if (options_.usePrefillCache) {
        if (prompt_.size() > from) {
            const std::vector<int> rest(prompt_.begin() + std::ptrdiff_t(from), prompt_.end());
            const bool keepStart = !previous.empty();  // the no-speech row is inside
            std::vector<float> rows = model_.decode(state_, rest, keepStart);
            if (keepStart) {
                noSpeechProb_ = noSpeechOf(rows.data() + (startIndex - from) * size_t(vocab));
                rows.erase(rows.begin(), rows.end() - vocab);
            }
            logits = std::move(rows);
        }
    } else {
        for (size_t i = from; i < prompt_.size(); ++i) {
            logits = model_.decode(state_, {prompt_[i]});
            if (i == startIndex && !previous.empty()) noSpeechProb_ = noSpeechOf(logits.data());
        }
    }
    promptLogits_ = std::move(logits);
    started_ = true;
}

WindowResult WindowDecoder::decode(float temperature, TokenSampler& sampler) {
    if (!started_) throw ArgumentError("WindowDecoder::decode called before start");
    const SpecialTokens& sp = tokenizer_.special();
    WindowResult r;
    r.prompt = prompt_;
    r.language = language_;
    r.noSpeechProb = noSpeechProb_;
    r.temperature = temperature;
    // Drop the previous attempt's tokens from the self-attention cache.
    state_.length = int(prompt_.size());
    std::vector<float> logits = promptLogits_;
    std::vector<int> sequence = prompt_;
    const int sampleBegin = int(sequence.size());
    const int maxLen = std::min(options_.sampleLength, model_.config().maxTargetPositions - sampleBegin);
    std::vector<float> logprobs;
    for (int step = 0; step < maxLen; ++step) {
        for (auto& p : processors_) p->apply(sequence, sampleBegin, logits);
        logSoftmax(logits, logprobs);
        const int next = sampler.choose(logits, temperature);
        r.sumLogprob += logprobs[size_t(next)];
        if (step == 0) r.firstTokenLogprob = logprobs[size_t(next)];
        if (next == sp.endOfText) {
            r.endedWithEot = true;
            break;
        }
        sequence.push_back(next);
        r.tokens.push_back(next);
        if (step + 1 < maxLen) logits = model_.decode(state_, {next});
    }
    r.avgLogprob = r.sumLogprob / double(r.tokens.size() + 1);
    return r;
}

WindowResult decodeWindowGreedy(WhisperModel& model, const Tokenizer& tokenizer,
                                const std::vector<float>& encoderOut, const WindowOptions& options) {
    WindowDecoder decoder(model, tokenizer, options);
    decoder.start(encoderOut);
    TokenSampler greedy(1, 0);
    return decoder.decode(0.0f, greedy);
}

}  // namespace engine
