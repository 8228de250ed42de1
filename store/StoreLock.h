// An exclusive advisory lock (flock) on a lock file, held for the object's lifetime, so
// that two processes never download the same model at once.
#pragma once

#include <filesystem>
#include <functional>

namespace engine {

class StoreLock {
public:
    // Returns once the lock is held. When another process holds it, calls `onWait` once
    // and then waits until it is released, calling `whileWaiting` about every 100 ms when
    // given (it may throw to give up). Throws std::system_error.
    StoreLock(const std::filesystem::path& file, const std::function<void()>& onWait,
              const std::function<void()>& whileWaiting = {});
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int fd_;
};

}  // namespace engine
