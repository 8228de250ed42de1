// One HTTP request at a time over a reused libcurl handle. No redirect is followed here:
// the caller decides, hop by hop, where to go and whether the token goes along.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace engine {

struct HttpRequest {
    std::string url;
    bool headOnly = false;
    std::string bearerToken;                 // empty: no Authorization header
    std::uint64_t rangeStart = 0;            // above 0: ask for the bytes from here to the end
    std::chrono::milliseconds timeLimit{0};  // above 0: the whole exchange ends by then (timed out)
};

struct HttpResponse {
    int curlCode = 0;  // CURLcode; 0 when the exchange completed
    std::string curlMessage;
    long status = 0;
    std::map<std::string, std::string> headers;  // of the last answer, names in lower case
    std::string redirectUrl;                     // absolute target of a 3xx answer
    std::uint64_t bodyBytes = 0;                 // delivered to the sink
    bool sinkStopped = false;  // the sink refused data; its own error explains why

    // The header's value, or "" when absent.
    std::string header(const std::string& lowerCaseName) const;
    // The header's value as a decimal count; nothing when absent or not a plain number.
    std::optional<std::uint64_t> number(const std::string& lowerCaseName) const;
    bool connectionFailed() const;  // the host could not be reached at all
    bool timedOut() const;
    bool cancelled() const;  // stopped because the session's cancel flag was set
    bool tlsFailed() const;  // handshake or certificate verification failed
};

// Receives the body of a successful (2xx) answer to a GET; called on the requesting thread.
class HttpBodySink {
public:
    virtual ~HttpBodySink() = default;
    // The answer's status and headers, before its first body byte. False stops the transfer.
    virtual bool begin(const HttpResponse& head) = 0;
    // False stops the transfer.
    virtual bool write(const char* data, std::size_t size) = 0;
};

struct HttpTimeouts {
    std::chrono::seconds connect{5};
    long lowSpeedBytesPerSecond = 1024;
    std::chrono::seconds lowSpeedTime{30};
    std::string caBundle;  // PEM file of trusted authorities; empty: the system's
    // A server that accepts the connection but sends no answer for this long (from the start
    // of the request) has timed out; zero: no such limit.
    std::chrono::seconds firstByte{5};
};

class HttpSession {
public:
    // A transfer stops within about a second once `*cancel` is true (when given).
    explicit HttpSession(const HttpTimeouts& timeouts, const std::atomic<bool>* cancel = nullptr);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Bodies of non-2xx answers are discarded; `sink` may be null for HEAD requests.
    HttpResponse perform(const HttpRequest& request, HttpBodySink* sink);

    // "scheme://host:port" of an absolute URL, with the scheme's default port filled in;
    // "" when it cannot be parsed.
    static std::string origin(const std::string& url);
    static std::string host(const std::string& url);

private:
    void* curl_;
    HttpTimeouts timeouts_;
    const std::atomic<bool>* cancel_;
};

}  // namespace engine
