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
    if (auto* app = QCoreApplication::instance()) mainThreadContext.moveToThread(app->thread());
}

AudioRecorder::~AudioRecorder() {
    // The capture thread uses the analyzer and the frames: end it before they go.
    if (engine) {
        engine->removeTap();
        engine->stop();
        engine.reset();
    }
}

std::optional<AudioFormat> AudioRecorder::makeTargetFormat() {
    AudioFormat format{targetSampleRate, targetChannelCount};
    if (!(format.sampleRate > 0) || format.channelCount == 0) return std::nullopt;
    return format;
}

std::string AudioRecorder::formatSampleRate(double rate) {
    if (std::isnan(rate)) return "nan";
    if (std::isinf(rate)) return rate > 0 ? "inf" : "-inf";
    char text[64];
    if (rate == std::trunc(rate) && std::fabs(rate) < 1e16) {
        std::snprintf(text, sizeof text, "%.1f", rate);
        return text;
    }
    auto result = std::to_chars(text, text + sizeof text, rate);
    return std::string(text, result.ptr);
}

void AudioRecorder::startRecording() {
    if (recording) return;

    {
        std::lock_guard lock(bufferQueue);
        audioFrames.clear();
        analyzer.resetRing();
    }

    std::unique_ptr<AudioInput> newEngine = makeInput();
    const AudioFormat inputFormat = newEngine->inputFormat();
    logLine("[Lumvo] Input format: " + formatSampleRate(inputFormat.sampleRate) + "Hz, " +
            std::to_string(inputFormat.channelCount) + "ch");

    if (!(inputFormat.sampleRate > 0))
        throw DictationError(DictationError::microphonePermissionDenied);
    const std::optional<AudioFormat> targetFormat = makeTargetFormat();
    if (!targetFormat) throw DictationError(DictationError::audioFormatError);
    std::shared_ptr<SampleConverter> newConverter =
        SampleConverter::create(inputFormat, *targetFormat);
    if (!newConverter) throw DictationError(DictationError::audioConverterError);

    converter.store(std::move(newConverter));
    engine = std::move(newEngine);

    const double inputRate = inputFormat.sampleRate;
    engine->installTap(tapBufferSize, inputFormat,
                       [this, inputRate](const PcmBuffer& buffer) { capture(buffer, inputRate); });
    engine->start();  // the sound server's own error passes through unchanged

    recording = true;
    logLine("[Lumvo] Recording started");
}

void AudioRecorder::capture(const PcmBuffer& buffer, double inputRate) {
    std::shared_ptr<SampleConverter> activeConverter = converter.load();
    if (!activeConverter) return;

    const double ratio = targetSampleRate / inputRate;
    const double capacity = std::trunc(buffer.frameLength * ratio);
    // No room for even one output sample, or an absurd count: treated as a buffer that could
    // not be made.
    if (!(capacity >= 1.0) || capacity > std::numeric_limits<uint32_t>::max()) return;

    std::vector<float> chunk;
    if (!activeConverter->convert(buffer, static_cast<uint32_t>(capacity), chunk)) return;

    {
        std::lock_guard lock(bufferQueue);
        audioFrames.insert(audioFrames.end(), chunk.begin(), chunk.end());
    }

    const BandMagnitudes bands = computeFrequencyBands(chunk);
    QMetaObject::invokeMethod(
        &mainThreadContext,
        [this, bands] {
            if (onFrequencyBands) onFrequencyBands(bands);
        },
        Qt::QueuedConnection);
}

BandMagnitudes AudioRecorder::computeFrequencyBands(const std::vector<float>& samples) {
    return analyzer.computeFrequencyBands(samples);
}

AudioFrames AudioRecorder::stopRecording() {
    if (!recording || !engine) return {};

    engine->removeTap();
    engine->stop();

    recording = false;
    engine.reset();
    converter.store(nullptr);

    AudioFrames frames;
    {
        std::lock_guard lock(bufferQueue);
        frames = audioFrames;
    }

    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", frames.size() / targetSampleRate);
    logLine("[Lumvo] Stopped: " + std::to_string(frames.size()) + " frames (" + seconds + "s)");

    if (frames.size() < shortestRecording) {
        logLine("[Lumvo] Too short, discarding");
        return {};
    }
    float peak = 0.0f;
    for (float sample : frames) peak = std::max(peak, std::fabs(sample));
    if (peak < silenceThreshold) logLine("[Lumvo] WARNING: silent audio");
    return frames;
}
