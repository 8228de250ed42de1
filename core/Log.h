// Diagnostic lines on standard output, one per call, flushed as written. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// Writes `line` (which carries its own "[Lumvo] " prefix) and a newline, then flushes. Control
// characters within `line` are written as spaces, so that a call is always one line.
void logLine(std::string_view line);

// Tests observe every line written; pass an empty function to stop observing.
void setLogObserver(std::function<void(const std::string&)> observer);

// The --verbose log level: lines that only help to look into a problem (each transcribed
// segment, say) are written when it is on. Off until set; set once at start.
void setVerboseLog(bool on);
bool verboseLog();
