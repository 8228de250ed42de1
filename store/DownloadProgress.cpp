// Progress accounting and its log lines.
#include "DownloadProgress.h"

#include <algorithm>
#include <cstdio>

namespace engine {

namespace {

// 1 << 20 = 1,048,576 bytes; an unforced report is skipped until done has grown by at least this
// much.
constexpr std::uint64_t progressStep = 1 << 20;           // bytes between progress callbacks
constexpr std::uint64_t stepLoggedFileSize = 10'000'000;  // smaller files log once, when done
// A large file logs at most once per 5-percent band; its 100% line comes only from finishFile.
constexpr int logPercentStep = 5;

}  // namespace

std::string formatBytes(std::uint64_t bytes) {
    char text[32];
    // 99,999 bytes read "100.0 kB", and 100,000 bytes read "0.1 MB".
    if (bytes < 100'000)
        std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
    else
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

std::string formatBytes(std::uint64_t done, std::uint64_t total) {
    const bool small = total < 100'000;
    const double scale = small ? 1e3 : 1e6;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f of %.1f %s", static_cast<double>(done) / scale,
                  static_cast<double>(total) / scale, small ? "kB" : "MB");
    return text;
}

DownloadProgress::DownloadProgress(std::uint64_t total, std::uint64_t done,
                                   const ProgressCallback& callback, const LogCallback& log)
    : total_(total), done_(done), callback_(callback), log_(log) {
    // Forced, so the callback hears the starting count at once, including bytes left by an earlier
    // run.
    report(true);
}

void DownloadProgress::startFile(const std::string& name, std::optional<std::uint64_t> size,
                                 std::uint64_t present) {
    done_ -= fileCounted_;  // a new attempt at the same file counts its bytes again
    fileCounted_ = 0;
    file_ = name;
    fileSize_ = size;
    nextPercent_ = 0;
    fileBytes(present);
}

void DownloadProgress::fileBytes(std::uint64_t bytes) {
    // Only the change since the last call moves done_: with done_ 500, fileCounted_ 200 and bytes
    // 350, done_ becomes 650.
    done_ = done_ - fileCounted_ + bytes;
    fileCounted_ = bytes;
    if (fileSize_ && *fileSize_ >= stepLoggedFileSize) {
        const int percent = static_cast<int>(bytes * 100 / *fileSize_);
        // Files under 10 MB, or of unknown size, log nothing here; the 100% line is left to
        // finishFile.
        if (percent >= nextPercent_ && percent < 100) logLine(percent, bytes);
    }
    report(false);
}

void DownloadProgress::finishFile() {
    if (fileSize_)
        logLine(100, *fileSize_);
    else
        log_("[Lumvo] Downloaded " + file_ + " (" + formatBytes(fileCounted_) + ")");
    // The finished file's bytes stay in done_; clearing the count stops the next startFile from
    // subtracting them.
    fileCounted_ = 0;
    report(true);
}

void DownloadProgress::logLine(int percent, std::uint64_t bytes) {
    log_("[Lumvo] Downloading " + file_ + ": " + std::to_string(percent) + "% (" +
         formatBytes(bytes, *fileSize_) + ")");
    // The next threshold is the following multiple of 5: after 7% it is 10%, and after 10% it is
    // 15%.
    nextPercent_ = (percent / logPercentStep + 1) * logPercentStep;
}

void DownloadProgress::report(bool force) {
    if (!callback_) return;
    // Throttled, except when forced or when the count went back (a restarted file).
    if (!force && done_ < lastReported_ + progressStep && done_ >= lastReported_) return;
    lastReported_ = done_;
    // The total is raised to done when more bytes arrived than expected, so the callback never
    // sees done above total.
    callback_(done_, std::max(total_, done_));
}

}  // namespace engine
