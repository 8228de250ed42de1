// Microphone capture: the default input (or a chosen one) at its own rate, converted buffer by
// buffer to 16 kHz mono float, accumulated into the recording, with live spectrum bands for the
// pill.
#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "AudioInput.h"
#include "SampleConverter.h"
#include "SpectrumAnalyzer.h"
#include "contracts/AbstractAudioRecorder.h"

class AudioRecorder : public AbstractAudioRecorder {
public:
    static constexpr double targetSampleRate = 16000.0;
    static constexpr uint32_t targetChannelCount = 1;
    static constexpr uint32_t tapBufferSize = 4096;    // frames, at the input device's rate
    static constexpr size_t shortestRecording = 8000;  // samples: 0.5 s at 16 kHz
    static constexpr float silenceThreshold = 0.001f;  // largest absolute sample below this
    // samples: a recording stops itself here (onRecordingEnded with lengthLimit)
    static constexpr size_t longestRecording =
        static_cast<size_t>(kLongestRecordingSeconds) * static_cast<size_t>(targetSampleRate);

    // Makes the input of one recording; a fresh one for every start.
    using InputFactory = std::function<std::unique_ptr<AudioInput>()>;

    // Records from the sound server's default source, or the one set by setMicrophone.
    AudioRecorder();
    explicit AudioRecorder(
        InputFactory makeInput,
        std::unique_ptr<FftSetup> fftSetup = FftSetup::create(SpectrumAnalyzer::fftLog2n));
    ~AudioRecorder() override;
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // Main thread. Throws DictationError or AudioInputError and then stays idle. With no
    // usable device the error says why: soundServerUnreachable, noMicrophone, or
    // microphonePermissionDenied (refused, or nothing more is known).
    void startRecording() override;
    // Main thread. Throws recordingInterrupted when capture failed mid-recording.
    AudioFrames stopRecording() override;
    bool isRecording() const override { return recording; }

    // Main thread. The sound-server source the next recordings use, by name; empty: the
    // default input. A source that is not there when a recording starts gives way to the
    // default, with onMicrophoneMissing.
    void setMicrophone(std::string sourceName) override { microphone = std::move(sourceName); }
    const std::string& chosenMicrophone() const { return microphone; }

    // Capture thread: the band magnitudes of one converted chunk (see SpectrumAnalyzer).
    BandMagnitudes computeFrequencyBands(const std::vector<float>& samples);

    // The 16 kHz, one-channel, 32-bit float target format, or none when it cannot be made.
    static std::optional<AudioFormat> makeTargetFormat();
    // "48000.0": the shortest decimal that reads back as `rate`, ".0" added when whole.
    static std::string formatSampleRate(double rate);

    const SpectrumAnalyzer& spectrum() const { return analyzer; }

private:
    // One captured buffer of recording number `recordingId`, on the input's capture thread.
    void capture(const PcmBuffer& buffer, double inputRate, uint64_t recordingId);
    // Capture of recording `recordingId` ended on its own, on the capture thread.
    void captureFailed(const std::string& message, uint64_t recordingId);
    // Posts onRecordingEnded to the main thread, where it runs only if recording
    // `recordingId` is still the one in progress.
    void postEnded(RecordingEnd why, uint64_t recordingId);

    InputFactory makeInput;
    std::string microphone;              // main thread only
    std::unique_ptr<AudioInput> engine;  // input of the current (or last attempted) recording
    // Written on the main thread, read by the capture thread without waiting; empty means
    // captured buffers are ignored.
    std::atomic<std::shared_ptr<SampleConverter>> converter;
    AudioFrames audioFrames;  // the recording so far; guarded by bufferQueue
    // The input's message when capture of this recording failed; guarded by bufferQueue.
    std::optional<std::string> failure;
    uint64_t capturingId = 0;  // the recording captures belong to; guarded by bufferQueue
    std::mutex bufferQueue;    // every access to audioFrames, failure and the ring reset
    bool recording = false;    // main thread only
    uint64_t recordingId = 0;  // main thread only; counts the starts
    SpectrumAnalyzer analyzer;
    // Lives on the main thread; band arrays are posted to it, and posts still queued when the
    // recorder is destroyed are dropped with it.
    QObject mainThreadContext;
};
