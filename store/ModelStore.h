// The engine's model store: turns a model name into a complete local model directory,
// downloading what is missing from the hub (resumable, verified, one process at a time).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "ModelStoreError.h"
#include "ModelStoreOptions.h"

namespace engine {

// Bytes done and total for the whole model; called on the thread of ensureModel, at most
// about once per MiB. `total` is 0 while no size is known. Must not throw.
using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;
// One diagnostic line, "[Lumvo] " prefix included; called on the thread of ensureModel.
// Must not throw. Empty: lines go to standard output.
using LogCallback = std::function<void(const std::string& line)>;

class ModelStore {
public:
    explicit ModelStore(ModelStoreOptions options = ModelStoreOptions::fromEnvironment());

    const ModelStoreOptions& options() const { return options_; }

    // The directory of the complete model `name`, fetching what is missing first. A model
    // already complete on disk is returned without any network access. Blocks (call it
    // from a worker thread); throws ModelStoreError. Setting `*cancel` (from any thread)
    // stops a download or a wait for another process within about a second (Cancelled);
    // what was downloaded is kept for the next call.
    std::filesystem::path ensureModel(const std::string& name,
                                      const ProgressCallback& progress = {},
                                      const LogCallback& log = {},
                                      const std::atomic<bool>* cancel = nullptr) const;

    // root/<name>; throws ModelStoreError (InvalidName).
    std::filesystem::path modelDirectory(const std::string& name) const;
    bool isComplete(const std::string& name) const;
    // For a model that failed to load: it no longer counts as complete, so that the next
    // ensureModel checks each of its files against the server and fetches again those that
    // differ. Throws ModelStoreError (InvalidName, Storage).
    void markIncomplete(const std::string& name) const;

    // "openai_whisper-large-v3" -> "openai/whisper-large-v3": the first "_" becomes "/".
    // Throws ModelStoreError (InvalidName) for names that are not plain file names.
    static std::string repositoryFor(const std::string& name);

private:
    ModelStoreOptions options_;
};

}  // namespace engine
