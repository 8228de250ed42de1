// Streaming conversion of captured buffers to 16 kHz mono float: channels averaged, then one
// libsoxr resampler whose state carries from buffer to buffer.
#pragma once

#include <memory>
#include <vector>

#include "AudioInput.h"

struct soxr;

class SampleConverter {
public:
    // Input rates this converter accepts, in Hz. libsoxr does not return from soxr_create for
    // a non-finite rate, so anything outside is refused up front.
    static constexpr double kLowestInputRate = 1000.0;
    static constexpr double kHighestInputRate = 1000000.0;
    static constexpr uint32_t kMaxChannels = 64;

    // A converter from `input` to `target` (which must be one channel), or null when none
    // can be made.
    static std::unique_ptr<SampleConverter> create(const AudioFormat& input,
                                                   const AudioFormat& target);
    ~SampleConverter();
    SampleConverter(const SampleConverter&) = delete;
    SampleConverter& operator=(const SampleConverter&) = delete;

    // Converts `buffer` (in the input format) and writes at most `capacity` output samples
    // into `out` (resized to the count produced). Input samples that are not finite count as
    // 0, and input and output are clamped to [-1, 1]. Input that does not fit yet is kept for
    // the next call. Returns false when the resampler reports an error. Capture thread only.
    bool convert(const PcmBuffer& buffer, uint32_t capacity, std::vector<float>& out);

private:
    SampleConverter(const AudioFormat& input, soxr* resampler);

    AudioFormat input;
    soxr* resampler;             // null when the input already runs at the target rate
    std::vector<float> pending;  // mono input samples not yet consumed by the resampler
};
