// Live spectrum of the recording: a sliding window of the latest 1024 samples at 16 kHz,
// Hann-windowed, 1024-point real FFT, grouped into 16 logarithmic bands scaled to [0, 1].
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "AudioTypes.h"
#include "FftSetup.h"

class SpectrumAnalyzer {
public:
    static constexpr int fftSize = 1024;  // transform length in samples
    static constexpr unsigned fftLog2n = 10;
    static constexpr int binCount = fftSize / 2;            // complex bins kept: 0 .. 511
    static constexpr float magnitudeScale = 1.0f / 512.0f;  // packed |2X[k]| -> |X[k]| / 256
    static constexpr int bandCount = 16;
    static constexpr double bandStep = 0.0625;
    static constexpr double bandSpan = 6.485426827170242;    // log2 448 - log2 5
    static constexpr double bandOffset = 2.321928094887362;  // log2 5
    static constexpr int highestBinLimit = 512;              // exclusive
    static constexpr float normalisationThreshold = 0.001f;
    static constexpr float smallestDivisor = 0.05f;

    // With a 1024-point FFT setup, the normal case.
    SpectrumAnalyzer();
    // With the given setup, possibly none (then every result is 16 zeros).
    explicit SpectrumAnalyzer(std::unique_ptr<FftSetup> setup);

    // Band magnitudes of the ring after sliding `samples` (any length, 0 included) into it.
    // Capture thread only; touches fftRing without a lock.
    BandMagnitudes computeFrequencyBands(const std::vector<float>& samples);
    // Back to 1024 zeros, before a recording's capture begins.
    void resetRing();

    const std::vector<float>& window() const { return fftWindow; }
    const std::vector<float>& ring() const { return fftRing; }
    bool hasSetup() const { return fftSetup != nullptr; }

    // w[n] = 0.8165 * (1 - cos(2*pi*n/1024)), n = 0 .. 1023.
    static std::vector<float> hannWindow();
    // Band edges e(0) .. e(16) in bins: 4, 6, 8, 11, ..., 338, 447.
    static const std::array<int, bandCount + 1>& bandEdges();
    // Largest magnitude in each band's bins; `magnitudes` holds binCount values.
    static BandMagnitudes groupBands(const float* magnitudes);
    // Divides by max(peak, 0.05) when the peak exceeds 0.001; leaves the values otherwise.
    static BandMagnitudes normalise(BandMagnitudes bands);

private:
    std::unique_ptr<FftSetup> fftSetup;
    std::vector<float> fftWindow;
    std::vector<float> fftRing;  // oldest first
    std::array<float, binCount> magnitude{};
};
