// Model loading from a directory and the sequential 30 s window loop with timestamp seeking.
#include "WhisperEngine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "cpu/CpuLevel.h"
#include "decoding/CompressionRatio.h"
#include "decoding/FallbackPolicy.h"
#include "decoding/TokenSampler.h"
#include "decoding/WindowDecoder.h"
#include "decoding/WindowSeeker.h"
#include "features/LogMel.h"
#include "io/ModelConfig.h"
#include "io/SafetensorsFile.h"
#include "model/WhisperModel.h"
#include "ops/Backend.h"
#include "text/NonSpeechTokens.h"
#include "text/Tokenizer.h"

namespace engine {

namespace {

using Clock = std::chrono::steady_clock;
// Elapsed seconds on the steady clock, so changes to the wall clock cannot skew the timings.
double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Converts frame indices to seconds and clip timestamps to frames; at 0.01 s per frame, frame 1500
// is 15 s.
constexpr double kSecondsPerFrame = double(kHopLength) / kSampleRate;  // 0.01 s
constexpr double kTimePrecision = 0.02;  // seconds per timestamp step
// A fixed seed for the fresh TokenSampler of every transcribe call, so sampling above temperature
// 0 repeats for the same input and settings.
constexpr std::uint64_t kSamplerSeed = 0x5eed'1234'5678;

// Feeds only the fallback log line; None, or a value outside the enum, reads as "none".
const char* reasonName(FallbackReason r) {
    switch (r) {
    case FallbackReason::CompressionRatio: return "compression ratio";
    case FallbackReason::AvgLogprob: return "average log-probability";
    case FallbackReason::FirstTokenLogprob: return "first-token log-probability";
    case FallbackReason::NoSpeech: return "no speech";
    case FallbackReason::None: break;
    }
    return "none";
}

// Python's str.strip(): ASCII whitespace at both ends.
std::string trimWhitespace(const std::string& s) {
    // Empty or all-whitespace input gives an empty string; the compression ratio and the
    // blank-segment test both use this trimming.
    const auto b = s.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\n\r\f\v") - b + 1);
}

// The frame ranges [start, end) to decode: the clips of clipTimestamps (else the whole
// recording), ending at maxWindowSeek and at the content's end.
std::vector<std::pair<int, int>> clips(const DecodingSettings& settings, int contentFrames) {
    // maxWindowSeek is clamped to [0, contentFrames], so a negative limit stops everything at
    // frame 0 and one past the content stops at the content's end.
    const int end = settings.maxWindowSeek ? std::clamp(*settings.maxWindowSeek, 0, contentFrames)
                                           : contentFrames;
    const auto& times = settings.clipTimestamps;
    std::vector<std::pair<int, int>> out;
    // The timestamps are read as start/end pairs; with an odd count, the last start runs to end.
    for (size_t i = 0; i < times.size(); i += 2) {
        const auto frame = [&](float seconds) {
            // Written as !(seconds >= 0) so that NaN is refused along with negative values.
            if (!(seconds >= 0.0f))
                throw ArgumentError("clip timestamp " + std::to_string(seconds) +
                                    " s: expected 0 or more seconds");
            // Rounded to the nearest frame and capped at end: 12.3 s gives frame 1230, and 20 s
            // with end 1000 gives 1000.
            return int(std::min(std::round(double(seconds) / kSecondsPerFrame), double(end)));
        };
        const int from = frame(times[i]), to = i + 1 < times.size() ? frame(times[i + 1]) : end;
        // Empty or reversed pairs, including pairs that both cap at end, are dropped; if every
        // pair is dropped, out stays empty and transcribe decodes no window.
        if (from < to) out.emplace_back(from, to);
    }
    // No timestamps means a single clip from frame 0 to end, which is empty when end is 0.
    if (times.empty()) out.emplace_back(0, end);
    return out;
}

}  // namespace

// Created on first use by warm-up, a benchmark or transcribe, then kept, so its caches persist
// across calls.
DecoderState& WhisperEngine::decoderState() {
    if (!decoderState_) decoderState_ = std::make_unique<DecoderState>();
    return *decoderState_;
}

// Must run after fromDirectory has set model_ and tokenizer_; it fills the same decoder state that
// transcribe later reuses.
void WhisperEngine::warmUp() {
    const ModelConfig& cfg = model_->config();
    const SpecialTokens& sp = tokenizer_->special();
    // The log-mel of silence: every value (log10(1e-10) + 4) / 4.
    const std::vector<float> silence(size_t(cfg.nMels) * kWindowFrames, -1.5f);
    const std::vector<float> encoded = model_->encode(silence);
    model_->startWindow(encoded, decoderState());
    // As WindowDecoder feeds a window: the start token alone, the rest of the prompt, a step.
    model_->decode(*decoderState_, {sp.startOfTranscript});
    std::vector<int> rest;
    // Multilingual models get the English token and the transcribe token, as a real prompt would.
    // English-only models, or a tokenizer lacking either token (transcribe is negative), get only
    // the no-timestamps token.
    if (const auto en = tokenizer_->languageToken("en");
        en && cfg.isMultilingual() && sp.transcribe >= 0)
        rest = {*en, sp.transcribe};
    rest.push_back(sp.noTimestamps);
    model_->decode(*decoderState_, rest);
    // One decoding step on the first timestamp token stands for a step after the prompt.
    model_->decode(*decoderState_, {sp.timestampBegin});
}

// Unlike trimWhitespace, this keeps newlines and other control whitespace; result.text is trimmed
// with it.
std::string trimSpacesAndTabs(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::unique_ptr<WhisperEngine> WhisperEngine::fromDirectory(const std::string& dir,
                                                            const Options& options) {
    // Timed from here, so loadSeconds_ covers the checks, the parsing, the weights and the
    // warm-up.
    const auto start = Clock::now();
    cpuLevel();  // an unusable LUMVO_CPU_ISA is refused here, whichever backend is asked for
    namespace fs = std::filesystem;
    std::error_code ec;
    // The error_code overloads report a filesystem failure as false instead of throwing, so an
    // unreadable path is reported as a missing directory.
    if (!fs::is_directory(dir, ec)) throw ModelError(dir + ": model directory does not exist");
    // A CTranslate2 export has its own config.json (none of the keys read below) beside model.bin.
    if (!fs::exists(dir + "/model.safetensors", ec) &&
        !fs::exists(dir + "/model.safetensors.index.json", ec) &&
        fs::exists(dir + "/model.bin", ec))
        throw ModelError(dir +
                         " holds a CTranslate2 model (model.bin), which must be converted first: "
                         "this engine reads Hugging Face Whisper directories (config.json, "
                         "tokenizer.json, model.safetensors)");
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<WhisperEngine> e(new WhisperEngine());
    e->logger_ = options.logger;
    // The backend must exist before the model, which is built on it.
    e->backend_ = makeBackend(options.backend);
    const ModelConfig config = ModelConfig::load(dir + "/config.json");
    e->tokenizer_ = std::make_unique<Tokenizer>(Tokenizer::load(dir + "/tokenizer.json"));
    // A tokenizer with fewer ids than vocab_size is accepted; one with more is refused, because
    // every tokenizer id, timestamps included, must lie within the model's vocabulary.
    if (e->tokenizer_->size() > config.vocabSize)
        throw ModelError(dir + "/tokenizer.json: " + std::to_string(e->tokenizer_->size()) +
                         " token ids (timestamps included) but config.json has vocab_size " +
                         std::to_string(config.vocabSize));
    {
        // weights goes out of scope at the end of this block, once the model has been built from
        // it.
        const SafetensorsFile weights = SafetensorsFile::open(dir + "/model.safetensors");
        e->model_ = std::make_unique<WhisperModel>(config, weights, *e->backend_);
    }
    const auto warmUpStart = Clock::now();
    if (options.warmUp) e->warmUp();
    // Close to zero when warm-up is off.
    const double warmUpSeconds = secondsSince(warmUpStart);
    // Includes warm-up; every transcription result reports this value in timings.loadSeconds.
    e->loadSeconds_ = secondsSince(start);
    // snprintf cuts off a line longer than 511 characters, a very long directory path for
    // instance, and does not overflow.
    char line[512];
    std::snprintf(line, sizeof line,
                  "model loaded from %s in %.2f s, warm-up %.2f s included (backend %s, CPU level "
                  "%s, %d mels, vocabulary %d)",
                  dir.c_str(), e->loadSeconds_, warmUpSeconds, e->backend_->name().c_str(),
                  cpuLevelDescription().c_str(), config.nMels, config.vocabSize);
    e->log(line);
    return e;
}

WhisperEngine::~WhisperEngine() = default;

std::vector<TranscriptionResult> WhisperEngine::transcribe(const std::vector<float>& samples,
                                                           const DecodingSettings& settings) {
    // Serializes calls on this instance: the decoder state, nonSpeech_ and the model's buffers are
    // shared by every call.
    std::lock_guard<std::mutex> lock(transcribing_);
    const auto start = Clock::now();
    const ModelConfig& cfg = model_->config();
    const SpecialTokens& sp = tokenizer_->special();
    TranscriptionResult result;
    result.timings.loadSeconds = loadSeconds_;

    auto t = Clock::now();
    // Features are computed a window at a time: long audio never holds its whole spectrogram.
    const WindowedLogMel mel(samples, cfg.nMels);
    result.timings.featuresSeconds = secondsSince(t);
    // A tail of samples shorter than one hop is not counted as content.
    const int contentFrames = int(samples.size() / kHopLength);

    WindowOptions wo;
    wo.task = settings.task;
    wo.language = settings.language;
    // Detection runs when the settings ask for it or give no language.
    wo.detectLanguage = settings.detectsLanguage() || !settings.language;
    wo.withoutTimestamps = settings.withoutTimestamps;
    wo.sampleLength = settings.sampleLength;
    wo.suppressBlank = settings.suppressBlank;
    wo.suppressTokens = suppressedTokens(settings.suppressTokens);
    wo.usePrefillCache = settings.usePrefillCache;
    wo.promptTokens = settings.promptTokens;
    wo.prefixTokens = settings.prefixTokens;
    // Seconds become a timestamp-token index: 1.0 s / 0.02 gives index 50.
    if (settings.maxInitialTimestamp)
        wo.maxInitialTimestampIndex = int(std::round(*settings.maxInitialTimestamp / kTimePrecision));

    const FallbackPolicy policy(settings);
    TokenSampler sampler(settings.topK, kSamplerSeed);
    const WindowSeeker seeker(sp.timestampBegin, settings.windowClipTime);
    // The tokens of every kept segment in every window, joined into result.text at the end.
    std::vector<int> keptTokens;
    // As the reference loop: windows within each clip, the seek carried from clip to clip.
    const std::vector<std::pair<int, int>> ranges = clips(settings, contentFrames);
    size_t clip = 0;
    // seek is not reset between clips, so a window that ran past one clip's end can skip the start
    // of the next clip.
    int seek = 0;
    while (clip < ranges.size()) {
        const auto [clipStart, clipEnd] = ranges[clip];
        // A seek already past clipStart is kept; otherwise decoding jumps to the clip's start.
        seek = std::max(seek, clipStart);
        if (seek >= clipEnd) {
            ++clip;
            continue;
        }
        // At most one window; a clip's last window is shorter. With 3000-frame windows, seek 3000
        // and clipEnd 4500 give 1500.
        const int segmentSize = std::min(kWindowFrames, clipEnd - seek);
        const double timeOffset = seek * kSecondsPerFrame;
        // Frames past the content are zero, as in the reference transcription loop.
        t = Clock::now();
        const std::vector<float> window = mel.window(seek, segmentSize);
        result.timings.featuresSeconds += secondsSince(t);
        t = Clock::now();
        const std::vector<float> encoded = model_->encode(window);
        result.timings.encoderSeconds += secondsSince(t);
        t = Clock::now();
        // The language is detected on the first window and kept for the later ones.
        if (!decoderState_) decoderState_ = std::make_unique<DecoderState>();
        WindowDecoder decoder(*model_, *tokenizer_, wo, decoderState_.get());
        decoder.start(encoded);
        if (result.timings.windows == 0) {
            // result.language falls back to "en" when the decoder reports no language.
            result.language = decoder.language().empty() ? "en" : decoder.language();
            result.languageProbs = decoder.languageProbs();
            // For multilingual models the detected language is fixed in wo, so later windows skip
            // detection; otherwise wo stays as configured.
            if (cfg.isMultilingual() && wo.detectLanguage) {
                wo.language = decoder.language();
                wo.detectLanguage = false;
            }
        }
        ++result.timings.windows;

        // Attempts at rising temperatures until one is accepted or found to be silence; when
        // every attempt falls back, the one with the best average log-probability among those
        // under the compression threshold (else among all) is kept.
        WindowResult kept;
        WindowStats keptStats;
        bool decided = false;
        std::vector<std::pair<WindowResult, WindowStats>> attempts;
        for (float temperature : policy.temperatures()) {
            // Counts every attempt after the first one of this window.
            if (!attempts.empty()) ++result.timings.fallbacks;
            WindowResult w = decoder.decode(temperature, sampler);
            // Adds one when the attempt ended with end-of-text, which this count tracks apart from
            // w.tokens.
            result.timings.decodedTokens += int(w.tokens.size()) + (w.endedWithEot ? 1 : 0);
            WindowStats stats;
            // Measured on the trimmed text without special or timestamp tokens, since windowText
            // drops ids from endOfText upward.
            stats.compressionRatio = compressionRatio(trimWhitespace(windowText(w.tokens)));
            stats.avgLogprob = w.avgLogprob;
            stats.firstTokenLogprob = w.firstTokenLogprob;
            stats.noSpeechProb = w.noSpeechProb;
            const Judgement j = policy.judge(stats);
            // Any verdict other than Fallback stops the loop; the kept attempt can still be
            // treated as silence below.
            if (j.verdict != Verdict::Fallback) {
                kept = std::move(w);
                keptStats = stats;
                decided = true;
                break;
            }
            char line[160];
            std::snprintf(line, sizeof line,
                          "window at %.2f s: fallback after temperature %.1f (%s; compression %.2f, avg log-prob %.2f, first %.2f)",
                          timeOffset, temperature, reasonName(j.reason), stats.compressionRatio, stats.avgLogprob,
                          stats.firstTokenLogprob);
            log(line);
            // Only rejected attempts are stored, for the choice after the loop.
            attempts.emplace_back(std::move(w), stats);
        }
        if (!decided) {
            // Orders attempts by average log-probability for max_element; with ties, the earliest
            // attempt wins.
            auto better = [](const auto& a, const auto& b) { return a.second.avgLogprob < b.second.avgLogprob; };
            std::vector<std::pair<WindowResult, WindowStats>> underThreshold;
            for (const auto& a : attempts)
                if (!settings.compressionRatioThreshold || a.second.compressionRatio <= *settings.compressionRatioThreshold)
                    underThreshold.push_back(a);
            const auto& pool = underThreshold.empty() ? attempts : underThreshold;
            const auto& best = *std::max_element(pool.begin(), pool.end(), better);
            kept = best.first;
            keptStats = best.second;
            // The chosen attempt reports the last temperature tried, not its own: with
            // temperatures 0, 0.2 and 0.4 and the winner at 0.2, the segments report 0.4.
            kept.temperature = attempts.back().first.temperature;
        }
        result.timings.decoderSeconds += secondsSince(t);

        // A silent window adds no segments and no text, and the whole window is skipped.
        if (policy.isSilence(keptStats)) {
            seek += segmentSize;
            continue;
        }
        // The last argument tells the seeker whether more of the clip follows this window.
        const SeekStep step = seeker.step(kept.tokens, segmentSize, seek + segmentSize < clipEnd);
        for (const TimedSpan& span : step.segments) {
            // span.begin and span.end index into kept.tokens; span.start and span.stop are seconds
            // within the window.
            std::vector<int> toks(kept.tokens.begin() + std::ptrdiff_t(span.begin),
                                  kept.tokens.begin() + std::ptrdiff_t(span.end));
            // Instantaneous or blank segments are dropped, as the reference loop does.
            if (span.start == span.stop || trimWhitespace(windowText(toks)).empty()) continue;
            Segment seg;
            // Window-relative seconds become absolute ones: with seek 3000, timeOffset is 30.0, so
            // a span starting at 2.5 gives 32.5.
            seg.start = timeOffset + span.start;
            seg.end = timeOffset + span.stop;
            seg.text = tokenizer_->decode(toks, settings.skipSpecialTokens);
            // These statistics belong to the whole window, so all its segments share them.
            seg.avgLogprob = kept.avgLogprob;
            seg.noSpeechProb = kept.noSpeechProb;
            seg.compressionRatio = keptStats.compressionRatio;
            seg.temperature = kept.temperature;
            // Copied into keptTokens before toks is moved into the segment.
            keptTokens.insert(keptTokens.end(), toks.begin(), toks.end());
            seg.tokens = std::move(toks);
            if (settings.verbose) {
                char times[64];
                std::snprintf(times, sizeof times, "segment %.2f-%.2f s: ", seg.start, seg.end);
                log(times + trimWhitespace(windowText(seg.tokens)));
            }
            result.segments.push_back(std::move(seg));
        }
        // How far to move is decided by the seeker, typically up to the last complete timestamp or
        // past the whole window.
        seek += step.advanceFrames;
    }
    // Built only from kept segments, so silent windows and dropped segments add nothing.
    result.text = trimSpacesAndTabs(windowText(keptTokens));
    result.timings.totalSeconds = secondsSince(start);
    char line[256];
    std::snprintf(line, sizeof line,
                  "transcribed %.2f s of audio in %.3f s (features %.3f s, encoder %.3f s, decoder %.3f s, %d tokens, %d windows, %d fallbacks)",
                  samples.size() / double(kSampleRate), result.timings.totalSeconds,
                  result.timings.featuresSeconds, result.timings.encoderSeconds,
                  result.timings.decoderSeconds, result.timings.decodedTokens, result.timings.windows,
                  result.timings.fallbacks);
    log(line);
    // Always exactly one result.
    return {result};
}

std::vector<int> WhisperEngine::suppressedTokens(const std::vector<int>& ids) {
    // An empty list suppresses nothing, not even the task and control tokens added below.
    if (ids.empty()) return {};
    const SpecialTokens& sp = tokenizer_->special();
    // Whenever anything is suppressed, the task, start-of-transcript, previous-text, LM and
    // no-speech tokens are suppressed too.
    std::vector<int> out = {sp.transcribe,  sp.translate, sp.startOfTranscript,
                            sp.startOfPrev, sp.startOfLm, sp.noSpeech};
    for (int id : ids) {
        if (id >= 0) {
            out.push_back(id);
        } else if (id == -1) {
            // Computed the first time -1 is requested, then kept for the lifetime of the engine.
            if (nonSpeech_.empty()) nonSpeech_ = nonSpeechTokens(*tokenizer_);
            out.insert(out.end(), nonSpeech_.begin(), nonSpeech_.end());
        } else {
            // Only -1 has a meaning among negative ids; any other negative id is refused.
            throw ArgumentError("suppressed token " + std::to_string(id) +
                                ": expected a token id, or -1 for the non-speech tokens");
        }
    }
    std::erase_if(out, [](int id) { return id < 0; });  // special tokens the vocabulary lacks
    // Sorted and deduplicated, since -1 and explicit ids can name the same token twice.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Only ids below endOfText are decoded, so special and timestamp tokens never appear in this text.
std::string WhisperEngine::windowText(const std::vector<int>& tokens) const {
    std::vector<int> text;
    for (int id : tokens)
        if (id < tokenizer_->special().endOfText) text.push_back(id);
    return tokenizer_->decode(text, false);
}

}  // namespace engine
