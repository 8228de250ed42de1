// The temporary file a download is written to: appended to with every write error
// reported, then flushed to disk and renamed into place only when whole. Files are opened
// relative to their folder and never through a symbolic link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "Folder.h"

namespace engine {

// Failures are std::system_error carrying the errno (ENOSPC, EROFS, EACCES, ...).
class PartialFile {
public:
    // Opens `name` in `folder` for appending, creating it when missing; bytes already there
    // are kept. Anything else in its place (a symbolic link, a directory, or a file with more
    // than one name, such as a hard link to a file elsewhere) is removed and the file starts
    // empty, so that nothing outside the folder is ever written.
    PartialFile(const Folder& folder, std::string name);
    // The regular file `name` in `folder`, read-only; nothing when it is missing or is
    // anything else (a symbolic link is not followed).
    static std::optional<PartialFile> openExisting(const Folder& folder, const std::string& name);
    ~PartialFile();
    PartialFile(PartialFile&& other) noexcept;
    PartialFile& operator=(PartialFile&&) = delete;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // The file's path, for messages.
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return size_; }

    void append(const char* data, std::size_t size);
    // Drops every byte: the download starts over.
    void truncate();
    // Up to `count` bytes from the start of the file.
    std::string firstBytes(std::size_t count) const;
    // Reads the bytes written so far, in blocks, to `consume(data, size)`.
    template <typename Consumer>
    void readBack(Consumer&& consume) const;
    // Flushes to disk, closes and renames to `name` in `folder`, flushes that folder, and
    // checks that what now has that name is this regular file.
    void commit(const Folder& folder, const std::string& name);
    // Closes and deletes the file; never throws.
    void discard() noexcept;

private:
    PartialFile(int folderFd, int fd, std::string name, std::filesystem::path path);
    void readBlocks(void (*consume)(void*, const char*, std::size_t), void* context) const;

    int folderFd_;  // a descriptor of its own for the folder, for the rename and the removal
    int fd_;
    std::string name_;
    std::filesystem::path path_;
    std::uint64_t size_;
};

template <typename Consumer>
void PartialFile::readBack(Consumer&& consume) const {
    readBlocks(
        [](void* context, const char* data, std::size_t size) {
            (*static_cast<std::remove_reference_t<Consumer>*>(context))(data, size);
        },
        &consume);
}

}  // namespace engine
