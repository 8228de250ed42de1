// A 16-bit PCM WAV of a sine in every channel, for tests that play a tone into a sink.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <string>

inline void writeToneWav(const std::string& path, int rate, int channels, double hz,
                         double amplitude, double seconds) {
    // Fractional frames are truncated.
    const uint32_t frames = static_cast<uint32_t>(rate * seconds);
    const uint32_t dataBytes = frames * channels * 2;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // RIFF size counts everything after its own eight bytes: the 36 header bytes that follow plus
    // the data.
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    // Byte rate and then block align, at two bytes per sample per channel.
    u32(rate * channels * 2);
    u16(channels * 2);
    u16(16);
    out.write("data", 4);
    u32(dataBytes);
    for (uint32_t f = 0; f < frames; ++f) {
        auto s = static_cast<int16_t>(
            std::lround(32767.0 * amplitude * std::sin(2 * std::numbers::pi * hz * f / rate)));
        // Each frame repeats one sample across all channels; the cast keeps the sample's bit
        // pattern.
        for (int c = 0; c < channels; ++c) u16(static_cast<uint16_t>(s));
    }
}
