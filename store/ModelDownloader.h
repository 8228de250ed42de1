// Fetches every file of one model into its directory: metadata first, then a free-space
// check, then each file through a temporary name, resumed and verified. The caller holds
// the model's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Folder.h"
#include "HttpSession.h"
#include "ModelStore.h"
#include "RemoteFile.h"

namespace engine {

class DownloadProgress;
class PartialFile;

class ModelDownloader {
public:
    ModelDownloader(const ModelStoreOptions& options, std::string name, std::string repository,
                    std::filesystem::path directory, ProgressCallback progress, LogCallback log,
                    const std::atomic<bool>* cancel = nullptr);

    // Downloads and verifies what is missing, then writes the completeness marker.
    // Throws ModelStoreError.
    void run();

    // The error for a failed file-system call on the storage directory (errno `error`).
    static ModelStoreError storageError(const std::filesystem::path& path, int error,
                                        const std::string& name, const std::string& repository);

private:
    std::optional<RemoteFile> fetchMetadata(const std::string& file, bool required);
    std::vector<RemoteFile> plan();
    bool alreadyPresent(const RemoteFile& file);
    void checkFreeSpace(const std::vector<RemoteFile>& files);
    void download(const RemoteFile& file, DownloadProgress& progress);
    void checkContent(const RemoteFile& file, const PartialFile& part);

    template <typename Result, typename Operation>
    Result withRetries(const std::string& file, Operation operation);

    std::string fileUrl(const std::string& file) const;
    std::string tokenFor(const std::string& url) const;
    // The name in the model's .partial folder that `file` is downloaded to.
    static std::string partialName(const RemoteFile& file);
    // The model's directory, opened on first use; throws the storage error.
    const Folder& folder();

    // Throw the error for a failed exchange; retryable ones as a transient error.
    [[noreturn]] void failTransport(const std::string& file, const std::string& url,
                                    const HttpResponse& response, std::uint64_t done,
                                    std::optional<std::uint64_t> size) const;
    // Throw the error for a file that did not arrive within `allowed`.
    [[noreturn]] void failDeadline(const RemoteFile& file, std::uint64_t done,
                                   std::chrono::milliseconds allowed) const;
    [[noreturn]] void failStatus(const std::string& file, const std::string& url,
                                 long status) const;
    std::string couldNotDownload(const std::string& file) const;
    // Throws Cancelled when the caller asked to stop.
    void checkCancelled(const std::string& file) const;

    const ModelStoreOptions& options_;
    std::string name_;
    std::string repository_;
    std::filesystem::path directory_;
    ProgressCallback progressCallback_;
    LogCallback log_;
    const std::atomic<bool>* cancel_;
    HttpSession session_;
    std::string endpointOrigin_;
    std::optional<Folder> folder_;
};

}  // namespace engine
