// libcurl behind HttpSession: one easy handle reused for every request of a download.
#include "HttpSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <new>

namespace engine {

namespace {

// curl_global_init must run once, before any handle is made. The once_flag makes sure that
// sessions created on several threads share a single call.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per-request state that the three callbacks share through their user pointers. It lives on
// perform's stack, so it is valid only during curl_easy_perform.
struct Transfer {
    CURL* curl = nullptr;
    HttpResponse* response = nullptr;
    HttpBodySink* sink = nullptr;
    bool headOnly = false;
    bool begun = false;
    // Set at the first body byte when the body has nowhere to go. Later chunks are then accepted
    // and dropped.
    bool discarding = false;
    // Watched by the progress callback: cancellation, and the first answer's deadline.
    const std::atomic<bool>* cancel = nullptr;
    // Set by any header line, so once the server has begun to answer, the first-answer deadline no
    // longer applies. Later stalls are left to curl's low-speed limit.
    bool answered = false;
    std::chrono::steady_clock::time_point answerDeadline = std::chrono::steady_clock::time_point::max();
    // Records that the progress callback stopped the transfer because of the deadline, so perform
    // can report a timeout instead of a cancellation.
    bool noAnswer = false;
};

// Strips whitespace at both ends, including the CR LF that ends each header line. For example, "
// 42\r\n" becomes "42".
std::string trimmed(std::string text) {
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    return text;
}

// curl calls this once per header line: the status line, each field, and the final blank line.
// Returning the full length lets the transfer go on. If a field name repeats, the last value wins.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer->answered = true;
    std::string line(data, length);
    // rfind with position 0 is a prefix test: it can match only at the start of the line.
    if (line.rfind("HTTP/", 0) == 0) {
        // A new answer (after an interim 1xx): forget the previous one's headers.
        transfer->response->headers.clear();
        return length;
    }
    const auto colon = line.find(':');
    // The blank line that ends the headers has no colon and is skipped here.
    if (colon == std::string::npos) return length;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // For example, "Content-Length: 42\r\n" is stored as "content-length" mapped to "42".
    transfer->response->headers[name] = trimmed(line.substr(colon + 1));
    return length;
}

// Decides at the first body byte whether the body belongs to the sink.
bool startBody(Transfer& transfer) {
    // Set first, so that onBody calls this only once per transfer.
    transfer.begun = true;
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.response->status = status;
    // Without a sink, or for a non-2xx answer such as a redirect's or an error page's body, the
    // bytes are read and thrown away. In that case, begin is never called.
    transfer.discarding = transfer.sink == nullptr || status < 200 || status >= 300;
    if (transfer.discarding) return true;
    return transfer.sink->begin(*transfer.response);
}

// A non-zero return makes curl abort with CURLE_ABORTED_BY_CALLBACK. The four byte counters are
// not used.
int onTransferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->cancel && transfer->cancel->load()) return 1;
    if (!transfer->answered && std::chrono::steady_clock::now() >= transfer->answerDeadline) {
        transfer->noAnswer = true;
        return 1;
    }
    return 0;
}

// Returning less than `length` makes curl end the transfer with a write error. sinkStopped lets
// the caller tell a refusing sink apart from a network fault.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (!transfer->begun && !startBody(*transfer)) {
        transfer->response->sinkStopped = true;
        return 0;
    }
    if (transfer->discarding) return length;
    if (!transfer->sink->write(data, length)) {
        transfer->response->sinkStopped = true;
        return 0;
    }
    // Counts only the bytes the sink accepted. Discarded bodies add nothing.
    transfer->response->bodyBytes += length;
    return length;
}

}  // namespace

std::string HttpResponse::header(const std::string& lowerCaseName) const {
    const auto found = headers.find(lowerCaseName);
    return found == headers.end() ? std::string() : found->second;
}

// At most 19 digits keeps the value below 10^19, which fits in 64 bits, so stoull cannot overflow.
// For example, "1024" gives 1024, while "-1", "1e3" and "" give nothing.
std::optional<std::uint64_t> HttpResponse::number(const std::string& lowerCaseName) const {
    const std::string text = header(lowerCaseName);
    if (text.empty() || text.size() > 19 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoull(text);
}

// A name that does not resolve (host or proxy), or a refused connection: nothing was exchanged
// with the server.
bool HttpResponse::connectionFailed() const {
    return curlCode == CURLE_COULDNT_RESOLVE_HOST || curlCode == CURLE_COULDNT_CONNECT ||
           curlCode == CURLE_COULDNT_RESOLVE_PROXY;
}

bool HttpResponse::timedOut() const {
    return curlCode == CURLE_OPERATION_TIMEDOUT;
}

bool HttpResponse::cancelled() const {
    return curlCode == CURLE_ABORTED_BY_CALLBACK;
}

bool HttpResponse::tlsFailed() const {
    return curlCode == CURLE_SSL_CONNECT_ERROR || curlCode == CURLE_PEER_FAILED_VERIFICATION ||
           curlCode == CURLE_SSL_CERTPROBLEM || curlCode == CURLE_SSL_CIPHER ||
           curlCode == CURLE_SSL_CACERT_BADFILE || curlCode == CURLE_SSL_ISSUER_ERROR;
}

HttpSession::HttpSession(const HttpTimeouts& timeouts, const std::atomic<bool>* cancel)
    : curl_(nullptr), timeouts_(timeouts), cancel_(cancel) {
    initialiseCurlOnce();
    curl_ = curl_easy_init();
    // A failed handle creation is reported as an allocation failure.
    if (curl_ == nullptr) throw std::bad_alloc();
}

HttpSession::~HttpSession() {
    curl_easy_cleanup(static_cast<CURL*>(curl_));
}

HttpResponse HttpSession::perform(const HttpRequest& request, HttpBodySink* sink) {
    CURL* curl = static_cast<CURL*>(curl_);
    // Clears the options of the previous request, such as a Range or NOBODY, which would otherwise
    // carry over to this one.
    curl_easy_reset(curl);

    HttpResponse response;
    // The aggregate fills the fields in declaration order: handle, response, sink, headOnly. The
    // rest keep their defaults.
    Transfer transfer{curl, &response, sink, request.headOnly};
    transfer.cancel = cancel_;
    if (timeouts_.firstByte.count() > 0)
        transfer.answerDeadline = std::chrono::steady_clock::now() + timeouts_.firstByte;
    // curl writes its error text into this buffer during the transfer, so the buffer must stay
    // alive until perform returns.
    char errorText[CURL_ERROR_SIZE] = {};

    curl_slist* headers = nullptr;
    // Asks for no content encoding, so the body bytes are the stored file's bytes, and the sizes
    // and digests announced for the file match what is written.
    headers = curl_slist_append(headers, "Accept-Encoding: identity");
    headers = curl_slist_append(headers, "User-Agent: lumvo-model-store/1");
    std::string authorization;
    if (!request.bearerToken.empty()) {
        authorization = "Authorization: Bearer " + request.bearerToken;
        headers = curl_slist_append(headers, authorization.c_str());
    }

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Only HTTP and HTTPS are allowed, including for any URL a caller takes from a redirect.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A 3xx answer comes back as it is, with its target in redirectUrl.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which matters when the session runs on a
    // thread other than the main one.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeouts_.connect.count()));
    // A transfer slower than this many bytes per second for lowSpeedTime seconds ends with
    // CURLE_OPERATION_TIMEDOUT.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, timeouts_.lowSpeedBytesPerSecond);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(timeouts_.lowSpeedTime.count()));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    if (request.headOnly) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (request.timeLimit.count() > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeLimit.count()));
    if (!timeouts_.caBundle.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, timeouts_.caBundle.c_str());
    // Called at least once a second, also while the transfer is stalled.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    std::string range;
    // A start of 0 sends no Range header and asks for the whole file. For example, 100 gives
    // "100-", meaning byte 100 to the end.
    if (request.rangeStart > 0) {
        range = std::to_string(request.rangeStart) + "-";
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    }

    const CURLcode code = curl_easy_perform(curl);
    // The list is freed only after the transfer, because curl reads it while performing.
    curl_slist_free_all(headers);
    // The handle must not keep pointing at the freed header list.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

    response.curlCode = code;
    // curl's error buffer is usually more specific than the generic text for the code. The generic
    // text is used when the buffer is empty.
    if (code != CURLE_OK)
        response.curlMessage = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
    // The progress callback made curl report CURLE_ABORTED_BY_CALLBACK. Rewriting the code makes
    // cancelled() false and timedOut() true.
    if (transfer.noAnswer) {
        // Stopped by the first-answer deadline, not by the caller: a timeout.
        response.curlCode = CURLE_OPERATION_TIMEDOUT;
        response.curlMessage =
            "no answer within " + std::to_string(timeouts_.firstByte.count()) + " s";
    }
    // Read again here because startBody runs only when a body byte arrives, which never happens
    // for a HEAD request or an empty body.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    // With redirects off, curl still works out the absolute URL that it would have followed.
    if (char* target = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr)
        response.redirectUrl = target;
    // An empty 2xx body still opens (and so creates or truncates) the sink's file.
    if (code == CURLE_OK && !request.headOnly && !transfer.begun && response.status >= 200 &&
        response.status < 300 && sink != nullptr && !sink->begin(response))
        response.sinkStopped = true;
    return response;
}

std::string HttpSession::origin(const std::string& url) {
    CURLU* handle = curl_url();
    if (handle == nullptr) return {};
    std::string result;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        std::string lowerHost = host;
        std::transform(lowerHost.begin(), lowerHost.end(), lowerHost.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        result = std::string(scheme) + "://" + lowerHost + ":" + port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(handle);
    return result;
}

// Falls back to the whole URL when it cannot be parsed, so error messages still name something.
std::string HttpSession::host(const std::string& url) {
    CURLU* handle = curl_url();
    if (handle == nullptr) return url;
    std::string result = url;
    char* host = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK)
        result = host;
    curl_free(host);
    curl_url_cleanup(handle);
    return result;
}

}  // namespace engine
