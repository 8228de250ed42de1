// Whisper's log-mel front end: 16 kHz audio -> (n_mels, frames) features in 3000-frame windows.
#pragma once

#include <cstddef>
#include <vector>

namespace engine {

constexpr int kSampleRate = 16000;
constexpr int kFftSize = 400;
constexpr int kHopLength = 160;
constexpr int kWindowFrames = 3000;  // 30 s
constexpr int kWindowSamples = kWindowFrames * kHopLength;

// Slaney-style mel filter bank as librosa computes it (htk off, slaney area normalisation).
// Returns (nMels, nFft/2+1) row-major.
std::vector<float> melFilterBank(int nMels, int nFft = kFftSize, int sampleRate = kSampleRate);

struct LogMel {
    int nMels = 0;
    int frames = 0;
    std::vector<float> data;  // (nMels, frames) row-major

    // The encoder input of one window, as the reference long-form loop builds it: frames
    // [start, start + count) of every band (count <= 3000), then 0.0 up to 3000 frames.
    // Returns (nMels, 3000).
    std::vector<float> window(int start, int count) const;
};

// Computes the features of `samples` followed by `padSamples` zeros (Whisper appends 30 s),
// with the floor at the maximum over the whole padded signal. frames = (n + pad) / 160.
// Holds the whole spectrogram: the plain reference for WindowedLogMel.
LogMel logMelSpectrogram(const std::vector<float>& samples, int nMels,
                         int padSamples = kWindowSamples);

// The same features as logMelSpectrogram, computed one window at a time. Construction makes
// one pass over the signal for the floor (the maximum over all of it) and keeps nothing else,
// so that long audio never holds its whole spectrogram: for 2 h of audio that took about
// 3 GB (the padded signal and the power spectrum in double, the log values, the result).
// `samples` is read, not copied: it must outlive the object.
class WindowedLogMel {
public:
    WindowedLogMel(const std::vector<float>& samples, int nMels, int padSamples = kWindowSamples);

    int nMels() const { return nMels_; }
    int frames() const { return frames_; }
    // Equal to logMelSpectrogram(...).window(start, count): (nMels, 3000).
    std::vector<float> window(int start, int count) const;

private:
    // log10 of the mel energies of frames [start, start + count), clamped at 1e-10:
    // (nMels, count) row-major. Returns their maximum.
    double logMels(int start, int count, std::vector<double>& out) const;

    const std::vector<float>& samples_;
    int nMels_;
    size_t n_;  // samples plus padding
    int frames_;
    std::vector<float> filters_;  // (nMels, 201)
    double floor_ = 0.0;          // maximum over all frames, minus 8
};

}  // namespace engine
