// Writing and hashing a download's body.
#include "DownloadSink.h"

#include <cstdio>
#include <system_error>

namespace engine {

DownloadSink::DownloadSink(const RemoteFile& file, PartialFile& part, DownloadProgress& progress,
                           std::uint64_t unannouncedLimit)
    : file_(file),
      part_(part),
      progress_(progress),
      sha256_(Digest::Algorithm::Sha256),
      blob_(Digest::Algorithm::Sha1),
      unannouncedLimit_(unannouncedLimit) {}

void DownloadSink::startDigests() {
    resetDigests();
    // Bytes already in the partial file go through hash as if they had just been received.
    part_.readBack([this](const char* data, std::size_t size) { hash(data, size); });
}

void DownloadSink::resetDigests() {
    sha256_.reset();
    blob_.reset();
    if (!file_.gitBlobId.empty() && file_.size) {
        // Git hashes a blob as "blob <size>", then a NUL, then the content; size 1234 gives 10
        // prefix bytes. Without a blob id or a known size, blob_ receives nothing.
        const std::string prefix = "blob " + std::to_string(*file_.size);
        blob_.update(prefix.c_str(), prefix.size() + 1);  // with its terminating NUL
    }
}

bool DownloadSink::begin(const HttpResponse& head) {
    std::uint64_t start = 0;
    if (head.status == 206) {
        // "bytes <first>-<last>/<total>": the server must resume where the file ends.
        unsigned long long first = 0;
        // Only the first offset is parsed; a missing header or an offset that differs from the
        // file's size stops the transfer as WrongOffset.
        if (std::sscanf(head.header("content-range").c_str(), "bytes %llu-", &first) != 1 ||
            first != part_.size())
            return stopWith(Stop::WrongOffset);
        start = first;
    } else if (part_.size() > 0) {
        // The server ignored the range request: the whole file comes again.
        if (!guard([&] { part_.truncate(); })) return false;
        resetDigests();
        // This file's progress falls back to zero, and report sends a drop in the count at once.
        progress_.fileBytes(0);
    }
    // For example, 4,000 bytes on disk and a 206 with Content-Length 6,000 give an announced end
    // of 10,000.
    if (const auto length = head.number("content-length")) announcedEnd_ = start + *length;
    return true;
}

bool DownloadSink::write(const char* data, std::size_t size) {
    const std::uint64_t end = part_.size() + size;
    // Checked before appending, so a chunk that would pass the known size or the announced end, or
    // the limit when no size is known, never reaches the disk.
    if ((file_.size && end > *file_.size) || (announcedEnd_ && end > *announcedEnd_) ||
        (!file_.size && end > unannouncedLimit_))
        return stopWith(Stop::TooLong);
    if (!guard([&] { part_.append(data, size); })) return false;
    // Hashed only after the append succeeded, so the digests cover exactly what the file holds.
    hash(data, size);
    progress_.fileBytes(part_.size());
    return true;
}

void DownloadSink::hash(const char* data, std::size_t size) {
    sha256_.update(data, size);
    // This uses the same condition as the prefix in resetDigests, so blob_ only ever hashes the
    // prefix followed by the content.
    if (!file_.gitBlobId.empty() && file_.size) blob_.update(data, size);
}

template <typename Action>
bool DownloadSink::guard(Action action) {
    try {
        action();
        return true;
    } catch (const std::system_error& failure) {
        // The error code is kept for systemError(); exception types other than std::system_error
        // are not caught here.
        systemError_ = failure.code().value();
        return stopWith(Stop::StorageFailed);
    }
}

bool DownloadSink::stopWith(Stop reason) {
    stop_ = reason;
    // The return is always false, so a caller can write return stopWith(...) to end the transfer
    // while keeping the reason.
    return false;
}

}  // namespace engine
