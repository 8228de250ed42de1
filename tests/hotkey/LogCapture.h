// Collects the "[Lumvo] " lines written while it lives.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "Log.h"

struct LogCapture {
    LogCapture() {
        // Replaces whatever observer was set, so lines reach this capture while it lives; appends
        // happen under the mutex that has and count also take.
        setLogObserver([this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        });
    }
    // Clears the observer so no line is written into the destroyed capture.
    ~LogCapture() { setLogObserver({}); }
    bool has(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    int count(const std::string& line) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};
