// POSIX file handling for downloads in progress.
#include "PartialFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace engine {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void syncDirectory(const std::filesystem::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // the rename itself succeeded; this only hardens it
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

PartialFile::PartialFile(std::filesystem::path path) : path_(std::move(path)), fd_(-1), size_(0) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) fail("cannot create " + path_.string());
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        const int error = errno;
        ::close(fd_);
        errno = error;
        fail("cannot examine " + path_.string());
    }
    size_ = static_cast<std::uint64_t>(info.st_size);
}

PartialFile::~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
}

void PartialFile::append(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd_, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("cannot write " + path_.string());
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        size_ += static_cast<std::uint64_t>(written);
    }
}

void PartialFile::truncate() {
    if (::ftruncate(fd_, 0) != 0) fail("cannot truncate " + path_.string());
    size_ = 0;
}

std::string PartialFile::firstBytes(std::size_t count) const {
    std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(count, size_)), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got =
            ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail("cannot read " + path_.string());
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

void PartialFile::readBlocks(void (*consume)(void*, const char*, std::size_t),
                             void* context) const {
    std::vector<char> block(1 << 20);
    std::uint64_t offset = 0;
    while (offset < size_) {
        const ssize_t got = ::pread(fd_, block.data(), block.size(), static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("cannot read " + path_.string());
        }
        if (got == 0) break;
        consume(context, block.data(), static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
}

void PartialFile::commit(const std::filesystem::path& target) {
    if (::fsync(fd_) != 0) fail("cannot flush " + path_.string());
    if (::close(fd_) != 0) {
        fd_ = -1;
        fail("cannot close " + path_.string());
    }
    fd_ = -1;
    if (::rename(path_.c_str(), target.c_str()) != 0) fail("cannot rename to " + target.string());
    syncDirectory(target.parent_path());
}

void PartialFile::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
}

}  // namespace engine
