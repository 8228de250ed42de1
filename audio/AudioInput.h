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
    // Called on the capture thread with the server's message when capture ends on its own.
    using FailureBlock = std::function<void(const std::string& message)>;

    // Why there is no usable device.
    enum class Unavailable {
        unknown,       // nothing more is known
        noServer,      // no sound server answered
        noDevice,      // the server answered but has no default source
        accessDenied,  // the server refused this client
    };

    virtual ~AudioInput() = default;

    // Records from the source named `name` instead of the default one; an empty name is the
    // default. Called before inputFormat(). Inputs without a choice of source ignore it.
    virtual void chooseSource(const std::string& name) { (void)name; }
    // The input device's own format: the chosen source's, or the default source's when none
    // was chosen or the chosen one is not there (see missingSource()). A sample rate of 0
    // means there is no usable device: no server, a server that refused the connection, or
    // no such source.
    virtual AudioFormat inputFormat() = 0;
    // After inputFormat(): the chosen source's name when it was not there and the default
    // source stands in for it; empty otherwise.
    virtual std::string missingSource() const { return {}; }
    // After inputFormat() gave a sample rate of 0: why.
    virtual Unavailable whyUnavailable() const = 0;
    // Every `bufferSize` captured frames in `format` go to `block`. Replaces an earlier tap.
    virtual void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) = 0;
    // `block` is called at most once, after start() succeeded, when capture stops on its own
    // (the server or the device went away); no tap call follows it. removeTap() drops it.
    virtual void setFailureBlock(FailureBlock block) = 0;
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
