// Mel filter bank and log-mel features against the reference implementation.
#include <filesystem>

#include "TestSupport.h"
#include "engine/features/LogMel.h"
#include "engine/io/SafetensorsFile.h"
#include "engine/io/WavReader.h"

using namespace engine;
using namespace enginetest;

namespace {

TEST(MelFilterBank, EqualsTheReferenceBanks) {
    const auto golden = SafetensorsFile::open(goldenDir() + "/mel_filters.safetensors");
    for (int nMels : {80, 128}) {
        const auto expected = golden.floats("mel_" + std::to_string(nMels));
        const auto bank = melFilterBank(nMels);
        ASSERT_EQ(bank.size(), expected.size());
        const Diff d = maxAbsDiff(bank.data(), expected.data(), bank.size());
        std::printf("mel_%d worst |diff| %.3g\n", nMels, d.maxAbs);
        EXPECT_LE(d.maxAbs, 1e-7) << nMels << " mels, at index " << d.at;
    }
}

TEST(LogMel, SineWavePeaksInTheBandOfItsFrequency) {
    // 1 kHz: the 80-band bank's band whose triangle peaks nearest 1000 Hz must win.
    std::vector<float> s(16000);
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.5f * std::sin(2 * M_PI * 1000.0 * i / 16000.0);
    const LogMel mel = logMelSpectrogram(s, 80);
    EXPECT_EQ(mel.frames, (16000 + kWindowSamples) / kHopLength);
    const int frame = 50;
    int best = 0;
    for (int m = 1; m < 80; ++m)
        if (mel.data[size_t(m) * mel.frames + frame] > mel.data[size_t(best) * mel.frames + frame]) best = m;
    const auto bank = melFilterBank(80);
    int peakBand = 0;  // band with the largest weight at bin 1000 / 40 = 25
    for (int m = 1; m < 80; ++m)
        if (bank[size_t(m) * 201 + 25] > bank[size_t(peakBand) * 201 + 25]) peakBand = m;
    EXPECT_EQ(best, peakBand);
    // Values obey the floor: every value within 2 (= 8 / 4) of the maximum.
    float mx = -1e9f, mn = 1e9f;
    for (float v : mel.data) mx = std::max(mx, v), mn = std::min(mn, v);
    EXPECT_NEAR(mx - mn, 2.0f, 1e-5f);
}

// Windows computed one at a time (long audio never holds its whole spectrogram) are exactly
// the windows of the whole spectrogram: the floor still comes from the maximum of all of it.
TEST(LogMel, WindowedFeaturesEqualTheWholeSpectrogram) {
    struct Case {
        size_t samples;
        int nMels;
        std::vector<std::pair<int, int>> windows;  // (start, count)
    };
    const Case cases[] = {
        // 75 s: a loud burst late in the audio sets the floor of the earlier windows.
        {75 * 16000, 80, {{0, 3000}, {2950, 3000}, {5990, 1510}, {7000, 3000}, {10400, 3000}}},
        {75 * 16000, 128, {{0, 3000}, {4321, 2500}}},
        {100, 80, {{0, 0}, {0, 3000}}},  // shorter than one frame before the padding
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.samples) + " samples, " + std::to_string(c.nMels) + " mels");
        std::vector<float> s = randomValues(c.samples, 7, 0.05f);
        for (size_t i = 0; i < s.size(); ++i) {
            s[i] += 0.2f * float(std::sin(2 * M_PI * 440.0 * double(i) / 16000.0));
            if (i > s.size() * 9 / 10) s[i] *= 4;
        }
        const LogMel whole = logMelSpectrogram(s, c.nMels);
        const WindowedLogMel windowed(s, c.nMels);
        EXPECT_EQ(windowed.frames(), whole.frames);
        for (auto [start, count] : c.windows)
            EXPECT_EQ(windowed.window(start, count), whole.window(start, count)) << start << "+" << count;
    }
}

TEST(LogMel, MatchesTheReferenceOnRealClips) {
    int checked = 0;
    const auto outputs = std::filesystem::path(goldenDir()) / "outputs";
    for (const auto& m : std::filesystem::directory_iterator(outputs)) {
        for (const auto& f : std::filesystem::directory_iterator(m.path())) {
            const auto golden = SafetensorsFile::open(f.path().string());
            if (!golden.has("log_mel")) continue;
            const auto& info = golden.tensor("log_mel");
            const int nMels = int(info.shape[0]);
            const std::string clip = golden.metadata().at("clip");
            SCOPED_TRACE(f.path().string());
            const auto samples = toMono16k(readWav(fixtureDir() + "/audio/" + clip));
            const LogMel mel = logMelSpectrogram(samples, nMels);
            const auto window = mel.window(0, int(samples.size() / kHopLength));
            const auto expected = golden.floats("log_mel");
            const Diff d = maxAbsDiff(window.data(), expected.data(), expected.size());
            std::printf("%s log_mel (%d mels) worst |diff| %.3g\n", clip.c_str(), nMels, d.maxAbs);
            EXPECT_LE(d.maxAbs, 1e-4) << "band " << d.at / kWindowFrames << ", frame " << d.at % kWindowFrames;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0) << "no log_mel goldens under " << outputs;
}

}  // namespace
