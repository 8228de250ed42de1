// The recorder's start, capture and stop rules through a scripted input: log lines, error
// kinds and their order, what a failed start leaves behind, and band delivery.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "AudioRecorder.h"
#include "DictationError.h"
#include "FakeAudioInput.h"
#include "Log.h"

namespace {

// Runs the event loop for `ms` milliseconds. Band arrays and recording-end notices are posted to
// the main thread, so a test sees them only after calling this.
void spinEvents(int ms = 20) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Every input the recorder creates is a FakeAudioInput reading the one shared `script`. A test can
// therefore drive deliveries, inject failures and read the counters (created, started, stopped)
// across all of a recorder's inputs.
class AudioRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The observer captures `this`, so TearDown clears it before the fixture, and `logs`, are
        // destroyed.
        setLogObserver([this](const std::string& line) { logs.push_back(line); });
        recorder = makeRecorder();
    }
    void TearDown() override { setLogObserver({}); }

    // Defaults to an FftSetup sized by SpectrumAnalyzer::fftLog2n; passing nullptr builds a
    // recorder with no setup, as WithoutFftSetupBandsAreZeros does.
    std::unique_ptr<AudioRecorder> makeRecorder(
        std::unique_ptr<FftSetup> setup = FftSetup::create(SpectrumAnalyzer::fftLog2n)) {
        // The factory lambda holds its own copy of the shared_ptr, so each input made on a later
        // start still reads the same script.
        auto s = script;
        return std::make_unique<AudioRecorder>([s] { return std::make_unique<FakeAudioInput>(s); },
                                               std::move(setup));
    }

    // Delivers `count` samples of value `value` at 16 kHz mono in 4096-frame buffers.
    void deliver(size_t count, float value) {
        // Splits into buffers of at most 4096, e.g. 10000 becomes 4096, 4096 and 1808. An ASSERT
        // failure here returns from this helper only, not from the calling test.
        while (count > 0) {
            size_t n = std::min<size_t>(count, 4096);
            ASSERT_TRUE(script->deliver(std::vector<float>(n, value)));
            count -= n;
        }
    }

    // Starts, delivers `samples`, stops; returns the frames and leaves the log lines.
    AudioFrames record(const std::vector<float>& samples) {
        recorder->startRecording();
        // Unlike deliver(), this ignores the script's result. An empty `samples` delivers nothing,
        // which is the "nothing captured" case.
        for (size_t at = 0; at < samples.size(); at += 4096) {
            size_t n = std::min<size_t>(samples.size() - at, 4096);
            script->deliver(std::vector<float>(samples.begin() + at, samples.begin() + at + n));
        }
        return recorder->stopRecording();
    }

    std::shared_ptr<FakeInputScript> script = std::make_shared<FakeInputScript>();
    std::unique_ptr<AudioRecorder> recorder;
    std::vector<std::string> logs;
};

// Boundaries of stopping. 8000 samples (0.5 s at 16 kHz) is the shortest recording returned. A
// recording whose largest magnitude is under 0.001 is still returned but logs a silence warning.
TEST_F(AudioRecorderTest, StopRules) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        bool returned;
        std::vector<std::string> stopLines;
    };
    // The peak is negative, so this case passes only if the threshold is compared against the
    // magnitude.
    std::vector<float> peakAtThreshold(8000, 0.0f);
    peakAtThreshold[4000] = -0.001f;
    std::vector<float> peakBelowThreshold(8000, 0.0f);
    peakBelowThreshold[4000] = 0.000999f;
    const Case cases[] = {
        {"7999 samples are too short",
         std::vector<float>(7999, 0.25f),
         false,
         {"[Lumvo] Stopped: 7999 frames (0.5s)", "[Lumvo] Too short, discarding"}},
        {"8000 samples are returned",
         std::vector<float>(8000, 0.25f),
         true,
         {"[Lumvo] Stopped: 8000 frames (0.5s)"}},
        {"1.5 s of zeros are returned with a warning",
         std::vector<float>(24000, 0.0f),
         true,
         {"[Lumvo] Stopped: 24000 frames (1.5s)", "[Lumvo] WARNING: silent audio"}},
        {"a peak of exactly 0.001 is not silent",
         peakAtThreshold,
         true,
         {"[Lumvo] Stopped: 8000 frames (0.5s)"}},
        {"a peak just under 0.001 is silent",
         peakBelowThreshold,
         true,
         {"[Lumvo] Stopped: 8000 frames (0.5s)", "[Lumvo] WARNING: silent audio"}},
        {"nothing captured",
         {},
         false,
         {"[Lumvo] Stopped: 0 frames (0.0s)", "[Lumvo] Too short, discarding"}},
    };
    // The same recorder runs every case, so each case also relies on the previous stop having left
    // it idle.
    for (const Case& c : cases) {
        logs.clear();
        AudioFrames frames = record(c.samples);
        std::vector<std::string> expected = {"[Lumvo] Input format: 16000.0Hz, 1ch",
                                             "[Lumvo] Recording started"};
        expected.insert(expected.end(), c.stopLines.begin(), c.stopLines.end());
        EXPECT_EQ(logs, expected) << c.name;
        EXPECT_EQ(frames, c.returned ? c.samples : AudioFrames{}) << c.name;
        EXPECT_FALSE(recorder->isRecording()) << c.name;
    }
}

// `created` at 0 shows that stopping while idle never makes an input.
TEST_F(AudioRecorderTest, StopWhileIdleReturnsEmptyAndPrintsNothing) {
    EXPECT_EQ(recorder->stopRecording(), AudioFrames{});
    EXPECT_TRUE(logs.empty());
    EXPECT_EQ(script->created, 0);
}

// The second start must neither log nor create an input. The 10000 frames span both deliveries:
// 5000 at 0.5, then 5000 at 0.25.
TEST_F(AudioRecorderTest, SecondStartWhileRecordingChangesNothing) {
    recorder->startRecording();
    deliver(5000, 0.5f);
    logs.clear();
    recorder->startRecording();
    EXPECT_TRUE(logs.empty());
    EXPECT_EQ(script->created, 1);
    EXPECT_TRUE(recorder->isRecording());
    deliver(5000, 0.25f);
    AudioFrames frames = recorder->stopRecording();
    ASSERT_EQ(frames.size(), 10000u);
    EXPECT_EQ(frames.front(), 0.5f);
    EXPECT_EQ(frames.back(), 0.25f);
}

// The second recording holds only its own 8500 samples. Each recording both creates and stops one
// input, so both counters reach 2.
TEST_F(AudioRecorderTest, EachRecordingStartsEmptyWithAFreshInput) {
    AudioFrames first = record(std::vector<float>(9000, 0.5f));
    AudioFrames second = record(std::vector<float>(8500, 0.25f));
    EXPECT_EQ(first.size(), 9000u);
    EXPECT_EQ(second, AudioFrames(8500, 0.25f));
    EXPECT_EQ(script->created, 2);
    EXPECT_EQ(script->stopped, 2);
}

// The order in which start is refused. A zero or unusable rate is judged first: the Unavailable
// reason picks the error, and `unknown` maps to microphonePermissionDenied. Only then does an
// infinite rate or zero channels give audioConverterError. Last, the input's own start error is
// passed through. In every case only the format line is logged, and `started` stays 0, even in the
// case whose start throws.
TEST_F(AudioRecorderTest, StartFailuresInTheirOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    using U = AudioInput::Unavailable;
    struct Case {
        AudioFormat format;
        std::optional<std::string> startError;
        std::string formatLine;
        std::string expected;  // the textual form of the error
        // Left at `unknown` unless a case names why the input is unavailable.
        U unavailable = U::unknown;
    };
    const Case cases[] = {
        {{0.0, 0}, {}, "[Lumvo] Input format: 0.0Hz, 0ch", "microphonePermissionDenied"},
        // Named for what happened, not as a refused permission.
        {{0.0, 0}, {}, "[Lumvo] Input format: 0.0Hz, 0ch", "soundServerUnreachable", U::noServer},
        {{0.0, 0}, {}, "[Lumvo] Input format: 0.0Hz, 0ch", "noMicrophone", U::noDevice},
        {{0.0, 0},
         {},
         "[Lumvo] Input format: 0.0Hz, 0ch",
         "microphonePermissionDenied",
         U::accessDenied},
        {{0.0, 2}, "not reached", "[Lumvo] Input format: 0.0Hz, 2ch", "microphonePermissionDenied"},
        {{-44100.0, 2}, {}, "[Lumvo] Input format: -44100.0Hz, 2ch", "microphonePermissionDenied"},
        {{nan, 1}, {}, "[Lumvo] Input format: nanHz, 1ch", "microphonePermissionDenied"},
        {{inf, 2}, {}, "[Lumvo] Input format: infHz, 2ch", "audioConverterError"},
        {{48000.0, 0}, {}, "[Lumvo] Input format: 48000.0Hz, 0ch", "audioConverterError"},
        {{48000.0, 2},
         "Connection terminated",
         "[Lumvo] Input format: 48000.0Hz, 2ch",
         "Connection terminated"},
    };
    for (const Case& c : cases) {
        script->format = c.format;
        script->startError = c.startError;
        script->unavailable = c.unavailable;
        logs.clear();
        // Catching everything lets one comparison cover both DictationError and AudioInputError,
        // which textualForm renders alike.
        std::exception_ptr error;
        try {
            recorder->startRecording();
        } catch (...) {
            error = std::current_exception();
        }
        ASSERT_TRUE(error) << c.expected;
        EXPECT_EQ(textualForm(error), c.expected);
        // Comparing an optional with a string is true only when it holds that text, so only the
        // last case, "Connection terminated", checks the exception's type.
        if (c.startError == c.expected) {  // the server's own error, unchanged
            EXPECT_THROW(std::rethrow_exception(error), AudioInputError);
        }
        EXPECT_EQ(logs, std::vector<std::string>{c.formatLine}) << c.expected;
        EXPECT_FALSE(recorder->isRecording()) << c.expected;
        EXPECT_EQ(recorder->stopRecording(), AudioFrames{}) << c.expected;
    }
    EXPECT_EQ(script->started, 0);
}

// A failed start must also clear the previous recording's frames. The next successful record
// returns only its own 8000 samples.
TEST_F(AudioRecorderTest, FailedStartClearsTheLastRecordingAndTheNextPressWorks) {
    record(std::vector<float>(9000, 0.5f));
    script->startError = "Connection refused";
    EXPECT_THROW(recorder->startRecording(), AudioInputError);
    // The failed start's tap is installed but capture never began; a late call is dropped
    // because the next start replaces everything.
    script->startError.reset();
    logs.clear();
    AudioFrames frames = record(std::vector<float>(8000, 0.125f));
    EXPECT_EQ(frames, AudioFrames(8000, 0.125f));
    EXPECT_EQ(logs.front(), "[Lumvo] Input format: 16000.0Hz, 1ch");
}

// A recording had no upper length: it stops itself at the longest length, keeps exactly that
// much, and asks the controller once, on the main thread, to end it.
TEST_F(AudioRecorderTest, RecordingStopsItselfAtTheLongestLength) {
    // The limit is 600 s at 16 kHz, 9,600,000 samples. The end notice is posted, and it is checked
    // on the main thread only after spinEvents.
    std::vector<RecordingEnd> ends;
    bool onMain = true;
    recorder->onRecordingEnded = [&](RecordingEnd why) {
        onMain &= QThread::currentThread() == QCoreApplication::instance()->thread();
        ends.push_back(why);
    };
    recorder->startRecording();
    // This leaves room for exactly 100 more samples, so no notice may arrive yet.
    deliver(AudioRecorder::longestRecording - 100, 0.25f);
    spinEvents();
    EXPECT_TRUE(ends.empty());
    // Of these 12288 samples only the first 100 are kept, which is why the last frame is 0.5.
    deliver(4096 * 3, 0.5f);  // crosses the limit; the rest is dropped
    spinEvents();
    EXPECT_EQ(ends, std::vector<RecordingEnd>{RecordingEnd::lengthLimit});
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(recorder->isRecording());  // the controller ends it
    AudioFrames frames = recorder->stopRecording();
    ASSERT_EQ(frames.size(), AudioRecorder::longestRecording);
    EXPECT_EQ(AudioRecorder::longestRecording, 600u * 16000u);
    EXPECT_EQ(frames.back(), 0.5f);
    EXPECT_EQ(logs.back(), "[Lumvo] Stopped: 9600000 frames (600.0s)");
}

// The sound server went away mid-recording: the controller hears of it at once, and the
// recording yields nothing (what it had was transcribed and "[BLANK_AUDIO]" pasted).
TEST_F(AudioRecorderTest, CaptureFailureEndsTheRecordingWithAnError) {
    // After a failure, stopping throws instead of returning the frames captured so far.
    std::vector<RecordingEnd> ends;
    recorder->onRecordingEnded = [&](RecordingEnd why) { ends.push_back(why); };
    recorder->startRecording();
    deliver(12000, 0.25f);
    // Frames captured before the failure are still counted in the stop line: 12000 samples are
    // 0.75 s, printed as 0.8s.
    ASSERT_TRUE(script->fail("Connection terminated"));
    script->deliver(std::vector<float>(4096, 0.1f));  // late: not part of the recording
    spinEvents();
    EXPECT_EQ(ends, std::vector<RecordingEnd>{RecordingEnd::captureFailed});
    logs.clear();
    try {
        recorder->stopRecording();
        ADD_FAILURE() << "expected recordingInterrupted";
    } catch (const DictationError& e) {
        EXPECT_EQ(e, DictationError::recordingInterrupted);
    }
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(logs,
              (std::vector<std::string>{"[Lumvo] Stopped: 12000 frames (0.8s)",
                                        "[Lumvo] Recording interrupted: Connection terminated"}));

    // A notice still queued when its recording was stopped, and the next one began, is
    // dropped; the next recording is whole.
    recorder->startRecording();
    ends.clear();
    ASSERT_TRUE(script->fail("Connection terminated"));
    EXPECT_THROW(recorder->stopRecording(), DictationError);
    recorder->startRecording();
    spinEvents();
    EXPECT_TRUE(ends.empty());
    deliver(9000, 0.5f);
    EXPECT_EQ(recorder->stopRecording().size(), 9000u);
}

// 8192 samples are two 4096-frame buffers, hence two band calls before stopping.
TEST_F(AudioRecorderTest, CaptureAfterStopChangesNothing) {
    int bandCalls = 0;
    recorder->onFrequencyBands = [&](const BandMagnitudes&) { ++bandCalls; };
    recorder->startRecording();
    deliver(8192, 0.5f);
    AudioFrames frames = recorder->stopRecording();
    spinEvents();
    const int callsAtStop = bandCalls;
    EXPECT_EQ(callsAtStop, 2);

    std::vector<float> late(4096, 0.9f);
    // A tap call from an input that was already stopped: it must add neither bands nor frames.
    script->staleTap(PcmBuffer{late.data(), 4096, 1});
    spinEvents();
    EXPECT_EQ(bandCalls, callsAtStop);
    EXPECT_EQ(frames.size(), 8192u);
    EXPECT_EQ(recorder->stopRecording(), AudioFrames{});
}

// Delivery comes from a separate thread as real capture would, with 12 stereo 48 kHz buffers. Band
// 9 is the 1 kHz band. Buffers 3 to 5, around the onset, are left unchecked.
TEST_F(AudioRecorderTest, BandsArePostedToTheMainThreadInCaptureOrder) {
    std::vector<BandMagnitudes> received;
    bool allOnMain = true;
    recorder->onFrequencyBands = [&](const BandMagnitudes& bands) {
        allOnMain &= QThread::currentThread() == QCoreApplication::instance()->thread();
        received.push_back(bands);
    };
    script->format = {48000.0, 2};
    recorder->startRecording();

    // A capture thread of its own, as the sound server's would be: silence, then a 1 kHz
    // tone, in 4096-frame stereo buffers.
    std::vector<size_t> chunkSizes;
    std::thread capture([&] {
        for (int b = 0; b < 12; ++b) {
            std::vector<float> buffer(4096 * 2, 0.0f);
            // The phase uses b * 4096 + f, so the sine runs on without a jump from one buffer to
            // the next.
            if (b >= 4)
                for (size_t f = 0; f < 4096; ++f)
                    buffer[2 * f] = buffer[2 * f + 1] = static_cast<float>(
                        0.5 * std::sin(2 * M_PI * 1000.0 * (b * 4096 + f) / 48000.0));
            script->deliver(buffer);
        }
    });
    capture.join();
    EXPECT_TRUE(received.empty());  // nothing runs until the main thread's loop does
    spinEvents(50);

    ASSERT_EQ(received.size(), 12u);
    EXPECT_TRUE(allOnMain);
    for (int b = 0; b < 3; ++b) EXPECT_EQ(received[b], BandMagnitudes{}) << b;
    for (int b = 6; b < 12; ++b) EXPECT_EQ(received[b][9], 1.0f) << b;

    // Each 4096-frame buffer at 48 kHz gives 4096 / 3 ≈ 1365.3 samples at 16 kHz. Twelve buffers
    // allow at most 16380 samples and must give more than 15015.
    AudioFrames frames = recorder->stopRecording();
    // Every chunk holds at most 1365 samples; the resampler's delay keeps the total a little
    // under 12 * 1365.
    EXPECT_LE(frames.size(), 12u * 1365u);
    EXPECT_GT(frames.size(), 12u * 1365u - 1365u);
}

// The callback is read when the posted call runs, not when it is posted. The first buffer's bands
// reach the replacement, hence `second` is 1. The second buffer's bands find no callback and are
// dropped.
TEST_F(AudioRecorderTest, CallbackReplacedOrClearedBeforeDeliveryIsHonoured) {
    int first = 0, second = 0;
    recorder->onFrequencyBands = [&](const BandMagnitudes&) { ++first; };
    recorder->startRecording();
    deliver(4096, 0.5f);
    recorder->onFrequencyBands = [&](const BandMagnitudes&) { ++second; };
    spinEvents();
    deliver(4096, 0.5f);
    recorder->onFrequencyBands = nullptr;
    spinEvents();
    recorder->stopRecording();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

// Without an FFT setup, each buffer still yields one all-zero band array. 4096 samples fall under
// the 8000-sample minimum, so stop returns nothing.
TEST_F(AudioRecorderTest, WithoutFftSetupBandsAreZeros) {
    recorder = makeRecorder(nullptr);
    std::vector<BandMagnitudes> received;
    recorder->onFrequencyBands = [&](const BandMagnitudes& b) { received.push_back(b); };
    recorder->startRecording();
    std::vector<float> tone(4096);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * std::sin(2 * M_PI * 1000 * i / 16000.0);
    script->deliver(tone);
    spinEvents();
    EXPECT_EQ(recorder->stopRecording().size(), 0u);  // too short, but it was captured
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], BandMagnitudes{});
}

// Destroying the recorder before the event loop runs must discard bands already posted; otherwise
// the callback would run against a destroyed recorder.
TEST_F(AudioRecorderTest, PendingBandsDieWithTheRecorder) {
    int calls = 0;
    recorder->onFrequencyBands = [&](const BandMagnitudes&) { ++calls; };
    recorder->startRecording();
    deliver(4096, 0.5f);
    recorder.reset();
    spinEvents();
    EXPECT_EQ(calls, 0);
}

// An empty chosenSource means no microphone was named. `missingSource` makes the fake fall back to
// the default input. The recorder logs this during start but posts the callback, so it runs only
// at the next event processing.
TEST_F(AudioRecorderTest, ChosenMicrophoneIsAskedForAndItsAbsenceReported) {
    std::vector<std::string> missing;
    recorder->onMicrophoneMissing = [&](const std::string& name) { missing.push_back(name); };

    recorder->startRecording();
    EXPECT_EQ(script->chosenSource, "");
    recorder->stopRecording();

    recorder->setMicrophone("usb-mic");
    recorder->startRecording();
    EXPECT_EQ(script->chosenSource, "usb-mic");
    EXPECT_NE(std::find(logs.begin(), logs.end(), "[Lumvo] Microphone: usb-mic"), logs.end());
    recorder->stopRecording();
    spinEvents();
    EXPECT_TRUE(missing.empty());

    // Gone: the input fell back to the default; reported on the main thread, after the start.
    script->missingSource = "usb-mic";
    logs.clear();
    recorder->startRecording();
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_TRUE(missing.empty()) << "reported after startRecording returned";
    // A posted call runs at the next event processing.
    QCoreApplication::processEvents();
    ASSERT_FALSE(missing.empty());
    EXPECT_EQ(missing, std::vector<std::string>{"usb-mic"});
    EXPECT_EQ(logs.front(),
              "[Lumvo] Microphone \"usb-mic\" is not connected; recording from the default input");
    recorder->stopRecording();
}

// Whole rates keep a ".0". Fractional rates print as many digits as they need: 1/3 gives sixteen
// 3s.
TEST(AudioRecorderFormat, SampleRateText) {
    struct Case {
        double rate;
        const char* text;
    };
    const Case cases[] = {{48000.0, "48000.0"},
                          {44100.0, "44100.0"},
                          {16000.0, "16000.0"},
                          {0.0, "0.0"},
                          {22050.5, "22050.5"},
                          {8000.125, "8000.125"},
                          {1.0 / 3.0, "0.3333333333333333"}};
    for (Case c : cases) EXPECT_EQ(AudioRecorder::formatSampleRate(c.rate), c.text);
}

}  // namespace

// The recorder posts work to the QCoreApplication's thread, and the tests compare against it, so
// the application must exist before any test runs.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
