/*
 * Keeps the most recent 1024 samples in a ring. For each new chunk it windows the ring, runs the
 * FFT through the given setup, turns the output into 512 scaled magnitudes, takes the largest
 * magnitude inside each of 16 logarithmically spaced bin ranges, and normalises the 16 values. The
 * window and band edges are fixed, so only the ring and the magnitude scratch array change between
 * calls.
 */
#include "SpectrumAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

SpectrumAnalyzer::SpectrumAnalyzer() : SpectrumAnalyzer(FftSetup::create(fftLog2n)) {}

SpectrumAnalyzer::SpectrumAnalyzer(std::unique_ptr<FftSetup> setup)
    : fftSetup(std::move(setup)), fftWindow(hannWindow()), fftRing(fftSize, 0.0f) {
    // A setup of any other length would not match the 1024-entry ring and window, so it is dropped
    // and every result becomes zeros.
    if (fftSetup && fftSetup->size() != static_cast<size_t>(fftSize)) fftSetup.reset();
}

std::vector<float> SpectrumAnalyzer::hannWindow() {
    std::vector<float> w(fftSize);
    for (int n = 0; n < fftSize; ++n)
        w[n] = static_cast<float>(0.8165 * (1.0 - std::cos(2.0 * std::numbers::pi * n / fftSize)));
    return w;
}

const std::array<int, SpectrumAnalyzer::bandCount + 1>& SpectrumAnalyzer::bandEdges() {
    static const std::array<int, bandCount + 1> edges = [] {
        std::array<int, bandCount + 1> e{};
        for (int i = 0; i <= bandCount; ++i)
            e[i] = static_cast<int>(std::exp2((i * bandStep) * bandSpan + bandOffset));
        return e;
    }();
    return edges;
}

void SpectrumAnalyzer::resetRing() {
    std::fill(fftRing.begin(), fftRing.end(), 0.0f);
}

BandMagnitudes SpectrumAnalyzer::computeFrequencyBands(const std::vector<float>& samples) {
    if (!fftSetup) return BandMagnitudes{};

    // Slide the chunk into the ring.
    const size_t n = samples.size();
    if (n >= static_cast<size_t>(fftSize)) {
        std::copy(samples.end() - fftSize, samples.end(), fftRing.begin());
    } else if (n > 0) {
        // Example: with n = 256, the newest 768 old samples move to the front and the chunk fills
        // the last 256 places, so the ring stays oldest first.
        std::move(fftRing.begin() + n, fftRing.end(), fftRing.begin());
        std::copy(samples.begin(), samples.end(), fftRing.end() - n);
    }

    float* in = fftSetup->input();
    for (int i = 0; i < fftSize; ++i) in[i] = fftRing[i] * fftWindow[i];
    fftSetup->execute();

    // FFTW gives X[0 .. 512]; the packed layout of a split real FFT holds 2X[k], with DC and
    // Nyquist sharing entry 0, and the magnitudes are scaled by 1/512.
    const std::complex<float>* x = fftSetup->output();
    const float dc = 2.0f * x[0].real();
    const float nyquist = 2.0f * x[fftSize / 2].real();
    magnitude[0] = std::sqrt(dc * dc + nyquist * nyquist) * magnitudeScale;
    for (int k = 1; k < binCount; ++k) {
        const float re = 2.0f * x[k].real();
        const float im = 2.0f * x[k].imag();
        magnitude[k] = std::sqrt(re * re + im * im) * magnitudeScale;
    }
    return normalise(groupBands(magnitude.data()));
}

BandMagnitudes SpectrumAnalyzer::groupBands(const float* magnitudes) {
    const auto& e = bandEdges();
    BandMagnitudes bands{};
    for (int i = 0; i < bandCount; ++i) {
        const int lo = e[i];
        // Each band covers at least one bin, so a band whose two edges are equal still reads bin
        // lo.
        const int hi = std::min(std::max(e[i + 1], lo + 1), highestBinLimit);
        float value = 0.0f;
        for (int k = lo; k < hi; ++k) value = std::max(value, magnitudes[k]);
        bands[i] = value;
    }
    return bands;
}

BandMagnitudes SpectrumAnalyzer::normalise(BandMagnitudes bands) {
    const float peak = *std::max_element(bands.begin(), bands.end());
    if (peak > normalisationThreshold) {
        // Example: a quiet peak of 0.02 is divided by 0.05, so the loudest band shows 0.4 rather
        // than 1. A peak of 0.001 or less is left as it is.
        const float divisor = std::max(peak, smallestDivisor);
        for (float& v : bands) v /= divisor;
    }
    return bands;
}
