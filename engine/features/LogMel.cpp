// STFT in double precision (FFTW), power spectrum, mel projection and Whisper's log scaling.
#include "LogMel.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "../EngineError.h"

namespace engine {

namespace {

double hzToMel(double f) {
    const double fSp = 200.0 / 3, minLogHz = 1000.0, minLogMel = minLogHz / fSp;
    const double logStep = std::log(6.4) / 27.0;
    return f >= minLogHz ? minLogMel + std::log(f / minLogHz) / logStep : f / fSp;
}

double melToHz(double m) {
    const double fSp = 200.0 / 3, minLogHz = 1000.0, minLogMel = minLogHz / fSp;
    const double logStep = std::log(6.4) / 27.0;
    return m >= minLogMel ? minLogHz * std::exp(logStep * (m - minLogMel)) : fSp * m;
}

// FFTW planning is not thread-safe.
std::mutex& fftwMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::vector<float> melFilterBank(int nMels, int nFft, int sampleRate) {
    const int bins = nFft / 2 + 1;
    std::vector<double> fftFreqs(bins);
    for (int i = 0; i < bins; ++i) fftFreqs[i] = double(sampleRate) / 2 * i / (bins - 1);
    const double melMax = hzToMel(sampleRate / 2.0);
    std::vector<double> melF(nMels + 2);
    for (int i = 0; i < nMels + 2; ++i) melF[i] = melToHz(melMax * i / (nMels + 1));
    std::vector<float> weights(size_t(nMels) * bins);
    for (int m = 0; m < nMels; ++m) {
        const double enorm = 2.0 / (melF[m + 2] - melF[m]);
        for (int k = 0; k < bins; ++k) {
            const double lower = (fftFreqs[k] - melF[m]) / (melF[m + 1] - melF[m]);
            const double upper = (melF[m + 2] - fftFreqs[k]) / (melF[m + 2] - melF[m + 1]);
            weights[size_t(m) * bins + k] = float(std::max(0.0, std::min(lower, upper)) * enorm);
        }
    }
    return weights;
}

std::vector<float> LogMel::window(int start, int count) const {
    std::vector<float> out(size_t(nMels) * kWindowFrames, 0.f);
    const int n = std::max(0, std::min({kWindowFrames, count, frames - start}));
    for (int m = 0; m < nMels; ++m)
        std::copy_n(data.begin() + size_t(m) * frames + start, n, out.begin() + size_t(m) * kWindowFrames);
    return out;
}

LogMel logMelSpectrogram(const std::vector<float>& samples, int nMels, int padSamples) {
    const size_t n = samples.size() + size_t(padSamples);
    const int half = kFftSize / 2;
    if (n <= size_t(half)) throw ArgumentError("audio of " + std::to_string(n) + " samples is too short for a 400-point frame");
    // Centred frames: reflect-pad by n_fft/2 on both sides; the last frame is dropped.
    std::vector<double> padded(n + 2 * half);
    auto at = [&](size_t i) { return i < samples.size() ? double(samples[i]) : 0.0; };
    for (size_t i = 0; i < n; ++i) padded[half + i] = at(i);
    for (int i = 1; i <= half; ++i) {
        padded[half - i] = at(size_t(i));
        padded[half + n - 1 + i] = at(n - 1 - size_t(i));
    }
    const int frames = int(n / kHopLength);
    const int bins = kFftSize / 2 + 1;
    std::vector<double> hann(kFftSize);
    for (int i = 0; i < kFftSize; ++i) hann[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / kFftSize);

    std::vector<double> power(size_t(frames) * bins);  // (frames, bins)
    {
        double* in = fftw_alloc_real(kFftSize);
        fftw_complex* out = fftw_alloc_complex(bins);
        fftw_plan plan;
        {
            std::lock_guard<std::mutex> lock(fftwMutex());
            plan = fftw_plan_dft_r2c_1d(kFftSize, in, out, FFTW_ESTIMATE);
        }
        for (int f = 0; f < frames; ++f) {
            const double* src = padded.data() + size_t(f) * kHopLength;
            for (int i = 0; i < kFftSize; ++i) in[i] = src[i] * hann[i];
            fftw_execute(plan);
            for (int k = 0; k < bins; ++k)
                power[size_t(f) * bins + k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
        }
        {
            std::lock_guard<std::mutex> lock(fftwMutex());
            fftw_destroy_plan(plan);
        }
        fftw_free(in);
        fftw_free(out);
    }
    const std::vector<float> filters = melFilterBank(nMels);
    LogMel mel;
    mel.nMels = nMels;
    mel.frames = frames;
    mel.data.resize(size_t(nMels) * frames);
    double maxVal = -1e30;
    std::vector<double> logs(mel.data.size());
#pragma omp parallel for schedule(static) reduction(max : maxVal)
    for (int m = 0; m < nMels; ++m) {
        const float* w = filters.data() + size_t(m) * bins;
        int k0 = 0, k1 = bins;
        while (k0 < bins && w[k0] == 0.f) ++k0;
        while (k1 > k0 && w[k1 - 1] == 0.f) --k1;
        for (int f = 0; f < frames; ++f) {
            const double* p = power.data() + size_t(f) * bins;
            double acc = 0.0;
            for (int k = k0; k < k1; ++k) acc += double(w[k]) * p[k];
            const double l = std::log10(std::max(acc, 1e-10));
            logs[size_t(m) * frames + f] = l;
            maxVal = std::max(maxVal, l);
        }
    }
    const double floorVal = maxVal - 8.0;
    for (size_t i = 0; i < logs.size(); ++i) mel.data[i] = float((std::max(logs[i], floorVal) + 4.0) / 4.0);
    return mel;
}

}  // namespace engine
