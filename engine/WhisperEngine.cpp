// Model loading from a directory and the sequential 30 s window loop with timestamp seeking.
#include "WhisperEngine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "decoding/WindowDecoder.h"
#include "features/LogMel.h"
#include "io/ModelConfig.h"
#include "io/SafetensorsFile.h"
#include "model/WhisperModel.h"
#include "ops/Backend.h"
#include "text/Tokenizer.h"

namespace engine {

namespace {

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

constexpr double kSecondsPerFrame = double(kHopLength) / kSampleRate;  // 0.01 s
constexpr double kTimePrecision = 0.02;  // seconds per timestamp step
constexpr int kInputStride = 2;          // mel frames per encoder position

}  // namespace

std::string trimSpacesAndTabs(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::unique_ptr<WhisperEngine> WhisperEngine::fromDirectory(const std::string& dir,
                                                            const Options& options) {
    const auto start = Clock::now();
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw ModelError(dir + ": model directory does not exist");
    std::unique_ptr<WhisperEngine> e(new WhisperEngine());
    e->logger_ = options.logger;
    e->backend_ = makeBackend(options.backend);
    const ModelConfig config = ModelConfig::load(dir + "/config.json");
    e->tokenizer_ = std::make_unique<Tokenizer>(Tokenizer::load(dir + "/tokenizer.json"));
    if (e->tokenizer_->size() > config.vocabSize)
        throw ModelError(dir + "/tokenizer.json: " + std::to_string(e->tokenizer_->size()) +
                         " token ids (timestamps included) but config.json has vocab_size " +
                         std::to_string(config.vocabSize));
    {
        const SafetensorsFile weights = SafetensorsFile::open(dir + "/model.safetensors");
        e->model_ = std::make_unique<WhisperModel>(config, weights, *e->backend_);
    }
    e->loadSeconds_ = secondsSince(start);
    char line[256];
    std::snprintf(line, sizeof line, "model loaded from %s in %.2f s (backend %s, %d mels, vocabulary %d)",
                  dir.c_str(), e->loadSeconds_, options.backend.c_str(), config.nMels, config.vocabSize);
    e->log(line);
    return e;
}

WhisperEngine::~WhisperEngine() = default;

std::vector<TranscriptionResult> WhisperEngine::transcribe(const std::vector<float>& samples,
                                                           const DecodingSettings& settings) {
    const auto start = Clock::now();
    const ModelConfig& cfg = model_->config();
    const SpecialTokens& sp = tokenizer_->special();
    TranscriptionResult result;
    result.timings.loadSeconds = loadSeconds_;

    auto t = Clock::now();
    const LogMel mel = logMelSpectrogram(samples, cfg.nMels);
    result.timings.featuresSeconds = secondsSince(t);
    const int contentFrames = int(samples.size() / kHopLength);

    WindowOptions wo;
    wo.task = settings.task;
    wo.language = settings.language;
    wo.detectLanguage = settings.detectsLanguage() || !settings.language;
    wo.withoutTimestamps = settings.withoutTimestamps;
    wo.sampleLength = settings.sampleLength;
    wo.suppressBlank = settings.suppressBlank;
    wo.suppressTokens = settings.suppressTokens;
    if (settings.maxInitialTimestamp)
        wo.maxInitialTimestampIndex = int(std::round(*settings.maxInitialTimestamp / kTimePrecision));

    std::vector<int> allTokens;
    int seek = 0;
    while (seek < contentFrames) {
        const int segmentSize = std::min(kWindowFrames, contentFrames - seek);
        const double timeOffset = seek * kSecondsPerFrame;
        // Frames past the content are zero, as in the reference transcription loop.
        const std::vector<float> window = mel.window(seek, segmentSize);
        t = Clock::now();
        const std::vector<float> encoded = model_->encode(window);
        result.timings.encoderSeconds += secondsSince(t);
        t = Clock::now();
        WindowResult w = decodeWindowGreedy(*model_, *tokenizer_, encoded, wo);
        result.timings.decoderSeconds += secondsSince(t);
        result.timings.decodedTokens += int(w.tokens.size()) + (w.endedWithEot ? 1 : 0);
        ++result.timings.windows;
        if (result.language.empty()) result.language = w.language.empty() ? "en" : w.language;

        const bool silent = settings.noSpeechThreshold && w.noSpeechProb > *settings.noSpeechThreshold &&
                            !(settings.logProbThreshold && w.avgLogprob > *settings.logProbThreshold);
        if (silent) {
            seek += segmentSize;
            continue;
        }
        const std::vector<int>& tokens = w.tokens;
        auto isTs = [&](int id) { return id >= sp.timestampBegin; };
        const size_t n = tokens.size();
        const bool singleTimestampEnding = n >= 2 && !isTs(tokens[n - 2]) && isTs(tokens[n - 1]);
        std::vector<size_t> slices;
        for (size_t i = 1; i < n; ++i)
            if (isTs(tokens[i - 1]) && isTs(tokens[i])) slices.push_back(i);
        auto addSegment = [&](double s, double e, std::vector<int> toks) {
            Segment seg;
            seg.start = s;
            seg.end = e;
            seg.text = tokenizer_->decode(toks, settings.skipSpecialTokens);
            seg.tokens = std::move(toks);
            seg.avgLogprob = w.avgLogprob;
            seg.noSpeechProb = w.noSpeechProb;
            result.segments.push_back(std::move(seg));
        };
        if (!slices.empty()) {
            if (singleTimestampEnding) slices.push_back(n);
            size_t last = 0;
            for (size_t cur : slices) {
                std::vector<int> part(tokens.begin() + last, tokens.begin() + cur);
                const double s = (part.front() - sp.timestampBegin) * kTimePrecision;
                const double e = (part.back() - sp.timestampBegin) * kTimePrecision;
                addSegment(timeOffset + s, timeOffset + e, std::move(part));
                last = cur;
            }
            if (singleTimestampEnding) {
                seek += segmentSize;
            } else {
                const int lastPos = tokens[last - 1] - sp.timestampBegin;
                seek += std::max(1, lastPos * kInputStride);
            }
        } else {
            double duration = segmentSize * kSecondsPerFrame;
            for (size_t i = n; i-- > 0;)
                if (isTs(tokens[i])) {
                    if (tokens[i] != sp.timestampBegin) duration = (tokens[i] - sp.timestampBegin) * kTimePrecision;
                    break;
                }
            if (n > 0) addSegment(timeOffset, timeOffset + duration, tokens);
            seek += segmentSize;
        }
        allTokens.insert(allTokens.end(), tokens.begin(), tokens.end());
    }
    std::vector<int> textTokens;
    for (int id : allTokens)
        if (id < sp.endOfText) textTokens.push_back(id);
    result.text = trimSpacesAndTabs(tokenizer_->decode(textTokens, false));
    result.timings.totalSeconds = secondsSince(start);
    char line[256];
    std::snprintf(line, sizeof line,
                  "transcribed %.2f s of audio in %.3f s (features %.3f s, encoder %.3f s, decoder %.3f s, %d tokens, %d windows)",
                  samples.size() / double(kSampleRate), result.timings.totalSeconds,
                  result.timings.featuresSeconds, result.timings.encoderSeconds,
                  result.timings.decoderSeconds, result.timings.decodedTokens, result.timings.windows);
    log(line);
    return {result};
}

}  // namespace engine
