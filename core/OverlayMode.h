// What the recording pill shows: live frequency bars, a spinner, or a short message (its
// note) such as why nothing was pasted.
#pragma once

enum class OverlayMode { recording, transcribing, message };

inline const char* toString(OverlayMode mode) {
    switch (mode) {
        case OverlayMode::recording: return "recording";
        case OverlayMode::transcribing: return "transcribing";
        case OverlayMode::message: return "message";
    }
    return "recording";
}
