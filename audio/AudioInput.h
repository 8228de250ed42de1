// Seam between the recorder and the sound server: one object per recording, shaped like an
// audio engine's input node with a tap.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

// A stream format: frames per second and interleaved channels per frame.
struct AudioFormat {
    double sampleRate = 0.0;
    uint32_t channelCount = 0;
};

// One captured buffer: `frameLength` frames of `channelCount` interleaved 32-bit floats.
// The storage belongs to the input and is valid only during the tap call.
struct PcmBuffer {
    const float* data = nullptr;
    uint32_t frameLength = 0;
    uint32_t channelCount = 0;
};

// The sound server's own error, carrying its own message.
class AudioInputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AudioInput {
public:
    // Called once per captured buffer on the input's capture thread (never the main thread).
    using TapBlock = std::function<void(const PcmBuffer&)>;

    virtual ~AudioInput() = default;

    // The default input device's own format. A sample rate of 0 means there is no usable
    // device: no server, a server that refused the connection, or no default source.
    virtual AudioFormat inputFormat() = 0;
    // Every `bufferSize` captured frames in `format` go to `block`. Replaces an earlier tap.
    virtual void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) = 0;
    // Begins capture; throws AudioInputError with the server's message when it cannot, and
    // then the tap is never called.
    virtual void start() = 0;
    // First hands the tap what the input had recorded by the call (its last buffer may be
    // shorter than `bufferSize`); after return the tap block is not running and is never
    // called again.
    virtual void removeTap() = 0;
    // Ends capture and releases the connection. Harmless when never started.
    virtual void stop() = 0;
};
