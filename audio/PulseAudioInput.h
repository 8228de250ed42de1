// AudioInput on the PulseAudio client API (served by PulseAudio and by PipeWire): the
// server's default source, or a chosen one by name, at its own rate and channel count,
// captured as 32-bit float on the client library's own event thread.
#pragma once

#include <pulse/channelmap.h>
#include <pulse/sample.h>

#include <functional>
#include <vector>

#include "AudioInput.h"

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;

class PulseAudioInput : public AudioInput {
public:
    // Longest wait for the server on any one step (connect, query, stream start), so that a
    // hung server cannot freeze the caller.
    static constexpr int serverTimeoutMs = 3000;
    // Size of the pieces the server sends, in ms. Small pieces let the first 4096-frame
    // buffer (85 ms at 48 kHz) complete soon after its last frame was recorded; smaller ones
    // only add wakeups.
    static constexpr int defaultFragmentMs = 10;

    explicit PulseAudioInput(int fragmentMs = defaultFragmentMs) : fragmentMs(fragmentMs) {}
    ~PulseAudioInput() override;
    PulseAudioInput(const PulseAudioInput&) = delete;
    PulseAudioInput& operator=(const PulseAudioInput&) = delete;

    void chooseSource(const std::string& name) override { chosenSource = name; }
    AudioFormat inputFormat() override;
    std::string missingSource() const override { return missing; }
    Unavailable whyUnavailable() const override { return unavailable; }
    void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) override;
    void setFailureBlock(FailureBlock block) override;
    void start() override;
    void removeTap() override;
    void stop() override;

private:
    bool connect();
    // Asks for the source `name`'s format; called with the event loop locked. False when it
    // is not there or the server did not answer (then `answered` is false).
    bool querySource(const char* name, bool& answered);
    // Waits on the event thread's signal until `done` holds or the timeout passes; called
    // with the event loop locked. Returns false on timeout.
    bool waitFor(const std::function<bool()>& done);
    // Disconnects and drops the stream, if any; called with the event loop locked.
    void releaseStream();
    // Hands the tap everything the server had recorded by now, the last buffer short if need
    // be; called with the event loop locked.
    void deliverRecorded();
    void readAvailable();
    // Event thread, loop locked: a started stream that failed ends capture.
    void streamStateChanged();
    void append(const float* samples, size_t count);

    static void onContextState(pa_context* context, void* self);
    static void onStreamState(pa_stream* stream, void* self);
    static void onStreamRead(pa_stream* stream, size_t bytes, void* self);

    int fragmentMs;
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;

    std::string chosenSource;  // empty: the default source
    std::string missing;       // chosenSource, when it was not there
    std::string recordFrom;    // the source the stream connects to; empty: the default
    bool haveSource = false;
    Unavailable unavailable = Unavailable::unknown;
    pa_sample_spec sourceSpec{};
    pa_channel_map sourceMap{};

    // Tap state; touched on the event thread or with the event loop locked.
    uint32_t tapBufferSize = 0;
    AudioFormat tapFormat;
    TapBlock tap;
    FailureBlock failureBlock;
    bool capturing = false;            // from a successful start() until the stream is released
    std::vector<float> pendingFrames;  // one buffer of interleaved samples being filled
    size_t pendingCount = 0;           // samples filled so far
};
