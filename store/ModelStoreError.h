// The model store's only failure type: what() is the message shown to the user.
#pragma once

#include <stdexcept>
#include <string>

namespace engine {

class ModelStoreError : public std::runtime_error {
public:
    enum class Kind {
        InvalidName,      // the model name cannot name a repository or a directory
        InvalidEndpoint,  // the endpoint is not an http:// or https:// address
        Offline,          // HF_HUB_OFFLINE forbids the download the model still needs
        Network,          // host unreachable, connection dropped, stalled, TLS failure
        Http,             // the server answered with an error status
        Integrity,        // size, checksum or content not what the server announced
        Storage,          // the storage directory cannot be created or written
        DiskFull,         // not enough free space, before or during the download
        Cancelled,        // the caller asked to stop; a partial download is kept for resuming
    };

    ModelStoreError(Kind kind, const std::string& message, long httpStatus = 0)
        : std::runtime_error(message), kind_(kind), httpStatus_(httpStatus) {}

    Kind kind() const noexcept { return kind_; }
    // The status of the answer that failed; 0 when the failure was not an HTTP answer.
    long httpStatus() const noexcept { return httpStatus_; }

private:
    Kind kind_;
    long httpStatus_;
};

}  // namespace engine
