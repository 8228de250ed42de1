/*
 * Turns captured interleaved float buffers into mono samples at the target rate. create checks
 * both formats and builds a libsoxr resampler only when the rates differ. convert averages each
 * frame's cleaned channels into a pending queue, then passes that queue through the resampler or
 * copies it straight out. Whatever the output capacity leaves unconsumed stays pending for the
 * next call, so one converter has to see a recording's buffers in order.
 */
#include "SampleConverter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace {

// A captured sample as the rest of the program relies on: finite and within full scale. One
// NaN would otherwise spread through the resampler and make the speech engine decode noise.
float clean(float sample) {
    return std::isfinite(sample) ? std::clamp(sample, -1.0f, 1.0f) : 0.0f;
}

}  // namespace

std::unique_ptr<SampleConverter> SampleConverter::create(const AudioFormat& input,
                                                         const AudioFormat& target) {
    if (!std::isfinite(input.sampleRate) || input.sampleRate < kLowestInputRate ||
        input.sampleRate > kHighestInputRate)
        return nullptr;
    if (input.channelCount == 0 || input.channelCount > kMaxChannels) return nullptr;
    if (target.channelCount != 1 || !(target.sampleRate > 0) || !std::isfinite(target.sampleRate))
        return nullptr;

    // Equal rates need no resampler, so convert copies the averaged samples through unchanged.
    if (input.sampleRate == target.sampleRate)
        return std::unique_ptr<SampleConverter>(new SampleConverter(input, nullptr));

    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_t resampler =
        soxr_create(input.sampleRate, target.sampleRate, 1, &error, &io, nullptr, nullptr);
    // If soxr reports an error yet still returns an object, that object is freed here so it does
    // not leak.
    if (error || !resampler) {
        if (resampler) soxr_delete(resampler);
        return nullptr;
    }
    return std::unique_ptr<SampleConverter>(new SampleConverter(input, resampler));
}

SampleConverter::SampleConverter(const AudioFormat& input, soxr* resampler)
    : input(input), resampler(resampler) {}

SampleConverter::~SampleConverter() {
    if (resampler) soxr_delete(resampler);
}

bool SampleConverter::convert(const PcmBuffer& buffer, uint32_t capacity, std::vector<float>& out) {
    // Average the channels into the pending mono input.
    const uint32_t channels = buffer.channelCount;
    // A buffer with no channels or no data adds nothing to the pending queue. It counts as success
    // only when it claims zero frames.
    if (channels == 0 || !buffer.data) {
        out.clear();
        return buffer.frameLength == 0;
    }
    const size_t start = pending.size();
    pending.resize(start + buffer.frameLength);
    const float scale = 1.0f / static_cast<float>(channels);
    for (uint32_t f = 0; f < buffer.frameLength; ++f) {
        const float* frame = buffer.data + static_cast<size_t>(f) * channels;
        float sum = 0.0f;
        for (uint32_t c = 0; c < channels; ++c) sum += clean(frame[c]);
        // Example: a stereo frame (0.5, NaN) cleans to 0.5 and 0, sums to 0.5, and is scaled by
        // 0.5 to 0.25.
        pending[start + f] = channels == 1 ? sum : sum * scale;
    }

    out.resize(capacity);
    size_t consumed = 0;
    size_t produced = 0;
    if (!resampler) {
        // Example: with capacity 4096 and 5000 samples pending, 4096 go out and the other 904 wait
        // for the next call.
        produced = std::min<size_t>(capacity, pending.size());
        std::copy(pending.begin(), pending.begin() + produced, out.begin());
        consumed = produced;
    } else {
        soxr_error_t error = soxr_process(resampler, pending.data(), pending.size(), &consumed,
                                          out.data(), capacity, &produced);
        if (error) {
            pending.clear();
            out.clear();
            return false;
        }
    }
    // Only the samples that were actually taken, by the resampler or by the copy, are dropped from
    // the queue.
    pending.erase(pending.begin(), pending.begin() + consumed);
    out.resize(produced);
    // The resampler can overshoot full scale next to clipped input.
    for (float& sample : out) sample = std::clamp(sample, -1.0f, 1.0f);
    return true;
}
