// flock-based inter-process lock.
#include "StoreLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace engine {

// Opens the file, creating it if needed, then tries a non-blocking exclusive flock first, so that
// onWait runs only when another holder already has the lock, before blocking.
StoreLock::StoreLock(const std::filesystem::path& file, const std::function<void()>& onWait)
    : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), file.string());
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    // Any error other than contention closes the descriptor before throwing, since a constructor
    // that throws never runs the destructor.
    if (errno != EWOULDBLOCK) {
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), file.string());
    }
    if (onWait) onWait();
    while (::flock(fd_, LOCK_EX) != 0) {
        // A signal interrupting the blocking wait just restarts it.
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), file.string());
    }
}

StoreLock::~StoreLock() {
    // Closing the descriptor releases the lock.
    ::close(fd_);
}

}  // namespace engine
