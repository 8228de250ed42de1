// Reading and writing the completeness marker. Format, one record a line:
//   lumvo-model 1
//   repository <owner/name>
//   file <size> <sha256 or -> <name>
#include "ModelManifest.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "PartialFile.h"

namespace engine {

// Returns nothing when the marker cannot be opened, its first line is not exactly the header, any
// "file" record fails to parse, or no file records exist. Lines of any other kind, such as
// "repository", are skipped. Each field is read with `>>`, so a name stops at the first
// whitespace.
std::optional<std::vector<ManifestEntry>> ModelManifest::read(
    const std::filesystem::path& directory) {
    std::ifstream in(directory / fileName);
    if (!in) return std::nullopt;
    std::string line;
    if (!std::getline(in, line) || line != "lumvo-model 1") return std::nullopt;
    std::vector<ManifestEntry> entries;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind != "file") continue;
        ManifestEntry entry;
        if (!(fields >> entry.size >> entry.sha256 >> entry.name)) return std::nullopt;
        // "-" is how write records a missing hash, so it is read back as an empty string, the
        // inverse of the mapping in write.
        if (entry.sha256 == "-") entry.sha256.clear();
        entries.push_back(std::move(entry));
    }
    // A marker that lists no files is treated like a missing one, so isComplete reports false for
    // it.
    if (entries.empty()) return std::nullopt;
    return entries;
}

bool ModelManifest::isComplete(const std::filesystem::path& directory) {
    const auto entries = read(directory);
    if (!entries) return false;
    for (const ManifestEntry& entry : *entries) {
        std::error_code error;
        // The error_code overload turns a missing or unreadable file into false instead of an
        // exception. Only sizes are compared here, never hashes.
        const auto size = std::filesystem::file_size(directory / entry.name, error);
        if (error || size != entry.size) return false;
    }
    return true;
}

void ModelManifest::write(const std::filesystem::path& directory, const std::string& repository,
                          const std::vector<ManifestEntry>& entries) {
    std::ostringstream text;
    text << "lumvo-model 1\nrepository " << repository << '\n';
    for (const ManifestEntry& entry : entries)
        text << "file " << entry.size << ' ' << (entry.sha256.empty() ? "-" : entry.sha256) << ' '
             << entry.name << '\n';
    const std::string content = text.str();
    const Folder folder(directory);
    // The text goes to fileName + ".tmp" first and commit then places it under fileName. On any
    // failure the temporary is discarded and the original exception is rethrown.
    PartialFile file(folder, std::string(fileName) + ".tmp");
    try {
        file.truncate();
        file.append(content.data(), content.size());
        file.commit(folder, fileName);
    } catch (...) {
        file.discard();
        throw;
    }
}

void ModelManifest::remove(const std::filesystem::path& directory) {
    std::error_code error;
    // The error_code overload reports no error when the marker does not exist, so only a real
    // removal failure throws.
    std::filesystem::remove(directory / fileName, error);
    if (error) throw std::system_error(error, "cannot remove " + (directory / fileName).string());
}

}  // namespace engine
