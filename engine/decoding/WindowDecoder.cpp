// The prompt's cache is filled in one batched pass; each step then feeds one token.
#include "WindowDecoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "../EngineError.h"
#include "../model/WhisperModel.h"
#include "../text/Tokenizer.h"
#include "LogitsProcessor.h"

namespace engine {

WindowResult decodeWindowGreedy(WhisperModel& model, const Tokenizer& tokenizer,
                                const std::vector<float>& encoderOut, const WindowOptions& o) {
    const SpecialTokens& sp = tokenizer.special();
    const int vocab = model.config().vocabSize;
    WindowResult r;
    DecoderState state = model.startWindow(encoderOut);

    // Row 0 (after <|startoftranscript|> alone) is both the language distribution and the
    // no-speech distribution.
    std::vector<float> logits = model.decode(state, {sp.startOfTranscript});
    {
        std::vector<float> lp;
        logSoftmax(logits, lp);
        if (sp.noSpeech >= 0 && sp.noSpeech < vocab) r.noSpeechProb = std::exp(double(lp[size_t(sp.noSpeech)]));
    }
    r.prompt = {sp.startOfTranscript};
    if (model.config().isMultilingual()) {
        int langToken = -1;
        if (o.language && !o.detectLanguage) {
            auto t = tokenizer.languageToken(*o.language);
            if (!t) throw ArgumentError("language \"" + *o.language + "\" is not in this model's vocabulary");
            langToken = *t;
        } else {
            float best = -std::numeric_limits<float>::infinity();
            for (const auto& [code, id] : tokenizer.languages())
                if (id < vocab && logits[size_t(id)] > best) {
                    best = logits[size_t(id)];
                    langToken = id;
                }
        }
        r.language = *tokenizer.languageCode(langToken);
        const int taskToken = o.task == Task::Translate ? sp.translate : sp.transcribe;
        if (taskToken < 0) throw ArgumentError("this model's vocabulary has no <|translate|> token");
        r.prompt.push_back(langToken);
        r.prompt.push_back(taskToken);
    }
    // An English-only model's prompt has no language or task: it always writes English,
    // which is what translation asks for.
    if (o.withoutTimestamps) r.prompt.push_back(sp.noTimestamps);
    if (r.prompt.size() > 1) {
        const std::vector<int> rest(r.prompt.begin() + 1, r.prompt.end());
        logits = model.decode(state, rest);
    }

    std::vector<std::unique_ptr<LogitsProcessor>> processors;
    if (!o.suppressTokens.empty()) processors.push_back(std::make_unique<SuppressTokens>(o.suppressTokens));
    if (o.suppressBlank) {
        // The blank is the single space token (" " encodes as one byte 0x20).
        std::vector<int> blank;
        for (int id = 0; id < sp.endOfText; ++id)
            if (tokenizer.tokenText(id) == " ") blank.push_back(id);
        processors.push_back(std::make_unique<SuppressBlank>(blank, sp.endOfText));
    }
    if (!o.withoutTimestamps)
        processors.push_back(std::make_unique<TimestampRules>(sp.endOfText, sp.noTimestamps,
                                                              sp.timestampBegin, o.maxInitialTimestampIndex));

    std::vector<int> sequence = r.prompt;
    const int sampleBegin = int(sequence.size());
    const int maxLen = std::min(o.sampleLength, model.config().maxTargetPositions - sampleBegin);
    std::vector<float> logprobs;
    for (int step = 0; step < maxLen; ++step) {
        for (auto& p : processors) p->apply(sequence, sampleBegin, logits);
        logSoftmax(logits, logprobs);
        const int next = int(std::max_element(logits.begin(), logits.end()) - logits.begin());
        r.sumLogprob += logprobs[size_t(next)];
        if (step == 0) r.firstTokenLogprob = logprobs[size_t(next)];
        if (next == sp.endOfText) {
            r.endedWithEot = true;
            break;
        }
        sequence.push_back(next);
        r.tokens.push_back(next);
        if (step + 1 < maxLen) logits = model.decode(state, {next});
    }
    r.avgLogprob = r.sumLogprob / double(r.tokens.size() + 1);
    return r;
}

}  // namespace engine
