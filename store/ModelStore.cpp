// Model store front: names, directories, the completeness check, offline mode and the lock.
#include "ModelStore.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <system_error>

#include "HttpSession.h"
#include "ModelDownloader.h"
#include "ModelManifest.h"
#include "StoreLock.h"

namespace engine {

namespace {

// Accepts a non-empty name made only of ASCII letters, digits, '-', '_' and '.', not starting with
// '.' and without "..". That keeps it usable as a single path component under root.
// "openai_whisper-large-v3" passes, while "../x", ".hidden" and "a b" fail.
bool isPlainName(const std::string& text) {
    if (text.empty() || text.front() == '.' || text.find("..") != std::string::npos) return false;
    for (const char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!allowed) return false;
    }
    return true;
}

// The static mutex serialises the default log output, so lines from concurrent ensureModel calls
// do not interleave.
void writeToStandardOutput(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::cout << line << std::endl;
}

}  // namespace

ModelStore::ModelStore(ModelStoreOptions options) : options_(std::move(options)) {
    while (!options_.endpoint.empty() && options_.endpoint.back() == '/')
        options_.endpoint.pop_back();
}

std::string ModelStore::repositoryFor(const std::string& name) {
    const auto underscore = name.find('_');
    // The first '_' must have something before it and after it, and must not be followed by '.'.
    // So "a_b" is valid, while "_b", "a_" and "a_.b" are rejected. A name without '_' is valid as
    // it stands.
    const bool valid =
        isPlainName(name) &&
        (underscore == std::string::npos ||
         (underscore > 0 && underscore + 1 < name.size() && name[underscore + 1] != '.'));
    if (!valid)
        throw ModelStoreError(ModelStoreError::Kind::InvalidName,
                              "The model name \"" + name +
                                  "\" is not valid: expected the form owner_model, for example "
                                  "\"openai_whisper-large-v3\", using letters, digits, '-', "
                                  "'_' and '.' only");
    std::string repository = name;
    // Only the first underscore becomes '/': "a_b_c" gives "a/b_c", and "model" stays "model".
    if (underscore != std::string::npos) repository[underscore] = '/';
    return repository;
}

std::filesystem::path ModelStore::modelDirectory(const std::string& name) const {
    // Called only so that an invalid name throws InvalidName before a path is built.
    repositoryFor(name);
    return options_.root / name;
}

bool ModelStore::isComplete(const std::string& name) const {
    return ModelManifest::isComplete(modelDirectory(name));
}

void ModelStore::markIncomplete(const std::string& name) const {
    const std::filesystem::path directory = modelDirectory(name);
    try {
        ModelManifest::remove(directory);
    } catch (const std::system_error& failure) {
        // The std::system_error is rethrown as the store's storage error, carrying its numeric
        // code.
        throw ModelDownloader::storageError(directory, failure.code().value(), name,
                                            repositoryFor(name));
    }
}

std::filesystem::path ModelStore::ensureModel(const std::string& name,
                                              const ProgressCallback& progress,
                                              const LogCallback& log,
                                              const std::atomic<bool>* cancel) const {
    const std::string repository = repositoryFor(name);
    const std::filesystem::path directory = options_.root / name;
    const LogCallback emit = log ? log : LogCallback(writeToStandardOutput);

    // This fast path needs no lock, no endpoint and no network, which is what lets offline mode
    // serve complete models.
    if (ModelManifest::isComplete(directory)) return directory;
    if (options_.offline)
        throw ModelStoreError(
            ModelStoreError::Kind::Offline,
            "The model " + name + " (repository " + repository + ") is not in " +
                directory.string() +
                " and HF_HUB_OFFLINE=1 forbids downloading it: unset HF_HUB_OFFLINE so "
                "that it can be downloaded once");
    if (HttpSession::origin(options_.endpoint).empty() ||
        (options_.endpoint.rfind("https://", 0) != 0 && options_.endpoint.rfind("http://", 0) != 0))
        throw ModelStoreError(ModelStoreError::Kind::InvalidEndpoint,
                              "Cannot download the model " + name + " (repository " + repository +
                                  "): the endpoint \"" + options_.endpoint +
                                  "\" (HF_ENDPOINT) is not an http:// or https:// address");

    std::error_code error;
    // The directory must exist before locking, because the lock file lives inside it.
    std::filesystem::create_directories(directory, error);
    if (error) throw ModelDownloader::storageError(directory, error.value(), name, repository);

    try {
        const auto checkCancelled = [&] {
            if (cancel != nullptr && cancel->load())
                throw ModelStoreError(ModelStoreError::Kind::Cancelled,
                                      "Loading the model " + name + " was cancelled");
        };
        // The wait callback logs that another process holds the lock. The cancel check is passed
        // only when a flag was given, so a wait without one cannot be cancelled.
        StoreLock lock(
            directory / ".lock",
            [&] {
                emit("[Lumvo] Waiting for another Lumvo process to finish downloading " + name);
            },
            cancel != nullptr ? std::function<void()>(checkCancelled) : std::function<void()>());
        // The completeness check is repeated after the lock is taken, because another process may
        // have finished the model while this one waited.
        if (ModelManifest::isComplete(directory)) {
            emit("[Lumvo] Model " + name + " is now complete in " + directory.string());
            return directory;
        }
        // The download runs while `lock` is still in scope, which is the lock the downloader
        // expects its caller to hold.
        ModelDownloader(options_, name, repository, directory, progress, emit, cancel).run();
    } catch (const std::system_error& failure) {
        // File-system failures from directory creation, locking or downloading all become the same
        // storage error for this model.
        throw ModelDownloader::storageError(directory, failure.code().value(), name, repository);
    }
    return directory;
}

}  // namespace engine
