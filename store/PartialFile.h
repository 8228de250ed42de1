// The temporary file a download is written to: appended to with every write error
// reported, then flushed to disk and renamed into place only when whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <type_traits>

namespace engine {

// Failures are std::system_error carrying the errno (ENOSPC, EROFS, EACCES, ...).
class PartialFile {
public:
    // Opens `path` for appending, creating it when missing; bytes already there are kept.
    explicit PartialFile(std::filesystem::path path);
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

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
    // Flushes to disk, closes and renames to `target`, and flushes the directory entry.
    void commit(const std::filesystem::path& target);
    // Closes and deletes the file; never throws.
    void discard() noexcept;

private:
    void readBlocks(void (*consume)(void*, const char*, std::size_t), void* context) const;

    std::filesystem::path path_;
    int fd_;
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
