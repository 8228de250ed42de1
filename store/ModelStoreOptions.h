// Settings of the model store: where models come from, where they are kept, how long to
// wait. Defaults come from the environment the way the hub's own tools read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace engine {

struct ModelStoreOptions {
    // Base URL of the hub, without a trailing slash; files are fetched from
    // {endpoint}/{repository}/resolve/main/{file}.
    std::string endpoint = "https://huggingface.co";
    // True: never touch the network; a model that is not complete on disk is an error.
    bool offline = false;
    // Models live in root/<model name>/.
    std::filesystem::path root;
    // Sent as a bearer token to the endpoint's own host only, never to a redirect target.
    std::string token;
    // PEM file of the certificate authorities to trust for HTTPS; empty: the system's.
    std::filesystem::path caBundle;

    // An unreachable hub fails within about half a minute over all attempts: four of
    // connectTimeout (or firstByteTimeout for a server that accepts and never answers) plus
    // the retry delays of 1, 2 and 4 s.
    std::chrono::seconds connectTimeout{5};
    std::chrono::seconds firstByteTimeout{5};
    // A transfer slower than lowSpeedBytesPerSecond for lowSpeedTime is a stall.
    long lowSpeedBytesPerSecond = 1024;
    std::chrono::seconds lowSpeedTime{30};
    // A file must arrive, over all its attempts in one ensureModel call, within
    // transferAllowance plus its size at minimumAverageBytesPerSecond (large-v3's 3 GB: about
    // 13 hours); what arrived is kept for the next call. A server that keeps a transfer just
    // above the stall rate is cut off this way.
    std::chrono::seconds transferAllowance{120};
    long minimumAverageBytesPerSecond = 64 * 1024;
    // A file whose size the server does not announce (it announces a digest) may be at most
    // this long.
    std::uint64_t maxUnannouncedBytes = std::uint64_t(64) << 20;
    // Attempts per file within one ensureModel call for dropped connections, stalls and
    // 5xx answers; the delay before the second attempt, doubled for each further one.
    int maxAttempts = 4;
    std::chrono::milliseconds firstRetryDelay{1000};

    // HF_ENDPOINT, HF_HUB_OFFLINE, HF_TOKEN, XDG_DATA_HOME (else HOME/.local/share),
    // SSL_CERT_FILE.
    static ModelStoreOptions fromEnvironment();
    // The same, reading variables through `lookup` (nullptr: unset).
    static ModelStoreOptions fromEnvironment(const std::function<const char*(const char*)>& lookup);
};

}  // namespace engine
