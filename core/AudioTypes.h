// Values that cross the audio contracts.
#pragma once

#include <array>
#include <vector>

// Mono 32-bit float samples at 16 000 per second, nominally in [-1, 1].
using AudioFrames = std::vector<float>;

constexpr int kAudioSampleRate = 16000;

// 16 band magnitudes in [0, 1], index 0 the lowest band; one array per converted chunk.
using BandMagnitudes = std::array<float, 16>;
