// POSIX file handling for downloads in progress, relative to the folder's descriptor.
#include "PartialFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace engine {

namespace {

// Uses whatever errno holds at the moment of the call, so callers must not run anything that
// changes errno between the failing system call and this throw.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Closes `fd` keeping errno, then throws.
[[noreturn]] void closeAndFail(int fd, const std::string& what) {
    // close() may overwrite errno, so the error of the real failure is saved and restored before
    // it is thrown.
    const int error = errno;
    ::close(fd);
    errno = error;
    fail(what);
}

int duplicate(int fd, const std::filesystem::path& path) {
    // Gives the caller a descriptor of its own with close-on-exec set, so a PartialFile stays
    // usable after the Folder's descriptor is closed.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) fail("cannot open " + path.string());
    return copy;
}

}  // namespace

PartialFile::PartialFile(int folderFd, int fd, std::string name, std::filesystem::path path)
    : folderFd_(folderFd), fd_(fd), name_(std::move(name)), path_(std::move(path)), size_(0) {}

PartialFile::PartialFile(const Folder& folder, std::string name)
    : folderFd_(-1), fd_(-1), name_(std::move(name)), path_(folder.path() / name_), size_(0) {
    // Duplicated before anything else: every later openat, unlinkat and renameat goes through this
    // copy, and any failure below must close it.
    folderFd_ = duplicate(folder.descriptor(), path_);
    // O_NONBLOCK: a FIFO in the file's place must not hang the open (it is removed below); it
    // changes nothing for a regular file.
    constexpr int flags = O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int error = 0;  // why the last attempt failed
    // At most two opens. When the first finds a foreign object in the file's place, it is unlinked
    // and the second open creates a fresh empty file. If the second also fails, its error is what
    // gets reported.
    for (int attempt = 0; attempt < 2 && fd_ < 0; ++attempt) {
        const int fd = ::openat(folderFd_, name_.c_str(), flags, 0644);
        struct stat info {};
        // A regular file with exactly one link is accepted as ours; its current length becomes
        // size_, so a resumed download appends after the bytes already there. For example, a 40 MB
        // partial file gives size_ = 40 MB.
        if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1) {
            fd_ = fd;
            size_ = static_cast<std::uint64_t>(info.st_size);
            break;
        }
        // ELOOP: a symbolic link; EISDIR: a directory; or a file that is not ours alone.
        error = fd < 0 ? errno : EEXIST;
        if (fd >= 0) ::close(fd);
        // A directory needs AT_REMOVEDIR to be removed; a non-empty one cannot be, and that errno
        // ends the loop.
        const int removal = error == EISDIR ? AT_REMOVEDIR : 0;
        // ENOENT is tolerated, because nothing may have existed to remove when the open itself
        // failed.
        if (::unlinkat(folderFd_, name_.c_str(), removal) != 0 && errno != ENOENT) {
            error = errno;
            break;
        }
    }
    // A constructor that throws never runs the destructor, so the duplicated folder descriptor is
    // closed here by closeAndFail.
    if (fd_ < 0) {
        errno = error;
        closeAndFail(folderFd_, "cannot create " + path_.string());
    }
}

// Every open or stat failure, permission errors included, becomes "nothing" rather than an error.
// Unlike the constructor, it does not check the link count.
std::optional<PartialFile> PartialFile::openExisting(const Folder& folder,
                                                     const std::string& name) {
    const std::filesystem::path path = folder.path() / name;
    // O_NOFOLLOW makes a symbolic link fail the open with ELOOP, which gives nullopt. O_NONBLOCK
    // keeps a FIFO from blocking the open; such a FIFO is then rejected as not regular.
    const int fd =
        ::openat(folder.descriptor(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    const int folderFd = ::fcntl(folder.descriptor(), F_DUPFD_CLOEXEC, 0);
    // Only this failure throws, after the file descriptor is closed so that nothing leaks.
    if (folderFd < 0) closeAndFail(fd, "cannot open " + path.string());
    // The private constructor takes ownership of both descriptors; from here on the destructor
    // closes them.
    PartialFile file(folderFd, fd, name, path);
    file.size_ = static_cast<std::uint64_t>(info.st_size);
    return file;
}

// The moved-from object is left holding -1 for both descriptors, so its destructor closes nothing.
PartialFile::PartialFile(PartialFile&& other) noexcept
    : folderFd_(std::exchange(other.folderFd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      size_(other.size_) {}

PartialFile::~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    if (folderFd_ >= 0) ::close(folderFd_);
}

// Loops because write() may take fewer bytes than asked; EINTR is retried. size_ grows with each
// write that succeeds, so after a failure it still counts the bytes that did land.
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
    // Because the descriptor was opened with O_APPEND, later appends land at the new end without
    // any seek.
    if (::ftruncate(fd_, 0) != 0) fail("cannot truncate " + path_.string());
    size_ = 0;
}

std::string PartialFile::firstBytes(std::size_t count) const {
    // The count is clamped to the recorded size: asking for 8 bytes of a 5-byte file reads 5. The
    // result is shorter still if the file shrank, because pread then returns 0.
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
    // Uses a 1 MiB buffer read with pread at explicit offsets, so the append descriptor's file
    // position is never moved. Reading stops at the recorded size_ or at end of file.
    std::vector<char> block(1 << 20);
    std::uint64_t offset = 0;
    while (offset < size_) {
        const ssize_t got = ::pread(fd_, block.data(), block.size(), static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("cannot read " + path_.string());
        }
        if (got == 0) break;
        // The callback sees only the bytes pread returned, which can be fewer than the block size.
        consume(context, block.data(), static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
}

// Order matters. Data is made durable with fsync and its inode recorded with fstat before the
// close, then renamed, then the result is verified against that inode.
void PartialFile::commit(const Folder& folder, const std::string& name) {
    const std::filesystem::path target = folder.path() / name;
    struct stat written {};
    if (::fsync(fd_) != 0 || ::fstat(fd_, &written) != 0) fail("cannot flush " + path_.string());
    // fd_ is cleared even when close fails, so the destructor never closes a descriptor number
    // that may already have been reused.
    if (::close(fd_) != 0) {
        fd_ = -1;
        fail("cannot close " + path_.string());
    }
    fd_ = -1;
    if (::renameat(folderFd_, name_.c_str(), folder.descriptor(), name.c_str()) != 0)
        fail("cannot rename to " + target.string());
    // What the name now holds must be the file written, a regular file in `folder`.
    struct stat there {};
    // AT_SYMLINK_NOFOLLOW makes a symbolic link swapped in at the target fail S_ISREG; comparing
    // device and inode with the flushed file catches any other replacement.
    if (::fstatat(folder.descriptor(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0)
        fail("cannot examine " + target.string());
    if (!S_ISREG(there.st_mode) || there.st_dev != written.st_dev ||
        there.st_ino != written.st_ino) {
        errno = EEXIST;
        fail(target.string() + " was replaced while it was stored");
    }
    ::fsync(folder.descriptor());  // the rename itself succeeded; this only hardens it
}

// Errors are ignored so that it can run on failure paths. The folder descriptor stays open until
// the destructor closes it.
void PartialFile::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (folderFd_ >= 0) ::unlinkat(folderFd_, name_.c_str(), 0);
}

}  // namespace engine
