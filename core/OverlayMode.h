// What the recording pill shows: live frequency bars, or a spinner.
#pragma once

enum class OverlayMode { recording, transcribing };

inline const char* toString(OverlayMode mode) {
    return mode == OverlayMode::recording ? "recording" : "transcribing";
}
