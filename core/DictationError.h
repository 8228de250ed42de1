// The program's own error kinds. Thrown as values; the textual form is the case name.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>

class DictationError : public std::exception {
public:
    enum Case {
        modelNotLoaded,
        emptyAudio,
        audioFormatError,
        audioConverterError,
        microphonePermissionDenied,
        accessibilityPermissionDenied,
        modelDownloadFailed,
        // The recording's own failures, named for what happened.
        noMicrophone,            // the sound server answers but has no input device
        soundServerUnreachable,  // no sound server answers
        recordingInterrupted,    // capture stopped mid-recording: the server or device went away
    };

    DictationError(Case c) : value(c) {}  // NOLINT: implicit, like an enum

    Case which() const { return value; }
    // The case's identifier, e.g. "microphonePermissionDenied"; this is the textual form.
    const char* caseName() const;
    // The fixed human-readable description, e.g. "Microphone permission was denied".
    const char* errorDescription() const;
    // Failure reason, recovery suggestion and help anchor are absent for every case.
    const char* failureReason() const { return nullptr; }
    const char* recoverySuggestion() const { return nullptr; }
    const char* helpAnchor() const { return nullptr; }

    // The platform's "localized description" of an error.
    const char* what() const noexcept override { return errorDescription(); }

    bool operator==(const DictationError& other) const { return value == other.value; }

private:
    Case value;
};

template <>
struct std::hash<DictationError> {
    std::size_t operator()(const DictationError& e) const noexcept {
        return std::hash<int>()(e.which());
    }
};

// The textual form used in log lines and alerts: the case name for a DictationError,
// the error's own description (what()) for any other exception.
std::string textualForm(std::exception_ptr error);
