// The state the status item shows; a plain value passed by value.
#pragma once

#include <string>

struct AppStatus {
    enum class Kind { ready, recording, transcribing, loading, error };

    Kind kind = Kind::loading;
    std::string message;  // only for Kind::error

    static AppStatus ready() { return {Kind::ready, {}}; }
    static AppStatus recording() { return {Kind::recording, {}}; }
    static AppStatus transcribing() { return {Kind::transcribing, {}}; }
    static AppStatus loading() { return {Kind::loading, {}}; }
    static AppStatus error(std::string message) { return {Kind::error, std::move(message)}; }

    bool operator==(const AppStatus&) const = default;
};

// "ready", "recording", ..., "error(Mic error)": for logs and test journals.
std::string toString(const AppStatus& status);
