// RIFF/WAVE reader: PCM 8/16/24/32-bit, IEEE float 32/64, WAVE_FORMAT_EXTENSIBLE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace engine {

struct WavAudio {
    int sampleRate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved, frames * channels, nominally in [-1, 1]
    size_t frames() const { return channels ? samples.size() / size_t(channels) : 0; }
};

// Throw AudioFileError naming `path`.
WavAudio readWav(const std::string& path);
WavAudio parseWav(const uint8_t* bytes, size_t size, const std::string& path);

// Channels averaged to mono, then resampled to 16 kHz with libsoxr (high quality).
std::vector<float> toMono16k(const WavAudio& audio);

}  // namespace engine
