// Chunk walker with every length checked against the bytes that remain.
#include "WavReader.h"

#include <soxr.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "../EngineError.h"

namespace engine {

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

[[noreturn]] void fail(const std::string& path, const std::string& what) {
    throw AudioFileError(path + ": " + what);
}

}  // namespace

WavAudio parseWav(const uint8_t* b, size_t size, const std::string& path) {
    if (size < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0)
        fail(path, "not a WAV file (expected a RIFF/WAVE header)");
    size_t pos = 12;
    int format = 0, channels = 0, rate = 0, bits = 0, blockAlign = 0;
    bool haveFmt = false;
    const uint8_t* data = nullptr;
    size_t dataSize = 0;
    while (pos + 8 <= size) {
        const uint8_t* chunk = b + pos;
        const size_t len = le32(chunk + 4);
        const size_t avail = size - pos - 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (len < 16 || len > avail) fail(path, "fmt chunk of " + std::to_string(len) + " bytes is invalid");
            format = le16(chunk + 8);
            channels = le16(chunk + 10);
            rate = int(le32(chunk + 12));
            blockAlign = le16(chunk + 20);
            bits = le16(chunk + 22);
            if (format == 0xFFFE) {
                if (len < 40) fail(path, "WAVE_FORMAT_EXTENSIBLE fmt chunk is too short");
                format = le16(chunk + 8 + 24);  // first two bytes of the sub-format GUID
            }
            haveFmt = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            dataSize = std::min(len, avail);  // a streamed file may announce more than it has
            break;
        }
        if (len > avail) break;
        pos += 8 + len + (len & 1);
    }
    if (!haveFmt) fail(path, "no fmt chunk before the data");
    if (!data) fail(path, "no data chunk");
    if (channels < 1 || channels > 64) fail(path, "channel count " + std::to_string(channels) + " is not 1 to 64");
    if (rate < 1000 || rate > 768000) fail(path, "sample rate " + std::to_string(rate) + " Hz is not 1000 to 768000");
    const bool pcm = format == 1, flt = format == 3;
    if (!(pcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) &&
        !(flt && (bits == 32 || bits == 64)))
        fail(path, "unsupported encoding (format tag " + std::to_string(format) + ", " +
                       std::to_string(bits) + " bits); expected PCM 8/16/24/32-bit or float 32/64-bit");
    const size_t bytesPerSample = size_t(bits / 8);
    if (blockAlign != int(bytesPerSample) * channels)
        fail(path, "block alignment " + std::to_string(blockAlign) + " does not match " +
                       std::to_string(channels) + " channels of " + std::to_string(bits) + " bits");
    WavAudio audio;
    audio.sampleRate = rate;
    audio.channels = channels;
    const size_t count = dataSize / bytesPerSample / size_t(channels) * size_t(channels);
    audio.samples.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* s = data + i * bytesPerSample;
        float v = 0.f;
        if (flt && bits == 32) {
            std::memcpy(&v, s, 4);
        } else if (flt) {
            double d;
            std::memcpy(&d, s, 8);
            v = float(d);
        } else if (bits == 8) {
            v = (int(s[0]) - 128) / 128.0f;
        } else if (bits == 16) {
            v = int16_t(le16(s)) / 32768.0f;
        } else if (bits == 24) {
            const int32_t x = int32_t(uint32_t(s[0]) << 8 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 24) >> 8;
            v = x / 8388608.0f;
        } else {
            v = float(int32_t(le32(s)) / 2147483648.0);
        }
        audio.samples[i] = v;
    }
    return audio;
}

WavAudio readWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, std::string("cannot open: ") + std::strerror(errno));
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) fail(path, "read error");
    return parseWav(bytes.data(), bytes.size(), path);
}

std::vector<float> toMono16k(const WavAudio& audio) {
    const size_t frames = audio.frames();
    std::vector<float> mono(frames);
    for (size_t f = 0; f < frames; ++f) {
        float sum = 0.f;
        for (int c = 0; c < audio.channels; ++c) sum += audio.samples[f * audio.channels + c];
        mono[f] = sum / float(audio.channels);
    }
    if (audio.sampleRate == 16000 || frames == 0) return mono;
    const double ratio = 16000.0 / audio.sampleRate;
    std::vector<float> out(size_t(double(frames) * ratio + 1.0));
    size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t err = soxr_oneshot(audio.sampleRate, 16000, 1, mono.data(), frames, nullptr,
                                    out.data(), out.size(), &done, &io, &q, nullptr);
    if (err) throw AudioFileError(std::string("resampling to 16 kHz failed: ") + err);
    out.resize(done);
    return out;
}

}  // namespace engine
