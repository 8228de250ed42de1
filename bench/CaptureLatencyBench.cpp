// Capture benchmark against the sound server's default source: time from startRecording
// returning to the first captured buffer, the time startRecording itself takes, and the
// capture thread's CPU time per second of audio. Run it inside a desktop session, e.g.
//   scripts/desktop-session -- build/capture-latency-bench [runs] [seconds] [fragment ms]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "AudioRecorder.h"
#include "PulseAudioInput.h"

namespace {

using Clock = std::chrono::steady_clock;

double threadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// What one recording's capture thread did, written by that thread.
struct CaptureNotes {
    std::mutex mutex;
    int buffers = 0;
    Clock::time_point firstBuffer;
    double firstCpu = 0, lastCpu = 0;  // the capture thread's CPU clock at first and last call
    double work = 0;                   // seconds spent in the recorder's tap block
};

class TimedInput : public AudioInput {
public:
    TimedInput(CaptureNotes* notes, int fragmentMs) : real(fragmentMs), notes(notes) {}
    AudioFormat inputFormat() override { return format = real.inputFormat(); }
    Unavailable whyUnavailable() const override { return real.whyUnavailable(); }
    void setFailureBlock(FailureBlock block) override { real.setFailureBlock(std::move(block)); }
    void installTap(uint32_t bufferSize, const AudioFormat& f, TapBlock block) override {
        real.installTap(bufferSize, f, [n = notes, block](const PcmBuffer& buffer) {
            const auto arrived = Clock::now();
            const double cpu = threadCpuSeconds();
            block(buffer);
            const double spent = std::chrono::duration<double>(Clock::now() - arrived).count();
            std::lock_guard lock(n->mutex);
            if (n->buffers++ == 0) {
                n->firstBuffer = arrived;
                n->firstCpu = cpu;
            }
            n->lastCpu = threadCpuSeconds();
            n->work += spent;
        });
    }
    void start() override { real.start(); }
    void removeTap() override { real.removeTap(); }
    void stop() override { real.stop(); }

    AudioFormat format;

private:
    PulseAudioInput real;
    CaptureNotes* notes;
};

void spin(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    const int fragmentMs = argc > 3 ? std::atoi(argv[3]) : PulseAudioInput::defaultFragmentMs;

    std::vector<double> startMs, firstMs, cpuPerSecond, workPerSecond;
    // Run -1 warms up and is not counted: a sound server that has just started may still be
    // settling its latency, and the first connection pays for loading the client library.
    for (int run = -1; run < runs; ++run) {
        CaptureNotes notes;
        TimedInput* input = nullptr;
        AudioRecorder recorder([&] {
            auto made = std::make_unique<TimedInput>(&notes, fragmentMs);
            input = made.get();
            return made;
        });
        const auto before = Clock::now();
        try {
            recorder.startRecording();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "startRecording failed: %s\n", e.what());
            return 1;
        }
        const auto started = Clock::now();
        const double rate = input->format.sampleRate;
        spin(static_cast<int>(seconds * 1000));
        const double wall = std::chrono::duration<double>(Clock::now() - started).count();
        AudioFrames frames = recorder.stopRecording();

        std::lock_guard lock(notes.mutex);
        if (run < 0) continue;
        if (notes.buffers < 2) {
            std::fprintf(stderr, "run %d: only %d buffers captured\n", run, notes.buffers);
            return 1;
        }
        // Correctness before timing: the recording follows the wall clock, short by at most the
        // undelivered last buffer, the resampler's delay and the server's latency (plus some
        // scheduling slack on a busy machine).
        const double recorded = frames.size() / 16000.0;
        if (recorded < wall - 0.3 || recorded > wall + 0.01) {
            std::fprintf(stderr, "run %d: %.3f s recorded in %.3f s\n", run, recorded, wall);
            return 1;
        }
        const double audioBetween = (notes.buffers - 1) * 4096.0 / rate;
        startMs.push_back(std::chrono::duration<double, std::milli>(started - before).count());
        firstMs.push_back(
            std::chrono::duration<double, std::milli>(notes.firstBuffer - started).count());
        cpuPerSecond.push_back((notes.lastCpu - notes.firstCpu) / audioBetween * 1000);
        workPerSecond.push_back(notes.work / (notes.buffers * 4096.0 / rate) * 1000);
        std::printf(
            "run %2d: start %.1f ms, first buffer %.1f ms after start returned, "
            "%d buffers, %.3f s recorded in %.3f s, capture thread %.2f ms CPU per s\n",
            run, startMs.back(), firstMs.back(), notes.buffers, recorded, wall,
            cpuPerSecond.back());
    }
    std::printf(
        "fragments of %d ms; median over %d runs: startRecording %.1f ms; first buffer %.1f ms "
        "after it "
        "returned (4096 frames are %.1f ms of audio at 48 kHz); capture thread CPU "
        "%.2f ms per second of audio, of which the tap block %.2f ms\n",
        fragmentMs, runs, median(startMs), median(firstMs), 4096 / 48.0, median(cpuPerSecond),
        median(workPerSecond));
    return 0;
}
