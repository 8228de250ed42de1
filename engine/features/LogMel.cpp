// STFT in double precision (FFTW), power spectrum, mel projection and Whisper's log scaling.
#include "LogMel.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "../EngineError.h"

namespace engine {

namespace {

// Linear below 1000 Hz at 200/3 Hz per mel, so 500 Hz gives 7.5 and 1000 Hz gives 15; above that
// the scale is logarithmic, continuing from 15.
double hzToMel(double f) {
    const double fSp = 200.0 / 3, minLogHz = 1000.0, minLogMel = minLogHz / fSp;
    const double logStep = std::log(6.4) / 27.0;
    return f >= minLogHz ? minLogMel + std::log(f / minLogHz) / logStep : f / fSp;
}

// The exact inverse of hzToMel, switching at mel 15, so melToHz(15) is 1000 Hz and melToHz(7.5) is
// 500 Hz.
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

// With the defaults there are 201 bins 40 Hz apart, and nMels + 2 edge frequencies evenly spaced
// in mel from 0 Hz to 8000 Hz; band m is a triangle that rises from edge m to edge m + 1 and falls
// to edge m + 2.
std::vector<float> melFilterBank(int nMels, int nFft, int sampleRate) {
    const int bins = nFft / 2 + 1;
    std::vector<double> fftFreqs(bins);
    for (int i = 0; i < bins; ++i) fftFreqs[i] = double(sampleRate) / 2 * i / (bins - 1);
    const double melMax = hzToMel(sampleRate / 2.0);
    std::vector<double> melF(nMels + 2);
    for (int i = 0; i < nMels + 2; ++i) melF[i] = melToHz(melMax * i / (nMels + 1));
    std::vector<float> weights(size_t(nMels) * bins);
    for (int m = 0; m < nMels; ++m) {
        // Scales each triangle by 2 over its width in Hz, so wide high bands do not outweigh
        // narrow low ones.
        const double enorm = 2.0 / (melF[m + 2] - melF[m]);
        for (int k = 0; k < bins; ++k) {
            const double lower = (fftFreqs[k] - melF[m]) / (melF[m + 1] - melF[m]);
            const double upper = (melF[m + 2] - fftFreqs[k]) / (melF[m + 2] - melF[m + 1]);
            // The lesser of the rising and falling slopes, clipped at 0, is zero outside the
            // band's two outer edges.
            weights[size_t(m) * bins + k] = float(std::max(0.0, std::min(lower, upper)) * enorm);
        }
    }
    return weights;
}

std::vector<float> LogMel::window(int start, int count) const {
    std::vector<float> out(size_t(nMels) * kWindowFrames, 0.f);
    // Clamps to the frames that exist: with 3500 frames, start 3000 and count 3000 copies 500
    // frames and leaves the other 2500 at 0.0; a start at or past the end copies nothing.
    const int n = std::max(0, std::min({kWindowFrames, count, frames - start}));
    for (int m = 0; m < nMels; ++m)
        std::copy_n(data.begin() + size_t(m) * frames + start, n, out.begin() + size_t(m) * kWindowFrames);
    return out;
}

LogMel logMelSpectrogram(const std::vector<float>& samples, int nMels, int padSamples) {
    const size_t n = samples.size() + size_t(padSamples);
    const int half = kFftSize / 2;
    // Reflection reads up to 200 samples in from each end, so a signal of 200 samples or fewer
    // cannot be padded.
    if (n <= size_t(half)) throw ArgumentError("audio of " + std::to_string(n) + " samples is too short for a 400-point frame");
    // Centred frames: reflect-pad by n_fft/2 on both sides; the last frame is dropped.
    std::vector<double> padded(n + 2 * half);
    auto at = [&](size_t i) { return i < samples.size() ? double(samples[i]) : 0.0; };
    for (size_t i = 0; i < n; ++i) padded[half + i] = at(i);
    // Reflection leaves out the edge sample itself: padded[half - i] takes sample i, not i - 1.
    for (int i = 1; i <= half; ++i) {
        padded[half - i] = at(size_t(i));
        padded[half + n - 1 + i] = at(n - 1 - size_t(i));
    }
    // A centred STFT gives n / 160 + 1 frames, and dropping the last leaves n / 160; 1 s of audio
    // plus the 30 s pad (496000 samples) gives 3100 frames.
    const int frames = int(n / kHopLength);
    const int bins = kFftSize / 2 + 1;
    std::vector<double> hann(kFftSize);
    // Periodic Hann: dividing by 400 rather than 399 makes the window one period of a cosine.
    for (int i = 0; i < kFftSize; ++i) hann[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / kFftSize);

    std::vector<double> power(size_t(frames) * bins);  // (frames, bins)
    {
        double* in = fftw_alloc_real(kFftSize);
        fftw_complex* out = fftw_alloc_complex(bins);
        fftw_plan plan;
        {
            std::lock_guard<std::mutex> lock(fftwMutex());
            // Only planning and destruction take the lock; running the plan is left outside it.
            plan = fftw_plan_dft_r2c_1d(kFftSize, in, out, FFTW_ESTIMATE);
        }
        // Frame f starts at padded sample f * 160, so its centre lies on original sample f * 160;
        // the plan is reused on the same buffers, so the frames run one after another.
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
    // Each thread writes whole rows of distinct bands, so the writes to logs never overlap; only
    // the maximum is combined across threads.
    for (int m = 0; m < nMels; ++m) {
        const float* w = filters.data() + size_t(m) * bins;
        int k0 = 0, k1 = bins;
        while (k0 < bins && w[k0] == 0.f) ++k0;
        while (k1 > k0 && w[k1 - 1] == 0.f) --k1;
        for (int f = 0; f < frames; ++f) {
            const double* p = power.data() + size_t(f) * bins;
            double acc = 0.0;
            for (int k = k0; k < k1; ++k) acc += double(w[k]) * p[k];
            // The 1e-10 clamp bounds every log at -10, so silent frames stay finite.
            const double l = std::log10(std::max(acc, 1e-10));
            logs[size_t(m) * frames + f] = l;
            maxVal = std::max(maxVal, l);
        }
    }
    // Values more than 8 below the maximum are raised to the floor, then mapped by (x + 4) / 4:
    // with a maximum of 2.0 the floor is -6.0, a clamped -10 becomes -0.5 and the maximum becomes
    // 1.5.
    const double floorVal = maxVal - 8.0;
    for (size_t i = 0; i < logs.size(); ++i) mel.data[i] = float((std::max(logs[i], floorVal) + 4.0) / 4.0);
    return mel;
}

namespace {

// Hann window of one frame, periodic, as the reference computes it.
const std::vector<double>& hannWindow() {
    // A function-local static is initialised once, even when several threads reach it first
    // together.
    static const std::vector<double> hann = [] {
        std::vector<double> h(kFftSize);
        for (int i = 0; i < kFftSize; ++i) h[size_t(i)] = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / kFftSize);
        return h;
    }();
    return hann;
}

}  // namespace

WindowedLogMel::WindowedLogMel(const std::vector<float>& samples, int nMels, int padSamples)
    : samples_(samples), nMels_(nMels), n_(samples.size() + size_t(padSamples)) {
    if (n_ <= size_t(kFftSize / 2))
        throw ArgumentError("audio of " + std::to_string(n_) + " samples is too short for a 400-point frame");
    // Uses the same frame count, length check and filters as logMelSpectrogram, so both give the
    // same floor and the same windows.
    frames_ = int(n_ / kHopLength);
    filters_ = melFilterBank(nMels);
    double maxVal = -1e30;
    std::vector<double> logs;
    // Runs 3000 frames at a time and keeps only each block's maximum; the shared buffer holds one
    // block's logs, never the whole spectrogram.
    for (int start = 0; start < frames_; start += kWindowFrames)
        maxVal = std::max(maxVal, logMels(start, std::min(kWindowFrames, frames_ - start), logs));
    floor_ = maxVal - 8.0;
}

std::vector<float> WindowedLogMel::window(int start, int count) const {
    std::vector<float> out(size_t(nMels_) * kWindowFrames, 0.f);
    const int n = std::max(0, std::min({kWindowFrames, count, frames_ - start}));
    // An empty span returns all zeros without planning an FFT.
    if (n == 0) return out;
    std::vector<double> logs;
    logMels(start, n, logs);
    for (int m = 0; m < nMels_; ++m)
        for (int j = 0; j < n; ++j)
            out[size_t(m) * kWindowFrames + size_t(j)] =
                float((std::max(logs[size_t(m) * size_t(n) + size_t(j)], floor_) + 4.0) / 4.0);
    return out;
}

double WindowedLogMel::logMels(int start, int count, std::vector<double>& out) const {
    const int half = kFftSize / 2;
    const int bins = kFftSize / 2 + 1;
    const std::vector<double>& hann = hannWindow();
    const size_t n = n_, have = samples_.size();
    // Sample j of the padded signal (zeros after the audio), reflected at both ends as the
    // centred frames need.
    auto at = [&](long long j) -> double {
        // Mirrors without repeating the edge sample, as the padded array of logMelSpectrogram
        // does: with n = 1000, j = -3 reads sample 3 and j = 1003 reads sample 995.
        if (j < 0) j = -j;
        if (j >= (long long)n) j = 2 * ((long long)n - 1) - j;
        // Indexes from the audio's length up to n are the appended padding and read as zero.
        return size_t(j) < have ? double(samples_[size_t(j)]) : 0.0;
    };
    // Non-zero span of each band's filter.
    std::vector<int> k0(static_cast<size_t>(nMels_)), k1(static_cast<size_t>(nMels_));
    for (int m = 0; m < nMels_; ++m) {
        const float* w = filters_.data() + size_t(m) * bins;
        int a = 0, b = bins;
        while (a < bins && w[a] == 0.f) ++a;
        while (b > a && w[b - 1] == 0.f) --b;
        k0[size_t(m)] = a;
        k1[size_t(m)] = b;
    }
    out.assign(size_t(nMels_) * size_t(count), 0.0);

    double* planIn = fftw_alloc_real(kFftSize);
    fftw_complex* planOut = fftw_alloc_complex(bins);
    fftw_plan plan;
    {
        std::lock_guard<std::mutex> lock(fftwMutex());
        plan = fftw_plan_dft_r2c_1d(kFftSize, planIn, planOut, FFTW_ESTIMATE);
    }
    double maxVal = -1e30;
#pragma omp parallel reduction(max : maxVal)
    {
        // The new-array execute is thread-safe; FFTW's allocator gives every buffer the
        // plan's alignment.
        double* in = fftw_alloc_real(kFftSize);
        fftw_complex* spectrum = fftw_alloc_complex(bins);
        std::vector<double> power(static_cast<size_t>(bins));
#pragma omp for schedule(static)
        for (int j = 0; j < count; ++j) {
            // The frame is centred on sample (start + j) * 160, so it begins 200 samples earlier;
            // the first frame begins at -200 and reads reflected samples.
            const long long first = (long long)(start + j) * kHopLength - half;
            for (int i = 0; i < kFftSize; ++i) in[i] = at(first + i) * hann[size_t(i)];
            fftw_execute_dft_r2c(plan, in, spectrum);
            for (int k = 0; k < bins; ++k)
                power[size_t(k)] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
            for (int m = 0; m < nMels_; ++m) {
                const float* w = filters_.data() + size_t(m) * bins;
                double acc = 0.0;
                for (int k = k0[size_t(m)]; k < k1[size_t(m)]; ++k) acc += double(w[k]) * power[size_t(k)];
                const double l = std::log10(std::max(acc, 1e-10));
                // Each j is one column, owned by one thread, so the threads never write the same
                // element.
                out[size_t(m) * size_t(count) + size_t(j)] = l;
                maxVal = std::max(maxVal, l);
            }
        }
        fftw_free(in);
        fftw_free(spectrum);
    }
    {
        // The plan is destroyed only after the parallel region has ended, when every thread is
        // done executing it.
        std::lock_guard<std::mutex> lock(fftwMutex());
        fftw_destroy_plan(plan);
    }
    fftw_free(planIn);
    fftw_free(planOut);
    return maxVal;
}

}  // namespace engine
