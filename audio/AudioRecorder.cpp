/*
 * Records one take at a time from a fresh input per recording: startRecording checks the device,
 * builds a converter to the target format and installs a tap that runs capture on the input's
 * capture thread, and stopRecording removes the tap and returns the collected samples. The capture
 * thread and the main thread share audioFrames, failure and capturingId under the bufferQueue
 * mutex, and share the converter through its load and store. Band levels, a missing microphone and
 * the end of a recording are queued onto mainThreadContext. Each queued end notice carries its
 * recording id, so one that arrives after a stop or a later start is dropped.
 */
#include "AudioRecorder.h"

#include <QCoreApplication>
#include <QThread>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "DictationError.h"
#include "Log.h"
#include "PulseAudioInput.h"

AudioRecorder::AudioRecorder()
    : AudioRecorder([] { return std::make_unique<PulseAudioInput>(); }) {}

AudioRecorder::AudioRecorder(InputFactory makeInput, std::unique_ptr<FftSetup> fftSetup)
    : makeInput(std::move(makeInput)), analyzer(std::move(fftSetup)) {
    // Queued lambdas run in the thread that owns mainThreadContext, so it is moved to the
    // application's thread; with no application object it stays on the constructing thread.
    if (auto* app = QCoreApplication::instance()) mainThreadContext.moveToThread(app->thread());
}

AudioRecorder::~AudioRecorder() {
    // The capture thread uses the analyzer and the frames: end it before they go.
    if (engine) {
        // removeTap comes first: after it returns the tap block never runs again, so stop and
        // reset cannot race a capture call.
        engine->removeTap();
        engine->stop();
        engine.reset();
    }
}

std::optional<AudioFormat> AudioRecorder::makeTargetFormat() {
    AudioFormat format{targetSampleRate, targetChannelCount};
    // The negated comparison also rejects a NaN rate, not only zero or negative ones.
    if (!(format.sampleRate > 0) || format.channelCount == 0) return std::nullopt;
    return format;
}

std::string AudioRecorder::formatSampleRate(double rate) {
    if (std::isnan(rate)) return "nan";
    if (std::isinf(rate)) return rate > 0 ? "inf" : "-inf";
    char text[64];
    // Integral rates print with one decimal, so 48000 gives "48000.0"; other finite values use the
    // shortest to_chars form, so 44100.5 gives "44100.5".
    if (rate == std::trunc(rate) && std::fabs(rate) < 1e16) {
        std::snprintf(text, sizeof text, "%.1f", rate);
        return text;
    }
    auto result = std::to_chars(text, text + sizeof text, rate);
    return std::string(text, result.ptr);
}

void AudioRecorder::startRecording() {
    if (recording) return;

    // A new id makes any late capture or failure call from an earlier take fail the capturingId
    // check.
    const uint64_t id = ++recordingId;
    {
        std::lock_guard lock(bufferQueue);
        audioFrames.clear();
        failure.reset();
        capturingId = id;
        analyzer.resetRing();
    }

    std::unique_ptr<AudioInput> newEngine = makeInput();
    newEngine->chooseSource(microphone);
    const AudioFormat inputFormat = newEngine->inputFormat();
    const std::string missing = newEngine->missingSource();
    if (!missing.empty()) {
        logLine("[Lumvo] Microphone \"" + missing +
                "\" is not connected; recording from the default input");
        // Queued rather than called directly, so the callback runs from the event loop on the main
        // thread after this method returns.
        QMetaObject::invokeMethod(
            &mainThreadContext,
            [this, missing] {
                if (onMicrophoneMissing) onMicrophoneMissing(missing);
            },
            Qt::QueuedConnection);
    } else if (!microphone.empty() && inputFormat.sampleRate > 0) {
        logLine("[Lumvo] Microphone: " + microphone);
    }
    logLine("[Lumvo] Input format: " + formatSampleRate(inputFormat.sampleRate) + "Hz, " +
            std::to_string(inputFormat.channelCount) + "ch");

    // No usable device becomes an error chosen by whyUnavailable; accessDenied and unknown both
    // end as microphonePermissionDenied.
    if (!(inputFormat.sampleRate > 0)) {
        switch (newEngine->whyUnavailable()) {
            case AudioInput::Unavailable::noServer:
                throw DictationError(DictationError::soundServerUnreachable);
            case AudioInput::Unavailable::noDevice:
                throw DictationError(DictationError::noMicrophone);
            case AudioInput::Unavailable::accessDenied:
            case AudioInput::Unavailable::unknown:
                break;
        }
        throw DictationError(DictationError::microphonePermissionDenied);
    }
    const std::optional<AudioFormat> targetFormat = makeTargetFormat();
    if (!targetFormat) throw DictationError(DictationError::audioFormatError);
    std::shared_ptr<SampleConverter> newConverter =
        SampleConverter::create(inputFormat, *targetFormat);
    if (!newConverter) throw DictationError(DictationError::audioConverterError);

    // The converter is stored before the tap is installed, so the first buffer finds it.
    converter.store(std::move(newConverter));
    engine = std::move(newEngine);

    const double inputRate = inputFormat.sampleRate;
    engine->installTap(tapBufferSize, inputFormat, [this, inputRate, id](const PcmBuffer& buffer) {
        capture(buffer, inputRate, id);
    });
    engine->setFailureBlock([this, id](const std::string& message) { captureFailed(message, id); });
    // If start throws, recording stays false, so a later stopRecording returns nothing.
    engine->start();  // the sound server's own error passes through unchanged

    recording = true;
    logLine("[Lumvo] Recording started");
}

void AudioRecorder::capture(const PcmBuffer& buffer, double inputRate, uint64_t id) {
    std::shared_ptr<SampleConverter> activeConverter = converter.load();
    if (!activeConverter) return;

    const double ratio = targetSampleRate / inputRate;
    // Output capacity scales with the rate ratio: a 4800-frame buffer at three times the target
    // rate gives 1600.
    const double capacity = std::trunc(buffer.frameLength * ratio);
    // No room for even one output sample, or an absurd count: treated as a buffer that could
    // not be made.
    if (!(capacity >= 1.0) || capacity > std::numeric_limits<uint32_t>::max()) return;

    std::vector<float> chunk;
    if (!activeConverter->convert(buffer, static_cast<uint32_t>(capacity), chunk)) return;

    bool reachedLimit = false;
    {
        std::lock_guard lock(bufferQueue);
        // Nothing beyond the longest recording is kept; the chunk that reaches it ends it.
        const size_t room = longestRecording - std::min(longestRecording, audioFrames.size());
        // Chunks after a failure, or from a stale take, are dropped whole.
        if (room == 0 || failure || id != capturingId) return;
        if (chunk.size() >= room) {
            chunk.resize(room);
            reachedLimit = true;
        }
        audioFrames.insert(audioFrames.end(), chunk.begin(), chunk.end());
    }

    // Bands are computed outside the lock from the chunk as stored, truncation included.
    const BandMagnitudes bands = computeFrequencyBands(chunk);
    QMetaObject::invokeMethod(
        &mainThreadContext,
        [this, bands] {
            if (onFrequencyBands) onFrequencyBands(bands);
        },
        Qt::QueuedConnection);
    // Later buffers find no room, so this chunk is the only one that posts lengthLimit.
    if (reachedLimit) postEnded(RecordingEnd::lengthLimit, id);
}

void AudioRecorder::captureFailed(const std::string& message, uint64_t id) {
    {
        std::lock_guard lock(bufferQueue);
        // Only the first failure of the current take is recorded and posted.
        if (failure || id != capturingId) return;
        failure = message;
    }
    postEnded(RecordingEnd::captureFailed, id);
}

void AudioRecorder::postEnded(RecordingEnd why, uint64_t id) {
    QMetaObject::invokeMethod(
        &mainThreadContext,
        [this, why, id] {
            // A notice that arrives after its recording was stopped, or after the next one
            // began, is stale.
            if (!recording || recordingId != id) return;
            if (onRecordingEnded) onRecordingEnded(why);
        },
        Qt::QueuedConnection);
}

BandMagnitudes AudioRecorder::computeFrequencyBands(const std::vector<float>& samples) {
    return analyzer.computeFrequencyBands(samples);
}

AudioFrames AudioRecorder::stopRecording() {
    // Without an active recording this returns no frames and throws nothing.
    if (!recording || !engine) return {};

    // removeTap hands over the last, possibly short, buffer before stop, so the frames below
    // include it.
    engine->removeTap();
    engine->stop();

    recording = false;
    engine.reset();
    converter.store(nullptr);

    AudioFrames frames;
    std::optional<std::string> failed;
    {
        std::lock_guard lock(bufferQueue);
        // The frames are copied under the lock, because the mutex guards them against the capture
        // thread.
        frames = audioFrames;
        failed = failure;
    }

    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", frames.size() / targetSampleRate);
    logLine("[Lumvo] Stopped: " + std::to_string(frames.size()) + " frames (" + seconds + "s)");
    // What was captured before a failure is not a whole recording: nothing of it is kept
    // (a cut-off recording transcribed as "[BLANK_AUDIO]" was pasted).
    if (failed) {
        logLine("[Lumvo] Recording interrupted: " + *failed);
        throw DictationError(DictationError::recordingInterrupted);
    }

    // A take that is too short is discarded without an error.
    if (frames.size() < shortestRecording) {
        logLine("[Lumvo] Too short, discarding");
        return {};
    }
    float peak = 0.0f;
    for (float sample : frames) peak = std::max(peak, std::fabs(sample));
    // Silence is only logged; the frames are still returned.
    if (peak < silenceThreshold) logLine("[Lumvo] WARNING: silent audio");
    return frames;
}
