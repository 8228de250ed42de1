// The sound server's inputs: listed with their descriptions (monitors left out), recorded
// from by name, a missing one giving way to the default input, and the cue sounds played
// through the server. Runs inside the headless desktop (scripts/desktop-session).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>

#include "AudioDesktopSupport.h"
#include "AudioRecorder.h"
#include "AudioSourceList.h"
#include "CuePlayer.h"
#include "Log.h"
#include "PrivatePulseServer.h"
#include "ToneWav.h"

namespace {

QString pactlOutput(const QStringList& args) {
    QProcess pactl;
    pactl.start("pactl", args);
    pactl.waitForFinished(5000);
    return QString::fromUtf8(pactl.readAllStandardOutput()).trimmed();
}

float peakOf(const AudioFrames& frames) {
    float peak = 0;
    for (float v : frames) peak = std::max(peak, std::fabs(v));
    return peak;
}

const AudioSource* findSource(const AudioSourceList& list, const std::string& name) {
    for (const AudioSource& source : list.sources)
        if (source.name == name) return &source;
    return nullptr;
}

class LogLines {
public:
    LogLines() {
        setLogObserver([this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        });
    }
    ~LogLines() { setLogObserver({}); }
    int count(const std::string& prefix) {
        std::lock_guard lock(mutex);
        return int(std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

// A second null sink and microphone beside the desktop's, loaded for the test's lifetime.
class SecondMicrophone {
public:
    SecondMicrophone() {
        sink = pactlOutput({"load-module", "module-null-sink", "sink_name=lumvo_test_sink2",
                            "sink_properties=device.description=Second_output"});
        source = pactlOutput({"load-module", "module-remap-source", "source_name=lumvo_test_mic2",
                              "master=lumvo_test_sink2.monitor",
                              "source_properties=device.description=Second_microphone"});
    }
    ~SecondMicrophone() { unload(); }
    bool loaded() const { return !sink.isEmpty() && !source.isEmpty(); }
    void unload() {
        for (QString* module : {&source, &sink}) {
            if (!module->isEmpty()) pactlOutput({"unload-module", *module});
            module->clear();
        }
    }

private:
    QString sink, source;
};

// Two microphones on a server of the test's own: "vmic" (default, records "vsink") and
// "vmic2" (records "vsink2").
const QByteArray kSecondPair =
    "load-module module-null-sink sink_name=vsink2 rate=48000 channels=2\n"
    "load-module module-remap-source source_name=vmic2 master=vsink2.monitor\n";

class PrivateServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start()) << server.error.toStdString();
        // A permanent silent stream keeps the second sink at low latency too.
        QProcessEnvironment env = server.clientEnvironment();
        silence2.setProcessEnvironment(env);
        silence2.start("pacat",
                       {"--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                        "--latency-msec=10", "--device=vsink2", "/dev/zero"});
        ASSERT_TRUE(silence2.waitForStarted(5000));
        ASSERT_TRUE(waitForLowLatencySink(env, 15000));
        qputenv("PULSE_SERVER", server.address().toUtf8());
        writeToneWav(file("tone.wav").toStdString(), 48000, 2, 1000.0, 0.5, 1.0);
    }
    void TearDown() override {
        qunsetenv("PULSE_SERVER");
        silence2.kill();
        silence2.waitForFinished(2000);
    }

    QString file(const char* name) const { return dir.filePath(name); }

    // Records while the tone plays into `sink`.
    AudioFrames recordWhilePlaying(AudioRecorder& recorder, const QString& sink) {
        recorder.startRecording();
        const int played =
            run("paplay", {"--device=" + sink, file("tone.wav")}, server.clientEnvironment());
        EXPECT_EQ(played, 0);
        return recorder.stopRecording();
    }

    QTemporaryDir dir;
    PrivatePulseServer server{true, kSecondPair};
    QProcess silence2;
};

}  // namespace

TEST(AudioSourceList, ListsEveryMicrophoneWithItsDescriptionAndNoMonitor) {
    SecondMicrophone second;
    ASSERT_TRUE(second.loaded());
    const AudioSourceList list = listAudioSources();
    ASSERT_TRUE(list.error.empty()) << list.error;
    EXPECT_EQ(list.defaultSource, "vmic");
    ASSERT_TRUE(findSource(list, "vmic"));
    const AudioSource* mic2 = findSource(list, "lumvo_test_mic2");
    ASSERT_TRUE(mic2);
    EXPECT_EQ(mic2->description, "Second_microphone");
    for (const AudioSource& source : list.sources)
        EXPECT_EQ(source.name.find(".monitor"), std::string::npos) << source.name;

    second.unload();
    const AudioSourceList after = listAudioSources();
    EXPECT_TRUE(findSource(after, "vmic"));
    EXPECT_FALSE(findSource(after, "lumvo_test_mic2"));
}

TEST(AudioSourceList, NoServerIsAnErrorNotAHang) {
    QTemporaryDir dir;
    qputenv("PULSE_SERVER", ("unix:" + dir.path() + "/no-such-socket").toUtf8());
    const AudioSourceList list = listAudioSources();
    qunsetenv("PULSE_SERVER");
    EXPECT_TRUE(list.sources.empty());
    EXPECT_FALSE(list.error.empty());
}

TEST_F(PrivateServerTest, RecordsFromTheChosenMicrophoneOnly) {
    AudioRecorder recorder;
    // The default input does not hear what plays into the second sink...
    EXPECT_LT(peakOf(recordWhilePlaying(recorder, "vsink2")), 0.01f);
    // ...the chosen second microphone does, and not what plays into the default sink.
    recorder.setMicrophone("vmic2");
    EXPECT_GT(peakOf(recordWhilePlaying(recorder, "vsink2")), 0.3f);
    EXPECT_LT(peakOf(recordWhilePlaying(recorder, "vsink")), 0.01f);
}

TEST_F(PrivateServerTest, MissingMicrophoneGivesWayToTheDefault) {
    LogLines log;
    AudioRecorder recorder;
    std::vector<std::string> missing;
    recorder.onMicrophoneMissing = [&](const std::string& name) { missing.push_back(name); };

    // Chosen, then unplugged: the second microphone's module goes away.
    recorder.setMicrophone("vmic2");
    ASSERT_TRUE(server.pactl({"unload-module", "module-remap-source"}));
    // (Both remap sources go; the default is brought back as a fresh one.)
    ASSERT_TRUE(server.pactl(
        {"load-module", "module-remap-source", "source_name=vmic", "master=vsink.monitor"}));
    ASSERT_TRUE(server.pactl({"set-default-source", "vmic"}));

    EXPECT_GT(peakOf(recordWhilePlaying(recorder, "vsink")), 0.3f);
    ASSERT_TRUE(waitUntil([&] { return !missing.empty(); }));
    EXPECT_EQ(missing, std::vector<std::string>{"vmic2"});
    EXPECT_EQ(log.count("[Lumvo] Microphone \"vmic2\" is not connected"), 1);
}

TEST_F(PrivateServerTest, CuesAreHeardOnTheDefaultOutput) {
    AudioRecorder recorder;
    CuePlayer cues;
    // The cue is asked for first, as the controller does; the recording starts at once and
    // records the default sink's monitor, where the cue plays.
    cues.play(Cue::start);
    recorder.startRecording();
    ASSERT_TRUE(waitUntil([&] { return cues.finishedCount() == 1; }));
    cues.play(Cue::stop);
    ASSERT_TRUE(waitUntil([&] { return cues.finishedCount() == 2; }));
    // Silence played after the cues makes the recording long enough to keep, and lets the
    // stop cue's last samples through the monitor.
    writeToneWav(file("silence.wav").toStdString(), 48000, 2, 1000.0, 0.0, 0.6);
    EXPECT_EQ(run("paplay", {file("silence.wav")}, server.clientEnvironment()), 0);
    const AudioFrames frames = recorder.stopRecording();
    const float peak = peakOf(frames);
    EXPECT_GT(peak, 0.5f * CueToneShape::peak);
    EXPECT_LT(peak, 1.5f * CueToneShape::peak);
}

TEST(CuePlayer, NoServerSaysSoOnceAndPlaysNothing) {
    LogLines log;
    QTemporaryDir dir;
    qputenv("PULSE_SERVER", ("unix:" + dir.path() + "/no-such-socket").toUtf8());
    {
        CuePlayer cues;
        cues.play(Cue::start);
        ASSERT_TRUE(waitUntil([&] { return log.count("[Lumvo] Cue sounds: ") == 1; }));
        cues.play(Cue::stop);  // tries again; destroyed while it may still be connecting
        EXPECT_EQ(cues.finishedCount(), 0);
    }
    qunsetenv("PULSE_SERVER");
    EXPECT_EQ(log.count("[Lumvo] Cue sounds: "), 1);
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr,
                     "audio_source_desktop_tests needs the headless desktop (its sound server): "
                     "run it under scripts/desktop-session\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
