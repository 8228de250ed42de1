#include "Log.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex logMutex;
std::function<void(const std::string&)> logObserver;
}  // namespace

void logLine(std::string_view line) {
    std::lock_guard lock(logMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (logObserver) logObserver(std::string(line));
}

void setLogObserver(std::function<void(const std::string&)> observer) {
    std::lock_guard lock(logMutex);
    logObserver = std::move(observer);
}
