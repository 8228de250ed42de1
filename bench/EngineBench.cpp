// lumvo-engine-bench: load time, encoder time per 30 s window, decoder time per token, peak
// memory and release-to-text time for a 5 s utterance, for one model directory and backend.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/WhisperEngine.h"
#include "engine/features/LogMel.h"
#include "engine/io/WavReader.h"
#include "engine/model/WhisperModel.h"
#include "engine/text/Tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;

// User plus system CPU time of the whole process, all threads included, in seconds.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double peakRssMiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB.
    return u.ru_maxrss / 1024.0;
}

// Both clocks start when a Timer is constructed, so declaring one right before a step times
// exactly that step.
struct Timer {
    Clock::time_point wall = Clock::now();
    double cpu = cpuSeconds();
    double wallSeconds() const { return std::chrono::duration<double>(Clock::now() - wall).count(); }
    double cpuUsed() const { return cpuSeconds() - cpu; }
};

}  // namespace

int main(int argc, char** argv) {
    // Line-buffered stdout, so each result line shows at once even through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string dir, backend = "fast", wav, expect;
    int runs = 3, tokens = 64, sampleLength = 224;
    // Options come as flag and value pairs. Unknown flags are skipped, and a trailing flag without
    // a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--model") dir = argv[i + 1];
        else if (a == "--backend") backend = argv[i + 1];
        else if (a == "--wav") wav = argv[i + 1];
        else if (a == "--expect") expect = argv[i + 1];
        else if (a == "--runs") runs = std::atoi(argv[i + 1]);
        else if (a == "--tokens") tokens = std::atoi(argv[i + 1]);
        else if (a == "--sample-len") sampleLength = std::atoi(argv[i + 1]);
    }
    if (dir.empty()) {
        std::fputs("usage: lumvo-engine-bench --model DIR [--backend reference|fast] [--wav FILE --expect TEXT]\n"
                   "                          [--runs N] [--tokens N] [--sample-len N]\n", stderr);
        return 2;
    }
    try {
        engine::WhisperEngine::Options options;
        options.backend = backend;
        Timer load;
        auto eng = engine::WhisperEngine::fromDirectory(dir, options);
        std::printf("model load: %.3f s wall, %.3f s cpu\n", load.wallSeconds(), load.cpuUsed());
        auto& model = eng->model();
        const auto& cfg = model.config();

        // Correctness first: the given clip must give the expected text.
        std::vector<float> speech;
        if (!wav.empty()) {
            speech = engine::toMono16k(engine::readWav(wav));
            const auto r = eng->transcribe(speech, engine::DecodingSettings::forDictation(false));
            const std::string text = r.empty() ? "" : r[0].text;
            // With --wav but no --expect, the transcript is only printed, not checked.
            if (!expect.empty() && text != expect) {
                std::fprintf(stderr, "wrong transcript:\n  got      \"%s\"\n  expected \"%s\"\n", text.c_str(), expect.c_str());
                return 1;
            }
            std::printf("transcript checked: \"%s\"\n", text.c_str());
        } else {
            // Without a clip, the timed utterance is 5 s of a sine of amplitude 0.1 at 16000
            // samples per second.
            speech.assign(5 * 16000, 0.0f);
            for (size_t i = 0; i < speech.size(); ++i) speech[i] = 0.1f * float(std::sin(i * 0.05));
        }

        // The encoder is timed on a constant log-mel input of one full window, so its time does
        // not depend on the clip.
        const std::vector<float> mel(size_t(cfg.nMels) * engine::kWindowFrames, -0.5f);
        std::vector<float> enc;
        double best = 1e30, bestCpu = 0;
        for (int r = 0; r < runs; ++r) {
            Timer t;
            enc = model.encode(mel);
            // Keeps the fastest run's wall time together with the CPU time of that same run.
            if (t.wallSeconds() < best) best = t.wallSeconds(), bestCpu = t.cpuUsed();
        }
        std::printf("encoder, one 30 s window: %.3f s wall (best of %d), %.3f s cpu\n", best, runs, bestCpu);

        const auto& sp = eng->tokenizer().special();
        auto state = model.startWindow(enc);
        // The start-of-transcript token fills the first position before timing begins. Each timed
        // step then feeds one timestamp token, cycling through 100 of them.
        model.decode(state, {sp.startOfTranscript});
        // Keeps the timed tokens under the decoder's position limit, leaving room for the start
        // token.
        const int n = std::min(tokens, cfg.maxTargetPositions - 2);
        Timer t;
        for (int i = 0; i < n; ++i) model.decode(state, {sp.timestampBegin + (i % 100)});
        std::printf("decoder: %.2f ms per token wall, %.2f ms cpu (%d tokens)\n", t.wallSeconds() * 1e3 / n,
                    t.cpuUsed() * 1e3 / n, n);

        // The first 5 s of the clip, or all of it when it is shorter.
        std::vector<float> utterance(speech.begin(), speech.begin() + std::min<size_t>(speech.size(), 5 * 16000));
        // Random weights never stop on their own: --sample-len bounds the tokens per window.
        auto settings = engine::DecodingSettings::forDictation(false);
        settings.sampleLength = sampleLength;
        Timer rt;
        const auto r = eng->transcribe(utterance, settings);
        std::printf("release-to-text, 5 s utterance: %.3f s wall, %.3f s cpu (%d tokens)\n", rt.wallSeconds(),
                    rt.cpuUsed(), r.empty() ? 0 : r[0].timings.decodedTokens);
        std::printf("peak memory: %.0f MiB\n", peakRssMiB());
    } catch (const std::exception& e) {
        // Any failure to load or run the model prints its message and ends with exit code 1.
        std::fprintf(stderr, "lumvo-engine-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
