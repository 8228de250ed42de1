// Runs hub_server.py (the stand-in hub on loopback) for one test and reads its request log.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

class HubServer {
public:
    struct Request {
        std::string server;  // "hub" or "storage"
        std::string method;
        std::string path;
        std::string range;          // "-" when absent
        std::string authorization;  // "-" when absent
    };

    // Serves `root` (owner/repo/file); `faults` as hub_server.py's --fault arguments.
    // With `tlsCertificate` (a PEM file holding certificate and key) both ports speak HTTPS.
    // Throws std::runtime_error when the server does not start.
    HubServer(const std::filesystem::path& root, const std::filesystem::path& workDirectory,
              const std::vector<std::string>& faults = {},
              const std::filesystem::path& tlsCertificate = {});
    ~HubServer();
    HubServer(const HubServer&) = delete;
    HubServer& operator=(const HubServer&) = delete;

    std::string endpoint() const {
        return (secure_ ? "https" : "http") + std::string("://127.0.0.1:") +
               std::to_string(hubPort_);
    }
    void stop();

    std::vector<Request> requests() const;
    // Requests from `server` with `method` whose path (before any query) ends with "/file".
    int count(const std::string& server, const std::string& method, const std::string& file) const;

private:
    pid_t pid_ = -1;
    int hubPort_ = 0;
    bool secure_ = false;
    std::filesystem::path logFile_;
};
