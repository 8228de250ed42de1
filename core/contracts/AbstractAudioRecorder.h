// Contract of microphone capture. Operations on the main thread; callbacks arrive there.
#pragma once

#include <functional>
#include <string>

#include "AudioTypes.h"

class AbstractAudioRecorder {
public:
    virtual ~AbstractAudioRecorder() = default;

    // Begins capture, or throws a DictationError or the sound server's own error and stays
    // idle. A call while already recording changes nothing.
    virtual void startRecording() = 0;
    // Ends capture and returns the whole recording; empty when not recording or when the
    // recording is shorter than 8000 samples. Throws DictationError::recordingInterrupted,
    // and returns nothing, when capture failed during the recording.
    virtual AudioFrames stopRecording() = 0;
    virtual bool isRecording() const = 0;

    // Main thread. The sound server's source to record from; empty: its default. A source
    // that is gone at the next start gives way to the default, with onMicrophoneMissing.
    virtual void setMicrophone(std::string sourceName) { (void)sourceName; }
    // Called on the main thread, after startRecording returned, with the name of a chosen
    // source that is gone.
    std::function<void(const std::string& missing)> onMicrophoneMissing;

    // Called on the main thread with each new band array while recording; replaceable.
    std::function<void(const BandMagnitudes&)> onFrequencyBands;
    // Called on the main thread, at most once per recording and only while it is still
    // recording, when the recording ended on its own: capture has stopped and stopRecording
    // collects the result (the frames, or the failure). Replaceable.
    std::function<void(RecordingEnd)> onRecordingEnded;
};
