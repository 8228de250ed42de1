// flock-based inter-process lock.
#include "StoreLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace engine {

// O_CREAT lets the first process create the lock file. The descriptor is opened in the
// initializer, so every failure path below must close it itself, because a throwing constructor
// runs no destructor.
StoreLock::StoreLock(const std::filesystem::path& file, const std::function<void()>& onWait,
                     const std::function<void()>& whileWaiting)
    : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), file.string());
    // Uncontended case: the non-blocking attempt succeeds, and neither callback is ever called.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK) {
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), file.string());
    }
    // Called only when the lock is contended, before any waiting starts.
    if (onWait) onWait();
    // With whileWaiting, the lock is polled every 100 ms so the callback can run and throw to give
    // up. The catch closes the descriptor and then rethrows.
    if (whileWaiting) {
        try {
            while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
                if (errno != EWOULDBLOCK && errno != EINTR)
                    throw std::system_error(errno, std::generic_category(), file.string());
                whileWaiting();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        } catch (...) {
            ::close(fd_);
            throw;
        }
        return;
    }
    // Without whileWaiting, this is a blocking flock that is restarted after EINTR from a signal.
    while (::flock(fd_, LOCK_EX) != 0) {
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
