// A directory opened once, so that files are created, opened and renamed relative to it: a
// symbolic link planted in a file's or a subfolder's place is never followed out of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace engine {

// Failures are std::system_error carrying the errno.
class Folder {
public:
    // Opens `path`, which must be a directory (a link to one is followed: the folder itself is
    // the caller's choice).
    explicit Folder(const std::filesystem::path& path);
    ~Folder();
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&&) = delete;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // The subfolder `name`, created when missing. Anything else in its place (a symbolic link,
    // a file) is removed first.
    Folder subfolder(const std::string& name) const;
    // The size of the regular file `name`; nothing when it is missing or anything else (a
    // symbolic link, a directory, a device).
    std::optional<std::uint64_t> regularFileSize(const std::string& name) const;

    int descriptor() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

private:
    Folder(int fd, std::filesystem::path path);

    int fd_;
    std::filesystem::path path_;
};

}  // namespace engine
