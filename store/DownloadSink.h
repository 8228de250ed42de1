// Takes a GET's body into a partial file, hashing it as it arrives. Exceptions cannot
// cross libcurl's C frames: why the sink stopped a transfer is kept for the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Digest.h"
#include "DownloadProgress.h"
#include "HttpSession.h"
#include "PartialFile.h"
#include "RemoteFile.h"

namespace engine {

class DownloadSink : public HttpBodySink {
public:
    enum class Stop {
        None,
        StorageFailed,  // a write to the partial file failed: systemError() tells why
        TooLong,        // the body ran past the announced size, or the limit without one
        WrongOffset,    // a 206 answer that does not continue where the file ends
    };

    // All three must outlive the sink. A file of no announced size stops at `unannouncedLimit`
    // bytes (TooLong).
    DownloadSink(const RemoteFile& file, PartialFile& part, DownloadProgress& progress,
                 std::uint64_t unannouncedLimit);

    // Starts the digests over the bytes an earlier attempt left in the file, so that they
    // cover the whole file. Throws std::system_error.
    void startDigests();

    bool begin(const HttpResponse& head) override;
    bool write(const char* data, std::size_t size) override;

    std::string sha256() { return sha256_.finishHex(); }
    std::string gitBlobId() { return blob_.finishHex(); }
    Stop stopReason() const { return stop_; }
    int systemError() const { return systemError_; }

private:
    void resetDigests();
    void hash(const char* data, std::size_t size);
    template <typename Action>
    bool guard(Action action);
    bool stopWith(Stop reason);

    const RemoteFile& file_;
    PartialFile& part_;
    DownloadProgress& progress_;
    Digest sha256_;
    Digest blob_;
    std::uint64_t unannouncedLimit_;
    std::optional<std::uint64_t> announcedEnd_;  // offset the body ends at, per Content-Length
    Stop stop_ = Stop::None;
    int systemError_ = 0;
};

}  // namespace engine
