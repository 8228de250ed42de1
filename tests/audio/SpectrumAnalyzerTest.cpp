// The spectrum analyzer against hand-checkable numbers: window, ring, band edges, scale and
// normalisation, and FFTW's magnitudes against a plain DFT.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>
#include <random>

#include "SpectrumAnalyzer.h"

namespace {

// The tests assert a 1024-point window and a 1024-sample ring, both of this size.
constexpr int N = SpectrumAnalyzer::fftSize;

// Consecutive values start, start+1, and so on, so each ring slot shows which input sample landed
// there.
std::vector<float> ramp(size_t count, float start) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; ++i) v[i] = start + static_cast<float>(i);
    return v;
}

// Samples at 16 kHz: a 1000 Hz tone gives 1000 * 1024 / 16000 = 64 cycles per ring, exactly bin
// 64, so its energy does not leak into neighbouring bins.
std::vector<float> tone(size_t count, double hz, double amplitude) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / 16000.0));
    return v;
}

// Plain reference: |X[k]| / 256 of the windowed ring by a direct DFT in double precision,
// then the same grouping and normalisation.
BandMagnitudes referenceBands(const std::vector<float>& ring, const std::vector<float>& window) {
    std::vector<float> magnitude(SpectrumAnalyzer::binCount, 0.0f);
    // Bin 0 stays zero; no band starts below bin 4, so leaving it out changes nothing.
    for (int k = 1; k < SpectrumAnalyzer::binCount; ++k) {
        std::complex<double> x = 0.0;
        for (int n = 0; n < N; ++n)
            x += static_cast<double>(ring[n]) * window[n] *
                 std::polar(1.0, -2.0 * std::numbers::pi * k * n / N);
        magnitude[k] = static_cast<float>(std::abs(x) / 256.0);
    }
    // The analyzer's own grouping and normalisation run on the reference magnitudes, so only the
    // transform is compared.
    return SpectrumAnalyzer::normalise(SpectrumAnalyzer::groupBands(magnitude.data()));
}

TEST(SpectrumAnalyzer, WindowIsTheNormalizedHannFormula) {
    const std::vector<float> w = SpectrumAnalyzer::hannWindow();
    ASSERT_EQ(w.size(), 1024u);
    struct Case {
        int n;
        double expected;
    };
    // Periodic Hann over N rather than N - 1: at n = 256 the cosine is 0, giving 0.8165; at n =
    // 512 it is -1, giving 1.633; and w[1023] stays above zero.
    for (Case c : {Case{0, 0.0}, Case{256, 0.8165}, Case{512, 1.633}, Case{768, 0.8165},
                   Case{1023, 0.8165 * (1 - std::cos(2 * std::numbers::pi * 1023 / 1024))}})
        EXPECT_NEAR(w[c.n], c.expected, 1e-6) << "n = " << c.n;
    for (int n = 0; n < N; ++n)
        ASSERT_NEAR(w[n], 0.8165 * (1 - std::cos(2 * std::numbers::pi * n / N)), 1e-6) << n;
    EXPECT_EQ(std::max_element(w.begin(), w.end()) - w.begin(), 512);
    EXPECT_GT(w[1023], 0.0f);  // no trailing zero
    double meanSquare = 0;
    for (float v : w) meanSquare += double(v) * v;
    // Mean of (1 - cos)^2 over a period is 1.5, and 0.8165^2 * 1.5 = 1.0, so the window keeps the
    // signal's power.
    EXPECT_NEAR(meanSquare / N, 1.0, 1e-4);
}

TEST(SpectrumAnalyzer, BandEdgesAndBinsOfEachBand) {
    // Seventeen edges bound sixteen bands: band b holds bins edges[b] up to edges[b + 1] - 1, so
    // bins 4-5 form band 0 and 447 is the exclusive top.
    const std::array<int, 17> expected = {4,  6,  8,   11,  15,  20,  26,  35, 47,
                                          62, 83, 109, 145, 192, 255, 338, 447};
    EXPECT_EQ(SpectrumAnalyzer::bandEdges(), expected);

    // One bin lit at a time lands in exactly the band of the table; bins 0-3 and 447-511
    // belong to none.
    struct Case {
        int bin;
        int band;  // -1: no band
    };
    const Case cases[] = {{3, -1},   {4, 0},    {5, 0},    {6, 1},    {10, 2},   {11, 3},
                          {61, 8},   {62, 9},   {64, 9},   {82, 9},   {83, 10},  {191, 12},
                          {192, 13}, {337, 14}, {338, 15}, {446, 15}, {447, -1}, {511, -1}};
    for (Case c : cases) {
        std::vector<float> magnitude(SpectrumAnalyzer::binCount, 0.0f);
        magnitude[c.bin] = 0.5f;
        // A single lit bin reaches its band as 0.5 even in band 9's 21 bins (62-82), so a band is
        // not the average of its bins.
        BandMagnitudes bands = SpectrumAnalyzer::groupBands(magnitude.data());
        for (int b = 0; b < 16; ++b)
            EXPECT_EQ(bands[b], b == c.band ? 0.5f : 0.0f) << "bin " << c.bin << " band " << b;
    }
}

TEST(SpectrumAnalyzer, Normalisation) {
    struct Case {
        const char* name;
        float peak;
        float other;
        float expectedPeak;
        float expectedOther;
    };
    // From these cases: a peak up to 0.001 is left alone, a peak up to 0.05 divides everything by
    // 0.05, and a larger peak divides by itself, e.g. 0.1 / 0.37 = 0.27.
    const Case cases[] = {
        {"peak 0.01 divides by 0.05", 0.01f, 0.005f, 0.01f / 0.05f, 0.005f / 0.05f},
        {"peak exactly 0.001 is left as it is", 0.001f, 0.0005f, 0.001f, 0.0005f},
        {"peak just above 0.001 divides by 0.05", 0.0011f, 0.0f, 0.0011f / 0.05f, 0.0f},
        {"peak 0.05 becomes 1", 0.05f, 0.025f, 1.0f, 0.5f},
        {"peak above 0.05 becomes exactly 1", 0.37f, 0.1f, 1.0f, 0.1f / 0.37f},
        {"all zero stays zero", 0.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        // Zero-initialised, so band 0 checks that empty bands stay zero.
        BandMagnitudes bands{};
        bands[9] = c.peak;
        bands[3] = c.other;
        BandMagnitudes out = SpectrumAnalyzer::normalise(bands);
        EXPECT_EQ(out[9], c.expectedPeak) << c.name;
        EXPECT_EQ(out[3], c.expectedOther) << c.name;
        EXPECT_EQ(out[0], 0.0f) << c.name;
    }
}

TEST(SpectrumAnalyzer, RingUpdates) {
    // Start from a ring holding 0 .. 1023, then slide in chunks of each size.
    struct Case {
        size_t n;
        std::vector<float> expected;
    };
    std::vector<Case> cases;
    // An empty chunk leaves the ring as it was.
    cases.push_back({0, ramp(N, 0)});
    {
        std::vector<float> e = ramp(N - 300, 300);  // former last 724 values ...
        std::vector<float> tail = ramp(300, 5000);  // ... followed by the 300 new ones
        e.insert(e.end(), tail.begin(), tail.end());
        cases.push_back({300, e});
    }
    cases.push_back({1024, ramp(N, 5000)});
    // 1365 new values 5000..6364 keep only their last 1024, starting at 5000 + 341.
    cases.push_back({1365, ramp(N, 5000 + 1365 - 1024)});  // the chunk's last 1024 samples

    for (const Case& c : cases) {
        SpectrumAnalyzer analyzer;
        // A full ring-length chunk replaces every slot, giving a known start before the chunk
        // under test.
        analyzer.computeFrequencyBands(ramp(N, 0));
        ASSERT_EQ(analyzer.ring(), ramp(N, 0));
        analyzer.computeFrequencyBands(ramp(c.n, 5000));
        EXPECT_EQ(analyzer.ring(), c.expected) << "chunk of " << c.n;
    }

    // A fresh analyzer's ring is zeros, and resetRing() brings it back there.
    SpectrumAnalyzer analyzer;
    EXPECT_EQ(analyzer.ring(), std::vector<float>(N, 0.0f));
    analyzer.computeFrequencyBands(ramp(100, 1));
    analyzer.resetRing();
    EXPECT_EQ(analyzer.ring(), std::vector<float>(N, 0.0f));
}

TEST(SpectrumAnalyzer, EmptyChunkRepeatsThePreviousResult) {
    SpectrumAnalyzer analyzer;
    BandMagnitudes first = analyzer.computeFrequencyBands(tone(700, 440, 0.3));
    BandMagnitudes again = analyzer.computeFrequencyBands({});
    EXPECT_EQ(first, again);
    // Guards against the comparison passing on two all-zero results.
    EXPECT_GT(*std::max_element(first.begin(), first.end()), 0.0f);
}

TEST(SpectrumAnalyzer, ZerosGiveZeros) {
    SpectrumAnalyzer analyzer;
    // All-zero bands go through normalisation as zeros, with no division by a zero peak.
    EXPECT_EQ(analyzer.computeFrequencyBands(std::vector<float>(1365, 0.0f)), BandMagnitudes{});
}

TEST(SpectrumAnalyzer, WithoutFftSetupGivesZerosAndLeavesTheRing) {
    SpectrumAnalyzer analyzer(nullptr);
    EXPECT_FALSE(analyzer.hasSetup());
    // Without a setup the result is zeros and, as the next check shows, the input never enters the
    // ring.
    EXPECT_EQ(analyzer.computeFrequencyBands(tone(1024, 1000, 0.5)), BandMagnitudes{});
    EXPECT_EQ(analyzer.ring(), std::vector<float>(N, 0.0f));
}

TEST(SpectrumAnalyzer, SteadyToneAtOneKilohertzFillsBandNine) {
    SpectrumAnalyzer analyzer;
    // Band 9 (bins 62-82) holds bin 64; its value 0.5 * 1.633 = 0.8165 is above 0.05, so it is
    // divided by itself to exactly 1.
    BandMagnitudes bands = analyzer.computeFrequencyBands(tone(1365, 1000, 0.5));
    EXPECT_EQ(bands[9], 1.0f);
    for (int b = 0; b < 16; ++b) {
        if (b == 9) continue;
        EXPECT_LT(bands[b], 1.0f) << b;
    }
}

TEST(SpectrumAnalyzer, MagnitudeScaleIsAbsoluteAmplitudeOver256) {
    // 1000 Hz is exactly bin 64: |X[64]| = A/2 * sum(w) = A * 0.8165 * 512, so the band
    // value is A * 1.633. Chosen so that it is 0.01: normalised by 0.05 it reads 0.2.
    SpectrumAnalyzer analyzer;
    // 0.01 / 1.633 makes band 9 read 0.01, which lies between 0.001 and 0.05 and so is divided by
    // 0.05.
    const double amplitude = 0.01 / 1.633;
    BandMagnitudes bands = analyzer.computeFrequencyBands(tone(N, 1000, amplitude));
    EXPECT_NEAR(bands[9], 0.2f, 2e-5);

    // A tone whose band value stays under 0.001 is returned unscaled.
    SpectrumAnalyzer quiet;
    // Band value 0.0005 is under the 0.001 threshold.
    bands = quiet.computeFrequencyBands(tone(N, 1000, 0.0005 / 1.633));
    EXPECT_NEAR(bands[9], 0.0005f, 1e-7);
}

TEST(SpectrumAnalyzer, FftMatchesPlainDft) {
    // Fixed seed keeps the noise identical between runs.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    SpectrumAnalyzer analyzer;
    // Chunks shorter than, equal to and longer than the ring, fed to one analyzer so each starts
    // from the ring the previous one left.
    for (size_t n : {300u, 1024u, 1365u}) {
        std::vector<float> chunk(n);
        for (float& v : chunk) v = noise(random);
        BandMagnitudes bands = analyzer.computeFrequencyBands(chunk);
        BandMagnitudes expected = referenceBands(analyzer.ring(), analyzer.window());
        for (int b = 0; b < 16; ++b) EXPECT_NEAR(bands[b], expected[b], 1e-5) << n << " " << b;
    }
}

}  // namespace
