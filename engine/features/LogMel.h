// Whisper's log-mel front end: 16 kHz audio -> (n_mels, frames) features in 3000-frame windows.
#pragma once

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
LogMel logMelSpectrogram(const std::vector<float>& samples, int nMels,
                         int padSamples = kWindowSamples);

}  // namespace engine
