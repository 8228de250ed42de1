// An AudioInput driven by the test: a chosen device format, an optional start failure, and
// buffers delivered on demand through the installed tap.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioInput.h"

// What the test controls and observes, shared by every input one recorder creates.
struct FakeInputScript {
    AudioFormat format{16000.0, 1};
    AudioInput::Unavailable unavailable = AudioInput::Unavailable::unknown;
    std::optional<std::string> startError;  // start() throws AudioInputError with it
    std::string chosenSource;               // what the recorder last asked for
    std::string missingSource;              // reported as gone after inputFormat()
    int created = 0;
    int started = 0;
    int stopped = 0;
    AudioInput::TapBlock tap;               // the current tap; cleared by removeTap()
    AudioInput::TapBlock staleTap;          // the last tap ever installed, kept after removal
    AudioInput::FailureBlock failureBlock;  // the current one; cleared by removeTap()

    // Capture ends on its own, as when the server dies: the failure block gets `message`.
    bool fail(const std::string& message) {
        if (!failureBlock) return false;
        AudioInput::FailureBlock block = std::move(failureBlock);
        failureBlock = nullptr;
        block(message);
        return true;
    }

    // Calls the tap with `samples` as interleaved frames in the scripted format.
    bool deliver(const std::vector<float>& samples) const {
        if (!tap) return false;
        const uint32_t channels = format.channelCount ? format.channelCount : 1;
        tap(PcmBuffer{samples.data(), static_cast<uint32_t>(samples.size() / channels), channels});
        return true;
    }
};

class FakeAudioInput : public AudioInput {
public:
    explicit FakeAudioInput(std::shared_ptr<FakeInputScript> script) : script(std::move(script)) {
        ++this->script->created;
    }
    void chooseSource(const std::string& name) override { script->chosenSource = name; }
    AudioFormat inputFormat() override { return script->format; }
    std::string missingSource() const override { return script->missingSource; }
    Unavailable whyUnavailable() const override { return script->unavailable; }
    void installTap(uint32_t bufferSize, const AudioFormat&, TapBlock block) override {
        tapBufferSize = bufferSize;
        script->tap = block;
        script->staleTap = block;
    }
    void setFailureBlock(FailureBlock block) override { script->failureBlock = std::move(block); }
    void start() override {
        if (script->startError) throw AudioInputError(*script->startError);
        ++script->started;
    }
    void removeTap() override {
        script->tap = nullptr;
        script->failureBlock = nullptr;
    }
    void stop() override { ++script->stopped; }

    uint32_t tapBufferSize = 0;

private:
    std::shared_ptr<FakeInputScript> script;
};
