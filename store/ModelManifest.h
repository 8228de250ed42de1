// The marker written last into a model directory, after every file verified: which files
// make up the model and their sizes. Its presence is what makes a model complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace engine {

struct ManifestEntry {
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex of the file's content
};

class ModelManifest {
public:
    static constexpr const char* fileName = ".lumvo-complete";

    // The entries, or nothing when the marker is missing or unreadable.
    static std::optional<std::vector<ManifestEntry>> read(const std::filesystem::path& directory);
    // True when the marker exists and every file it lists is present with its size.
    static bool isComplete(const std::filesystem::path& directory);
    // Writes the marker atomically (temporary file, flush, rename). Throws std::system_error.
    static void write(const std::filesystem::path& directory, const std::string& repository,
                      const std::vector<ManifestEntry>& entries);
    // Removes the marker, so that the model counts as incomplete and its files are checked
    // against the server (and fetched again where they differ) on the next ensureModel. Throws
    // std::system_error; a missing marker is no error.
    static void remove(const std::filesystem::path& directory);
};

}  // namespace engine
