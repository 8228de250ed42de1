// RIFF/WAVE reader: PCM 8/16/24/32-bit, IEEE float 32/64, WAVE_FORMAT_EXTENSIBLE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace engine {

// Sample rates the reader accepts, in Hz.
constexpr int kLowestWavRate = 1000;
constexpr int kHighestWavRate = 768000;

struct WavAudio {
    int sampleRate = 0;
    int channels = 0;
    // Interleaved, frames * channels, in [-1, 1]: a float sample that is not finite reads as
    // 0, one outside the range is clamped.
    std::vector<float> samples;
    size_t frames() const { return channels ? samples.size() / size_t(channels) : 0; }
};

// Throw AudioFileError naming `path`.
WavAudio readWav(const std::string& path);
WavAudio parseWav(const uint8_t* bytes, size_t size, const std::string& path);

// Channels averaged to mono, then resampled to 16 kHz with libsoxr (high quality); the result
// is clamped to [-1, 1].
std::vector<float> toMono16k(const WavAudio& audio);

// readWav then toMono16k, streamed: the file is read, mixed and resampled a block at a time,
// so that only the 16 kHz result is held whole (a long low-rate file would otherwise hold
// every intermediate form at once). Same samples as toMono16k(readWav(path)).
std::vector<float> readWavMono16k(const std::string& path);

}  // namespace engine
