/*
 * Maps each status kind to its log name; only the error kind carries its message, e.g. "error(Mic
 * error)".
 */
#include "AppStatus.h"

std::string toString(const AppStatus& status) {
    switch (status.kind) {
        case AppStatus::Kind::ready: return "ready";
        case AppStatus::Kind::recording: return "recording";
        case AppStatus::Kind::transcribing: return "transcribing";
        case AppStatus::Kind::loading: return "loading";
        case AppStatus::Kind::error: return "error(" + status.message + ")";
    }
    // Reached only for a kind value outside the five enumerators.
    return "?";
}
