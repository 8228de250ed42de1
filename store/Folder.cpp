// Directory descriptors and the *at() calls relative to them.
#include "Folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace engine {

namespace {

// Builds the exception from the current errno, so it has to be called right after the failing
// system call, before any other call can overwrite errno.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

Folder::Folder(const std::filesystem::path& path) : fd_(-1), path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) fail("cannot open " + path.string());
}

// Takes over an already open descriptor, which the destructor closes. Only subfolder uses it.
Folder::Folder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

// The moved-from folder is left holding -1, so its destructor closes nothing.
Folder::Folder(Folder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Folder Folder::subfolder(const std::string& name) const {
    const std::filesystem::path path = path_ / name;
    // There are at most two passes. The first may remove a link or file that holds the name. The
    // second creates and opens the real directory. If something takes the name again in between,
    // the loop ends and the call fails below.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::mkdirat(fd_, name.c_str(), 0755) != 0 && errno != EEXIST)
            fail("cannot create " + path.string());
        const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return Folder(fd, path);
        // ELOOP: a symbolic link; ENOTDIR: a file. Either is removed and the folder made anew.
        if ((errno != ELOOP && errno != ENOTDIR) || ::unlinkat(fd_, name.c_str(), 0) != 0)
            fail("cannot open " + path.string());
    }
    // fail reports errno. After the loop, errno still holds the openat error, so it is set here so
    // that the name counts as taken.
    errno = EEXIST;
    fail("cannot create " + path.string());
}

std::optional<std::uint64_t> Folder::regularFileSize(const std::string& name) const {
    struct stat info {};
    // With AT_SYMLINK_NOFOLLOW, a link reports its own type and so fails S_ISREG, even when it
    // points at a regular file.
    if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace engine
