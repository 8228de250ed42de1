// The real capture path: signals played into the sound server's virtual microphone come back
// from the recorder as 16 kHz mono samples; a missing microphone and a dying server are
// handled. Runs inside the headless desktop (scripts/desktop-session).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <set>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "AudioDesktopSupport.h"
#include "AudioRecorder.h"
#include "DictationError.h"
#include "FftSetup.h"
#include "Log.h"
#include "PrivatePulseServer.h"
#include "PulseAudioInput.h"
#include "ToneWav.h"

namespace {

constexpr size_t kOneBuffer = 1365;  // a 4096-frame buffer at 48 kHz, in 16 kHz samples

void spin(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Mono 16-bit PCM WAV samples as floats (the header is the plain 44-byte one sox writes).
std::vector<float> readMonoWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    // Find the "data" chunk.
    for (size_t i = 12; i + 8 <= bytes.size();) {
        uint32_t size;
        std::memcpy(&size, &bytes[i + 4], 4);
        if (std::string(&bytes[i], 4) == "data") {
            std::vector<float> samples(std::min<size_t>(size, bytes.size() - i - 8) / 2);
            for (size_t s = 0; s < samples.size(); ++s) {
                int16_t v;
                std::memcpy(&v, &bytes[i + 8 + 2 * s], 2);
                samples[s] = v / 32768.0f;
            }
            return samples;
        }
        i += 8 + size + (size & 1);
    }
    return {};
}

// First and last index whose magnitude exceeds `threshold`; {0, 0} when none does.
std::pair<size_t, size_t> activeSpan(const std::vector<float>& x, float threshold) {
    size_t first = 0, last = 0;
    bool any = false;
    for (size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > threshold) {
            if (!any) first = i;
            last = i;
            any = true;
        }
    }
    return {first, last};
}

double rms(const float* x, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += double(x[i]) * x[i];
    return std::sqrt(sum / n);
}

// The server's input, with every tap call's thread and the first call's time noted.
class ObservedInput : public AudioInput {
public:
    struct Notes {
        std::mutex mutex;
        std::set<std::thread::id> tapThreads;
        int buffers = 0;
    };
    explicit ObservedInput(std::shared_ptr<Notes> notes) : notes(std::move(notes)) {}
    AudioFormat inputFormat() override { return real.inputFormat(); }
    Unavailable whyUnavailable() const override { return real.whyUnavailable(); }
    void setFailureBlock(FailureBlock block) override { real.setFailureBlock(std::move(block)); }
    void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) override {
        real.installTap(bufferSize, format, [n = notes, block](const PcmBuffer& buffer) {
            {
                std::lock_guard lock(n->mutex);
                n->tapThreads.insert(std::this_thread::get_id());
                ++n->buffers;
            }
            block(buffer);
        });
    }
    void start() override { real.start(); }
    void removeTap() override { real.removeTap(); }
    void stop() override { real.stop(); }

private:
    PulseAudioInput real;
    std::shared_ptr<Notes> notes;
};

class AudioCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        setLogObserver([this](const std::string& line) {
            std::lock_guard lock(logMutex);
            logs.push_back(line);
        });
        recorder = std::make_unique<AudioRecorder>(
            [n = notes] { return std::make_unique<ObservedInput>(n); });
        recorder->onFrequencyBands = [this](const BandMagnitudes& b) {
            bandsOnMain &= QThread::currentThread() == QCoreApplication::instance()->thread();
            bands.push_back(b);
        };
    }
    void TearDown() override { setLogObserver({}); }

    std::string file(const char* name) const { return (dir.path() + "/" + name).toStdString(); }

    QTemporaryDir dir;
    std::shared_ptr<ObservedInput::Notes> notes = std::make_shared<ObservedInput::Notes>();
    std::unique_ptr<AudioRecorder> recorder;
    std::vector<BandMagnitudes> bands;
    bool bandsOnMain = true;
    std::mutex logMutex;
    std::vector<std::string> logs;
};

TEST_F(AudioCaptureTest, ToneComesBackAtItsFrequencyLevelAndLength) {
    const double amplitude = 0.5, seconds = 1.5;
    writeToneWav(file("tone.wav"), 48000, 2, 1000.0, amplitude, seconds);

    // Around the recording (start called to stop returned) and within it (start returned to
    // stop called).
    QElapsedTimer around, within;
    around.start();
    recorder->startRecording();
    within.start();
    ASSERT_TRUE(recorder->isRecording());
    spin(300);
    ASSERT_EQ(run("paplay", {QString::fromStdString(file("tone.wav"))}), 0);
    spin(300);
    const double inner = within.nsecsElapsed() / 1e9;
    AudioFrames frames = recorder->stopRecording();
    const double outer = around.nsecsElapsed() / 1e9;
    spin(50);

    // Its length follows the wall clock, short only by the resampler's delay (36 ms) and the
    // server's latency; a server kept waiting by a busy machine may be behind by a moment.
    EXPECT_LE(frames.size(), outer * 16000);
    EXPECT_GE(frames.size(), inner * 16000 - 0.2 * 16000);
    EXPECT_EQ(logs.front(), "[Lumvo] Input format: 48000.0Hz, 2ch");

    // The tone's span has its played length within one buffer.
    auto [first, last] = activeSpan(frames, amplitude / 2);
    ASSERT_GT(last, first);
    EXPECT_NEAR(double(last - first + 1), seconds * 16000, kOneBuffer);

    // Level within 1 dB, over the steady middle.
    const size_t begin = first + 2000, length = 16384;
    ASSERT_LE(begin + length, last);
    const double level = 20 * std::log10(rms(&frames[begin], length) / (amplitude / std::sqrt(2)));
    EXPECT_LT(std::fabs(level), 1.0) << level << " dB";

    // Peak frequency of the steady part: bins of 16000/16384 Hz.
    auto fft = FftSetup::create(14);
    for (size_t i = 0; i < length; ++i)
        fft->input()[i] =
            frames[begin + i] *
            static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / length));
    fft->execute();
    size_t peak = 1;
    for (size_t k = 1; k <= length / 2; ++k)
        if (std::abs(fft->output()[k]) > std::abs(fft->output()[peak])) peak = k;
    EXPECT_NEAR(peak * 16000.0 / length, 1000.0, 1.0);

    // Bands: one array per captured buffer, on the main thread; while the tone sounds the
    // 1 kHz band is the loudest at exactly 1, and the silence around it gives zeros.
    EXPECT_TRUE(bandsOnMain);
    EXPECT_EQ(static_cast<int>(bands.size()), notes->buffers);
    int toneBands = 0, silentBands = 0;
    for (const BandMagnitudes& b : bands) {
        const float loudest = *std::max_element(b.begin(), b.end());
        if (loudest == 1.0f) {
            EXPECT_EQ(b[9], 1.0f);
            ++toneBands;
        }
        if (b == BandMagnitudes{}) ++silentBands;
    }
    EXPECT_GE(toneBands, 14);  // 1.5 s is 17.6 buffers of 4096 frames
    EXPECT_GE(silentBands, 2);

    // Captured on a thread of the sound server's client, not the main thread.
    ASSERT_FALSE(notes->tapThreads.empty());
    EXPECT_EQ(notes->tapThreads.count(std::this_thread::get_id()), 0u);
}

// The key goes up the moment the sound ends: what the server had recorded by then is in the
// recording, however far behind a busy machine has left the capture thread.
TEST_F(AudioCaptureTest, ReleaseRightAfterTheSoundKeepsItsEnd) {
    writeToneWav(file("tone.wav"), 48000, 2, 1000.0, 0.5, 1.0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        recorder->startRecording();
        ASSERT_EQ(run("paplay", {QString::fromStdString(file("tone.wav"))}), 0);
        AudioFrames frames = recorder->stopRecording();
        auto [first, last] = activeSpan(frames, 0.25f);
        ASSERT_GT(last, first);
        // Short only by what the resampler holds back: about 36 ms (570 samples).
        EXPECT_GE(double(last - first + 1), 16000.0 - 640) << "the end of the sound was lost";
    }
}

TEST_F(AudioCaptureTest, SpokenWordsComeBackInShapeAndLength) {
    ASSERT_EQ(run("espeak-ng", {"-w", QString::fromStdString(file("speech.wav")),
                                "Hold the keys, speak, and let go."}),
              0);
    ASSERT_EQ(run("sox", {QString::fromStdString(file("speech.wav")), "-r", "16000", "-c", "1",
                          "-b", "16", QString::fromStdString(file("speech16k.wav"))}),
              0);
    const std::vector<float> reference = readMonoWav(file("speech16k.wav"));
    ASSERT_GT(reference.size(), 16000u);

    recorder->startRecording();
    spin(200);
    ASSERT_EQ(run("paplay", {QString::fromStdString(file("speech.wav"))}), 0);
    spin(300);
    AudioFrames frames = recorder->stopRecording();
    ASSERT_GT(frames.size(), reference.size());

    // The speech's span has the clip's length within one buffer.
    const float threshold = 0.02f;
    auto [refFirst, refLast] = activeSpan(reference, threshold);
    auto [first, last] = activeSpan(frames, threshold);
    EXPECT_NEAR(double(last - first), double(refLast - refFirst), kOneBuffer);

    // Aligned on the best lag near the onsets, the waveforms match.
    double best = 0;
    const long base = long(first) - long(refFirst);
    for (long lag = base - 400; lag <= base + 400; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = refFirst; i <= refLast; ++i) {
            long j = long(i) + lag;
            if (j < 0 || j >= long(frames.size())) continue;
            xy += double(reference[i]) * frames[j];
            xx += double(reference[i]) * reference[i];
            yy += double(frames[j]) * frames[j];
        }
        if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
    }
    std::printf("speech correlation %.4f\n", best);
    EXPECT_GT(best, 0.9);
}

class PrivateServerTest : public AudioCaptureTest {
protected:
    void useServer(const PrivatePulseServer& server) {
        qputenv("PULSE_SERVER", server.address().toUtf8());
    }
    void TearDown() override {
        qunsetenv("PULSE_SERVER");
        AudioCaptureTest::TearDown();
    }
};

TEST_F(PrivateServerTest, NoInputDeviceIsNoMicrophone) {
    PrivatePulseServer server(false);
    ASSERT_TRUE(server.start()) << server.error.toStdString();
    useServer(server);
    for (int attempt = 0; attempt < 2; ++attempt) {
        logs.clear();
        try {
            recorder->startRecording();
            FAIL() << "recording started without an input device";
        } catch (const DictationError& e) {
            EXPECT_EQ(e.which(), DictationError::noMicrophone);
        }
        EXPECT_FALSE(recorder->isRecording());
        EXPECT_EQ(logs, std::vector<std::string>{"[Lumvo] Input format: 0.0Hz, 0ch"});
        EXPECT_EQ(recorder->stopRecording(), AudioFrames{});
    }
    EXPECT_EQ(notes->buffers, 0);
}

TEST_F(PrivateServerTest, StreamTheServerRefusesCarriesTheServersMessage) {
    // Asked for a stream although there is no source, the server refuses it.
    PrivatePulseServer server(false);
    ASSERT_TRUE(server.start()) << server.error.toStdString();
    useServer(server);
    PulseAudioInput input;
    EXPECT_EQ(input.inputFormat().sampleRate, 0.0);
    int calls = 0;
    input.installTap(4096, {48000.0, 2}, [&calls](const PcmBuffer&) { ++calls; });
    try {
        input.start();
        FAIL() << "a stream started without a source";
    } catch (const AudioInputError& e) {
        EXPECT_STREQ(e.what(), "No such entity");
    }
    spin(100);
    input.removeTap();
    input.stop();
    EXPECT_EQ(calls, 0);
}

TEST_F(PrivateServerTest, NoServerAtAllIsAnUnreachableSoundServer) {
    qputenv("PULSE_SERVER", (dir.path() + "/no-such-socket").toUtf8());
    try {
        recorder->startRecording();
        FAIL() << "recording started without a sound server";
    } catch (const DictationError& e) {
        EXPECT_EQ(e.which(), DictationError::soundServerUnreachable);
    }
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(recorder->stopRecording(), AudioFrames{});
}

TEST_F(PrivateServerTest, ServerThatNeverAnswersIsUnreachableAfterTheTimeout) {
    // A socket that accepts connections and then says nothing.
    const std::string path = (dir.path() + "/silent-socket").toStdString();
    const int silent = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    qputenv("PULSE_SERVER", ("unix:" + dir.path() + "/silent-socket").toUtf8());
    QElapsedTimer timer;
    timer.start();
    try {
        recorder->startRecording();
        FAIL() << "recording started on a server that never answered";
    } catch (const DictationError& e) {
        EXPECT_EQ(e.which(), DictationError::soundServerUnreachable);
    }
    EXPECT_LT(timer.elapsed(), 2 * PulseAudioInput::serverTimeoutMs);
    EXPECT_FALSE(recorder->isRecording());
    close(silent);
}

// A server killed mid-recording once had its silence transcribed and "[BLANK_AUDIO]" pasted:
// the recording ends at once, says why, and yields nothing.
TEST_F(PrivateServerTest, ServerDyingMidRecordingEndsItWithAnError) {
    PrivatePulseServer server(true);
    ASSERT_TRUE(server.start()) << server.error.toStdString();
    useServer(server);
    writeToneWav(file("tone.wav"), 48000, 2, 1000.0, 0.5, 1.0);
    std::vector<RecordingEnd> ends;
    recorder->onRecordingEnded = [&ends](RecordingEnd why) { ends.push_back(why); };

    recorder->startRecording();
    ASSERT_TRUE(recorder->isRecording());
    ASSERT_EQ(run("paplay", {QString::fromStdString(file("tone.wav"))}, server.clientEnvironment()),
              0);
    server.kill();
    ASSERT_TRUE(waitUntil([&] { return !ends.empty(); }, 10000)) << "the failure was not reported";
    EXPECT_EQ(ends, std::vector<RecordingEnd>{RecordingEnd::captureFailed});
    logs.clear();
    try {
        recorder->stopRecording();
        FAIL() << "a recording cut off by the server returned frames";
    } catch (const DictationError& e) {
        EXPECT_EQ(e.which(), DictationError::recordingInterrupted);
    }
    EXPECT_FALSE(recorder->isRecording());
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1], "[Lumvo] Recording interrupted: Connection terminated");

    // The next press finds no server, and says so; the one after can retry.
    try {
        recorder->startRecording();
        FAIL() << "recording started without a sound server";
    } catch (const DictationError& e) {
        EXPECT_EQ(e.which(), DictationError::soundServerUnreachable);
    }
    EXPECT_FALSE(recorder->isRecording());
}

TEST_F(PrivateServerTest, RecordingFollowsTheDefaultSourceWhenTheUserChangesIt) {
    // A second microphone with another format: 44.1 kHz mono.
    PrivatePulseServer server(
        true,
        "load-module module-null-sink sink_name=vsink2 rate=44100 channels=1\n"
        "load-module module-remap-source source_name=vmic2 master=vsink2.monitor\n");
    ASSERT_TRUE(server.start()) << server.error.toStdString();
    useServer(server);
    writeToneWav(file("tone.wav"), 44100, 1, 1000.0, 0.5, 1.0);

    recorder->startRecording();
    ASSERT_EQ(logs.front(), "[Lumvo] Input format: 48000.0Hz, 2ch");
    spin(200);
    ASSERT_TRUE(server.pactl({"set-default-source", "vmic2"}));
    spin(200);
    ASSERT_EQ(run("paplay", {"-d", "vsink2", QString::fromStdString(file("tone.wav"))},
                  server.clientEnvironment()),
              0);
    spin(200);
    AudioFrames frames = recorder->stopRecording();

    auto [first, last] = activeSpan(frames, 0.25f);
    EXPECT_NEAR(double(last - first + 1), 16000.0, kOneBuffer);
    ASSERT_GT(last, first + 9000);
    const double level = 20 * std::log10(rms(&frames[first + 1000], 8000) / (0.5 / std::sqrt(2)));
    EXPECT_LT(std::fabs(level), 1.0) << level << " dB";
}

TEST_F(PrivateServerTest, SuspendedSourceResumesWithinTheRecording) {
    PrivatePulseServer server(true);
    ASSERT_TRUE(server.start()) << server.error.toStdString();
    useServer(server);
    writeToneWav(file("tone.wav"), 48000, 2, 1000.0, 0.5, 1.0);

    recorder->startRecording();
    spin(200);
    ASSERT_TRUE(server.pactl({"suspend-source", "vmic", "1"}));
    spin(300);
    ASSERT_TRUE(server.pactl({"suspend-source", "vmic", "0"}));
    ASSERT_EQ(run("paplay", {QString::fromStdString(file("tone.wav"))}, server.clientEnvironment()),
              0);
    spin(200);
    ASSERT_TRUE(recorder->isRecording());
    AudioFrames frames = recorder->stopRecording();

    auto [first, last] = activeSpan(frames, 0.25f);
    EXPECT_NEAR(double(last - first + 1), 16000.0, kOneBuffer);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr,
                     "audio_desktop_tests needs the headless desktop (its sound server and "
                     "virtual microphone): run it under scripts/desktop-session\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    if (!waitForLowLatencySink(QProcessEnvironment::systemEnvironment(), 15000)) {
        std::fprintf(stderr, "the desktop session's sound server did not reach low latency\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
