// Bytes done for a whole model and for the file in transfer, reported to the progress
// callback and, as "[Lumvo] Downloading <file>: NN% (x.x of y.y MB)" lines, to the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ModelStore.h"

namespace engine {

// "x.x MB", or "x.x kB" below 100 kB, where "0.0 MB" would say nothing.
std::string formatBytes(std::uint64_t bytes);
// "x.x of y.y MB", in the unit of the total.
std::string formatBytes(std::uint64_t done, std::uint64_t total);

class DownloadProgress {
public:
    // `total`: bytes of the whole model; `done`: bytes already complete on disk. The
    // callbacks must outlive this object.
    DownloadProgress(std::uint64_t total, std::uint64_t done, const ProgressCallback& callback,
                     const LogCallback& log);

    // A file starts (or starts again after a failed attempt) with `present` bytes on disk.
    void startFile(const std::string& name, std::optional<std::uint64_t> size,
                   std::uint64_t present);
    // The current file now holds `bytes` bytes (more after a write, fewer after a restart).
    void fileBytes(std::uint64_t bytes);
    void finishFile();

private:
    void logLine(int percent, std::uint64_t bytes);
    void report(bool force);

    std::uint64_t total_;
    std::uint64_t done_;
    const ProgressCallback& callback_;
    const LogCallback& log_;
    std::string file_;
    std::optional<std::uint64_t> fileSize_;
    std::uint64_t fileCounted_ = 0;  // bytes of the current file included in done_
    int nextPercent_ = 0;
    std::uint64_t lastReported_ = 0;
};

}  // namespace engine
