/*
 * Gives each DictationError case two fixed strings, its identifier and a human-readable
 * description, and turns a captured exception into the text used in logs and alerts. Both switches
 * name every case, so their fallbacks answer only a value outside the enumeration.
 */
#include "DictationError.h"

const char* DictationError::caseName() const {
    switch (value) {
        case modelNotLoaded: return "modelNotLoaded";
        case emptyAudio: return "emptyAudio";
        case audioFormatError: return "audioFormatError";
        case audioConverterError: return "audioConverterError";
        case microphonePermissionDenied: return "microphonePermissionDenied";
        case accessibilityPermissionDenied: return "accessibilityPermissionDenied";
        case modelDownloadFailed: return "modelDownloadFailed";
        case noMicrophone: return "noMicrophone";
        case soundServerUnreachable: return "soundServerUnreachable";
        case recordingInterrupted: return "recordingInterrupted";
    }
    return "unknown";
}

const char* DictationError::errorDescription() const {
    switch (value) {
        case modelNotLoaded: return "Whisper model is not loaded";
        case emptyAudio: return "No audio frames to transcribe";
        case audioFormatError: return "Failed to create target audio format";
        case audioConverterError: return "Failed to create audio converter";
        case microphonePermissionDenied: return "Microphone permission was denied";
        case accessibilityPermissionDenied: return "Accessibility permission was denied";
        case modelDownloadFailed: return "Failed to download the Whisper model";
        case noMicrophone: return "No microphone was found";
        case soundServerUnreachable: return "The sound server is not reachable";
        case recordingInterrupted: return "The microphone or the sound server went away during the recording";
    }
    return "Unknown error";
}

// Rethrowing lets the catch clauses pick by type; DictationError must be caught before
// std::exception, which it derives from, or it would yield its description instead of its case
// name.
std::string textualForm(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const DictationError& e) {
        return e.caseName();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        // Anything not derived from std::exception has no text of its own.
        return "unknown error";
    }
}
