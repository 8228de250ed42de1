// Values that cross the audio contracts.
#pragma once

#include <array>
#include <vector>

// Mono 32-bit float samples at 16 000 per second, nominally in [-1, 1].
using AudioFrames = std::vector<float>;

constexpr int kAudioSampleRate = 16000;

// A recording stops itself at this length and is transcribed as it is: 10 minutes, 38 MB of
// samples, several minutes of transcription for the largest model.
constexpr int kLongestRecordingSeconds = 600;

// Why a recording ended before the hotkey went up.
enum class RecordingEnd {
    lengthLimit,    // it reached kLongestRecordingSeconds; what was recorded is kept
    captureFailed,  // the microphone or the sound server went away; nothing is kept
};

// 16 band magnitudes in [0, 1], index 0 the lowest band; one array per converted chunk.
using BandMagnitudes = std::array<float, 16>;
