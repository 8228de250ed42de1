#include "Log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace {
std::mutex logMutex;
std::function<void(const std::string&)> logObserver;
std::atomic<bool> verbose{false};
}  // namespace

void logLine(std::string_view text) {
    // One call, one line: a control character inside (a newline in an error that quotes a
    // file, say) would start a line that looks like the program's own.
    std::string line(text);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    std::lock_guard lock(logMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (logObserver) logObserver(line);
}

void setLogObserver(std::function<void(const std::string&)> observer) {
    std::lock_guard lock(logMutex);
    logObserver = std::move(observer);
}

void setVerboseLog(bool on) {
    verbose.store(on, std::memory_order_relaxed);
}

bool verboseLog() {
    return verbose.load(std::memory_order_relaxed);
}
