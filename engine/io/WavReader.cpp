// Chunk walker with every length checked against the bytes that remain; samples decoded and
// resampled a block at a time.
#include "WavReader.h"

#include <soxr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "../EngineError.h"

namespace engine {

namespace {

// The top byte is widened to uint32_t before shifting, so a byte of 0x80 or more does not overflow
// int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

[[noreturn]] void fail(const std::string& path, const std::string& what) {
    throw AudioFileError(path + ": " + what);
}

// Frames decoded, mixed and resampled per step when streaming.
constexpr size_t kBlockFrames = 65536;

// Copies up to `n` bytes at `offset` of the file into `dst`; returns how many it copied.
using ReadAt = std::function<size_t(uint64_t offset, uint8_t* dst, size_t n)>;

struct WavLayout {
    int format = 0;  // 1 PCM, 3 IEEE float
    int channels = 0;
    int rate = 0;
    int bits = 0;
    uint64_t dataOffset = 0;
    uint64_t dataSize = 0;  // bytes present, whole samples or not
    size_t bytesPerSample() const { return size_t(bits / 8); }
    size_t blockAlign() const { return bytesPerSample() * size_t(channels); }
    // Counts only whole frames. For example, stereo 16-bit audio (blockAlign 4) with dataSize 1001
    // gives 250 frames and 500 samples, and the trailing byte is ignored.
    size_t sampleCount() const { return size_t(dataSize / blockAlign()) * size_t(channels); }
};

// Walks the chunks from offset 12 and stops at the data chunk, so a fmt chunk placed after the
// data is reported as missing.
WavLayout readLayout(const ReadAt& read, uint64_t size, const std::string& path) {
    uint8_t riff[12];
    if (size < 12 || read(0, riff, 12) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        fail(path, "not a WAV file (expected a RIFF/WAVE header)");
    uint64_t pos = 12;
    WavLayout w;
    int blockAlign = 0;
    bool haveFmt = false, haveData = false;
    while (pos + 8 <= size) {
        uint8_t chunk[8];
        if (read(pos, chunk, 8) != 8) break;
        const uint64_t len = le32(chunk + 4);
        // The loop condition guarantees pos + 8 <= size, so avail cannot wrap.
        const uint64_t avail = size - pos - 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (len < 16 || len > avail) fail(path, "fmt chunk of " + std::to_string(len) + " bytes is invalid");
            // The buffer is zero-filled and reads at most 40 bytes, which is enough for the
            // WAVE_FORMAT_EXTENSIBLE fields.
            uint8_t fmt[40] = {};
            const size_t want = size_t(std::min<uint64_t>(len, sizeof fmt));
            if (read(pos + 8, fmt, want) != want) fail(path, "read error");
            w.format = le16(fmt);
            w.channels = le16(fmt + 2);
            w.rate = int(le32(fmt + 4));
            blockAlign = le16(fmt + 12);
            w.bits = le16(fmt + 14);
            if (w.format == 0xFFFE) {
                if (len < 40) fail(path, "WAVE_FORMAT_EXTENSIBLE fmt chunk is too short");
                w.format = le16(fmt + 24);  // first two bytes of the sub-format GUID
            }
            haveFmt = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            w.dataOffset = pos + 8;
            // dataSize may be smaller than the announced length, but never larger than what the
            // file holds.
            w.dataSize = std::min(len, avail);  // a streamed file may announce more than it has
            haveData = true;
            break;
        }
        // A non-data chunk that runs past the end stops the walk and leaves haveData false.
        if (len > avail) break;
        // Chunks are padded to an even length, so an odd len skips one more byte.
        pos += 8 + len + (len & 1);
    }
    if (!haveFmt) fail(path, "no fmt chunk before the data");
    if (!haveData) fail(path, "no data chunk");
    if (w.channels < 1 || w.channels > 64) fail(path, "channel count " + std::to_string(w.channels) + " is not 1 to 64");
    if (w.rate < kLowestWavRate || w.rate > kHighestWavRate)
        fail(path, "sample rate " + std::to_string(w.rate) + " Hz is not " + std::to_string(kLowestWavRate) +
                       " to " + std::to_string(kHighestWavRate));
    const bool pcm = w.format == 1, flt = w.format == 3;
    if (!(pcm && (w.bits == 8 || w.bits == 16 || w.bits == 24 || w.bits == 32)) &&
        !(flt && (w.bits == 32 || w.bits == 64)))
        fail(path, "unsupported encoding (format tag " + std::to_string(w.format) + ", " +
                       std::to_string(w.bits) + " bits); expected PCM 8/16/24/32-bit or float 32/64-bit");
    if (blockAlign != int(w.blockAlign()))
        fail(path, "block alignment " + std::to_string(blockAlign) + " does not match " +
                       std::to_string(w.channels) + " channels of " + std::to_string(w.bits) + " bits");
    return w;
}

// A float sample as the rest of the program may rely on: finite and in [-1, 1]. One NaN
// otherwise spreads through the resampler and the features and the decoder produces noise.
float clean(float v) { return std::isfinite(v) ? std::clamp(v, -1.f, 1.f) : 0.f; }

// Decodes `count` samples of `w`'s encoding from `src` into `dst`.
void decode(const WavLayout& w, const uint8_t* src, size_t count, float* dst) {
    const size_t step = w.bytesPerSample();
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* s = src + i * step;
        float v = 0.f;
        // Float samples go through clean; integer samples already lie in [-1, 1).
        if (w.format == 3 && w.bits == 32) {
            std::memcpy(&v, s, 4);
            v = clean(v);
        } else if (w.format == 3) {
            double d;
            std::memcpy(&d, s, 8);
            v = clean(float(d));
        } else if (w.bits == 8) {
            // 8-bit PCM is unsigned and centred on 128: byte 0 gives -1 and byte 255 gives
            // 0.9921875.
            v = (int(s[0]) - 128) / 128.0f;
        } else if (w.bits == 16) {
            v = int16_t(le16(s)) / 32768.0f;
        } else if (w.bits == 24) {
            // The three bytes are placed in the top of a 32-bit word, and the arithmetic shift by
            // 8 sign-extends them. For example, the bytes 00 00 80 give -8 388 608, which is -1.0.
            const int32_t x = int32_t(uint32_t(s[0]) << 8 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 24) >> 8;
            v = x / 8388608.0f;
        } else {
            v = float(int32_t(le32(s)) / 2147483648.0);
        }
        dst[i] = v;
    }
}

// Reads the samples [first, first + count) of `w`'s data into `dst`, a block at a time.
void readSamples(const ReadAt& read, const WavLayout& w, size_t first, size_t count, float* dst,
                 const std::string& path) {
    std::vector<uint8_t> bytes;
    const size_t step = w.bytesPerSample();
    // Each step reads up to kBlockFrames frames' worth of samples, which bounds the byte buffer.
    const size_t perBlock = kBlockFrames * size_t(w.channels);
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(perBlock, count - done);
        bytes.resize(n * step);
        // The offset is the sample index times the bytes per sample, counted from the start of the
        // data. A short read throws.
        if (read(w.dataOffset + (first + done) * step, bytes.data(), bytes.size()) != bytes.size())
            fail(path, "read error");
        decode(w, bytes.data(), n, dst + done);
        done += n;
    }
}

// Interleaved frames to mono: the average of the channels.
void mixToMono(const float* interleaved, size_t frames, int channels, float* mono) {
    for (size_t f = 0; f < frames; ++f) {
        float sum = 0.f;
        for (int c = 0; c < channels; ++c) sum += interleaved[f * size_t(channels) + size_t(c)];
        mono[f] = sum / float(channels);
    }
}

// Streaming mono resampler to 16 kHz (libsoxr, high quality); appends to `out`, clamped.
class Resampler16k {
public:
    explicit Resampler16k(int rate) {
        // At 16 kHz no soxr object is created; push then passes samples through clean, and finish
        // does nothing.
        if (rate == 16000) return;
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        soxr_ = soxr_create(rate, 16000, 1, &error, &io, &q, nullptr);
        if (error || !soxr_) {
            if (soxr_) soxr_delete(soxr_);
            throw AudioFileError(std::string("resampling to 16 kHz failed: ") + (error ? error : "no resampler"));
        }
        ratio_ = 16000.0 / rate;
    }
    ~Resampler16k() {
        if (soxr_) soxr_delete(soxr_);
    }
    Resampler16k(const Resampler16k&) = delete;
    Resampler16k& operator=(const Resampler16k&) = delete;

    void push(const float* mono, size_t n, std::vector<float>& out) {
        if (!soxr_) {
            for (size_t i = 0; i < n; ++i) out.push_back(clean(mono[i]));
            return;
        }
        // soxr may take less than n samples in a call, so the rest is resubmitted until all input
        // is consumed.
        while (n > 0) {
            size_t used = 0;
            run(mono, n, &used, out);
            mono += used;
            n -= used;
        }
    }
    // The resampler's remaining output, once the input has ended.
    void finish(std::vector<float>& out) {
        if (!soxr_) return;
        for (;;) {
            const size_t before = out.size();
            // A null input tells soxr that the input has ended. Calls repeat until one produces
            // nothing, which drains the remaining output.
            run(nullptr, 0, nullptr, out);
            if (out.size() == before) return;
        }
    }

private:
    void run(const float* in, size_t n, size_t* used, std::vector<float>& out) {
        // Output room is the input scaled by the rate ratio plus 1024 spare samples. For example,
        // 65 536 frames at 48 kHz give 21 845 + 1024.
        buffer_.resize(size_t(double(n) * ratio_) + 1024);
        size_t produced = 0;
        soxr_error_t error = soxr_process(soxr_, in, n, used, buffer_.data(), buffer_.size(), &produced);
        if (error) throw AudioFileError(std::string("resampling to 16 kHz failed: ") + error);
        for (size_t i = 0; i < produced; ++i) out.push_back(clean(buffer_[i]));
    }

    soxr_t soxr_ = nullptr;
    double ratio_ = 1.0;
    std::vector<float> buffer_;
};

ReadAt memoryReader(const uint8_t* bytes, size_t size) {
    return [bytes, size](uint64_t offset, uint8_t* dst, size_t n) -> size_t {
        if (offset >= size) return 0;
        const size_t k = size_t(std::min<uint64_t>(n, size - offset));
        std::memcpy(dst, bytes + offset, k);
        return k;
    };
}

// Opens `path` and gives its size and a reader over it.
struct WavFile {
    explicit WavFile(const std::string& path) : path(path), in(path, std::ios::binary) {
        if (!in) fail(path, std::string("cannot open: ") + std::strerror(errno));
        in.seekg(0, std::ios::end);
        const std::streamoff end = in.tellg();
        if (end < 0) fail(path, "read error");
        size = uint64_t(end);
    }
    ReadAt reader() {
        // The lambda captures `this`, so the WavFile must stay alive and unmoved while the reader
        // is in use. clear() resets the eof state left by an earlier short read so the next seek
        // works, and gcount reports the bytes actually read.
        return [this](uint64_t offset, uint8_t* dst, size_t n) -> size_t {
            in.clear();
            in.seekg(std::streamoff(offset));
            in.read(reinterpret_cast<char*>(dst), std::streamsize(n));
            if (in.bad()) fail(path, "read error");
            return size_t(in.gcount());
        };
    }
    std::string path;
    std::ifstream in;
    uint64_t size = 0;
};

size_t expected16kSamples(size_t frames, int rate) {
    // A reserve hint: the frames scaled to 16 kHz plus 64 spare. For example, 441 000 frames at 44
    // 100 Hz give 160 064.
    return size_t(double(frames) * 16000.0 / rate) + 64;
}

}  // namespace

namespace {

// Every sample of the file behind `read`, interleaved.
WavAudio readAllSamples(const ReadAt& read, size_t size, const std::string& path) {
    const WavLayout w = readLayout(read, size, path);
    WavAudio audio;
    audio.sampleRate = w.rate;
    audio.channels = w.channels;
    // Reads every sample of the data chunk in one pass.
    audio.samples.resize(w.sampleCount());
    readSamples(read, w, 0, audio.samples.size(), audio.samples.data(), path);
    return audio;
}

}  // namespace

WavAudio parseWav(const uint8_t* b, size_t size, const std::string& path) {
    return readAllSamples(memoryReader(b, size), size, path);
}

WavAudio readWav(const std::string& path) {
    WavFile file(path);
    return readAllSamples(file.reader(), file.size, path);
}

// Mixes and resamples kBlockFrames frames at a time. Zero frames return an empty vector before any
// resampler is created.
std::vector<float> toMono16k(const WavAudio& audio) {
    const size_t frames = audio.frames();
    std::vector<float> out;
    if (frames == 0) return out;
    out.reserve(expected16kSamples(frames, audio.sampleRate));
    Resampler16k resampler(audio.sampleRate);
    std::vector<float> mono(std::min(frames, kBlockFrames));
    for (size_t f = 0; f < frames; f += kBlockFrames) {
        const size_t n = std::min(kBlockFrames, frames - f);
        mixToMono(audio.samples.data() + f * size_t(audio.channels), n, audio.channels, mono.data());
        resampler.push(mono.data(), n, out);
    }
    resampler.finish(out);
    return out;
}

// The same pipeline as toMono16k, but each block is read from the file as it is needed. Only one
// block of interleaved samples is held in memory besides the output.
std::vector<float> readWavMono16k(const std::string& path) {
    WavFile file(path);
    const ReadAt read = file.reader();
    const WavLayout w = readLayout(read, file.size, path);
    const size_t frames = w.sampleCount() / size_t(w.channels);
    std::vector<float> out;
    if (frames == 0) return out;
    out.reserve(expected16kSamples(frames, w.rate));
    Resampler16k resampler(w.rate);
    std::vector<float> interleaved(std::min(frames, kBlockFrames) * size_t(w.channels));
    std::vector<float> mono(std::min(frames, kBlockFrames));
    for (size_t f = 0; f < frames; f += kBlockFrames) {
        const size_t n = std::min(kBlockFrames, frames - f);
        // A frame index times the channel count gives the index of that frame's first sample.
        readSamples(read, w, f * size_t(w.channels), n * size_t(w.channels), interleaved.data(), path);
        mixToMono(interleaved.data(), n, w.channels, mono.data());
        resampler.push(mono.data(), n, out);
    }
    resampler.finish(out);
    return out;
}

}  // namespace engine
