// The download of one model: metadata, free space, resumable verified transfers, marker.
#include "ModelDownloader.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Digest.h"
#include "DownloadProgress.h"
#include "DownloadSink.h"
#include "ModelManifest.h"
#include "PartialFile.h"
#include "engine/io/BoundedJson.h"
#include "engine/io/ModelConfig.h"
#include "engine/io/SafetensorsIndex.h"

namespace engine {

namespace {

using Kind = ModelStoreError::Kind;

// Each loop allows the first request plus up to this many redirects, which makes 11 requests in
// all.
constexpr int maxRedirects = 10;

// A missing required file is an error. A missing optional file (404) is skipped.
const char* const requiredFiles[] = {"config.json", "tokenizer.json"};
const char* const optionalFiles[] = {"generation_config.json", "preprocessor_config.json"};
const char* const weightsFile = "model.safetensors";
const char* const indexFile = "model.safetensors.index.json";
// Downloads in progress live here under partialName until they pass every check. The directory is
// removed once the manifest is written.
const char* const partialDirectory = ".partial";
// The largest JSON file the engine reads (tokenizer.json); a larger one is no model's.
constexpr std::uint64_t maxJsonBytes = kMaxTokenizerBytes;

// A failure worth another attempt within the same call: dropped connection, stall, 5xx.
class TransientError : public ModelStoreError {
public:
    using ModelStoreError::ModelStoreError;
};

// Accepts lower case only, at an exact length. Callers pass 64 for a SHA-256 hex digest and 40 for
// a git blob id. etagValue lower-cases before this check.
bool isHex(const std::string& text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// "W/\"abc\"" -> "abc", lower-cased.
std::string etagValue(std::string etag) {
    // The weak marker is stripped only at the start. Quotes are removed wherever they appear.
    if (etag.rfind("W/", 0) == 0) etag.erase(0, 2);
    etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
    std::transform(etag.begin(), etag.end(), etag.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return etag;
}

// 300 and 304 are not in this list, so they reach the 3xx branch of failStatus.
bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Only a move away from HTTPS counts as a downgrade. An HTTP-to-HTTP redirect passes. The prefix
// test is case-sensitive.
bool isSecureDowngrade(const std::string& from, const std::string& to) {
    return from.rfind("https:", 0) == 0 && to.rfind("https:", 0) != 0;
}

// A URL for a message: without its query, which may carry a storage signature, and cut short
// (a redirect's target is the server's to choose).
std::string withoutQuery(const std::string& url) {
    return excerpt(url.substr(0, url.find('?')), 200);
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// The endpoint's origin is computed once. tokenFor and fetchMetadata compare every hop's URL
// against it. When the endpoint cannot be parsed, the origin is empty and no token is ever sent.
ModelDownloader::ModelDownloader(const ModelStoreOptions& options, std::string name,
                                 std::string repository, std::filesystem::path directory,
                                 ProgressCallback progress, LogCallback log,
                                 const std::atomic<bool>* cancel)
    : options_(options),
      name_(std::move(name)),
      repository_(std::move(repository)),
      directory_(std::move(directory)),
      progressCallback_(std::move(progress)),
      log_(std::move(log)),
      cancel_(cancel),
      session_(HttpTimeouts{options.connectTimeout, options.lowSpeedBytesPerSecond,
                            options.lowSpeedTime, options.caBundle.string(),
                            options.firstByteTimeout},
               cancel),
      endpointOrigin_(HttpSession::origin(options.endpoint)) {}

// Returns instead of throwing, so each caller writes `throw`. ENOSPC and EDQUOT become DiskFull;
// any other errno becomes Storage.
ModelStoreError ModelDownloader::storageError(const std::filesystem::path& path, int error,
                                              const std::string& name,
                                              const std::string& repository) {
    const std::string reason = std::strerror(error);
    if (error == ENOSPC || error == EDQUOT)
        return ModelStoreError(Kind::DiskFull, "The disk is full: the model " + name +
                                                   " (repository " + repository +
                                                   ") cannot be stored in " + path.string() + " (" +
                                                   reason + "). Free some space and try again");
    return ModelStoreError(
        Kind::Storage, "Cannot store the model " + name + " (repository " + repository + ") in " +
                           path.string() + " (" + reason +
                           "): make the directory writable, or set XDG_DATA_HOME to a "
                           "writable location");
}

std::string ModelDownloader::fileUrl(const std::string& file) const {
    return options_.endpoint + "/" + repository_ + "/resolve/main/" + file;
}

// The token goes only to the endpoint's own scheme, host and port. A redirect to a storage host
// gets no Authorization header, and neither does http on a host whose endpoint is https.
std::string ModelDownloader::tokenFor(const std::string& url) const {
    if (options_.token.empty() || endpointOrigin_.empty()) return {};
    return HttpSession::origin(url) == endpointOrigin_ ? options_.token : std::string();
}

std::string ModelDownloader::partialName(const RemoteFile& file) {
    // The expected digest is part of the name: a partial download of an older version of
    // the file is never resumed into a newer one.
    const std::string tag = !file.sha256.empty()      ? file.sha256.substr(0, 16)
                            : !file.gitBlobId.empty() ? file.gitBlobId.substr(0, 16)
                                                      : "unverified";
    // Example: "model.safetensors" with a SHA-256 becomes "model.safetensors.<first 16 hex
    // digits>.part". A file with neither digest gets "unverified" in place of the digits.
    return file.name + "." + tag + ".part";
}

// Throws Cancelled, which withRetries does not retry. The partial file is left on disk.
void ModelDownloader::checkCancelled(const std::string& file) const {
    if (cancel_ != nullptr && cancel_->load())
        throw ModelStoreError(Kind::Cancelled,
                              "The download of " + file + " of the model " + repository_ +
                                  " was cancelled; the part already downloaded is kept and the "
                                  "next attempt resumes from there");
}

std::string ModelDownloader::couldNotDownload(const std::string& file) const {
    return "Could not download " + file + " of the model " + repository_ + " from " +
           options_.endpoint;
}

// Every path throws. The order of the checks decides the message: a set cancel flag first, then
// TLS (not retried), then unreachable host, no answer, stall, and finally a dropped connection
// (all retried).
void ModelDownloader::failTransport(const std::string& file, const std::string& url,
                                    const HttpResponse& response, std::uint64_t done,
                                    std::optional<std::uint64_t> size) const {
    // This throws only when the flag really is set. Otherwise, a callback abort falls through to
    // the checks below.
    if (response.cancelled()) checkCancelled(file);
    const std::string host = HttpSession::host(url);
    const std::string detail = " (" + response.curlMessage + ")";
    const std::string sofar = size ? formatBytes(done, *size) : formatBytes(done);
    if (response.tlsFailed())
        throw ModelStoreError(Kind::Network,
                              couldNotDownload(file) + ": the secure connection to " + host +
                                  " failed" + detail +
                                  ". Check the system clock and certificates, or a proxy that "
                                  "intercepts HTTPS");
    if (response.connectionFailed())
        throw TransientError(Kind::Network, couldNotDownload(file) + ": cannot reach " + host +
                                                detail +
                                                ". Check the network connection and try again");
    // Nothing received and no status means the server never answered, which differs from a
    // transfer that started and then stalled.
    if (response.timedOut() && done == 0 && response.status == 0)
        throw TransientError(Kind::Network, couldNotDownload(file) + ": " + host +
                                                " did not answer" + detail +
                                                ". Check the network connection and try again");
    if (response.timedOut())
        throw TransientError(
            Kind::Network,
            couldNotDownload(file) + ": the download stalled after " + sofar + " (less than " +
                std::to_string(options_.lowSpeedBytesPerSecond) + " bytes/s for " +
                std::to_string(options_.lowSpeedTime.count()) +
                " s). The part already downloaded is kept and the next attempt resumes from "
                "there; check the network connection");
    // The catch-all, also used by download for a body that ended before its announced size.
    throw TransientError(
        Kind::Network, couldNotDownload(file) + ": the connection dropped after " + sofar + detail +
                           ". The part already downloaded is kept and the next attempt "
                           "resumes from there");
}

// A plain ModelStoreError, so it is not retried: the deadline is shared by all attempts, so a
// retry would have no time left anyway. The seconds are whole, rounded down.
void ModelDownloader::failDeadline(const RemoteFile& file, std::uint64_t done,
                                   std::chrono::milliseconds allowed) const {
    throw ModelStoreError(
        Kind::Network,
        couldNotDownload(file.name) + ": it did not arrive within " +
            std::to_string(allowed.count() / 1000) + " s (" +
            (file.size ? formatBytes(done, *file.size) : formatBytes(done)) +
            " came; a file must average at least " +
            formatBytes(std::uint64_t(options_.minimumAverageBytesPerSecond)) +
            "/s). The part already downloaded is kept and the next attempt resumes from there; "
            "check the network connection");
}

// 401, 403, 404 and other 3xx or 4xx codes are final. 429 and any 5xx are TransientError, so
// withRetries tries again.
void ModelDownloader::failStatus(const std::string& file, const std::string& url,
                                 long status) const {
    const std::string code = "HTTP " + std::to_string(status);
    const std::string checkName =
        "Check the model name \"" + name_ + "\" (repository " + repository_ + ")";
    if (status == 401 || status == 403)
        throw ModelStoreError(
            Kind::Http,
            couldNotDownload(file) + ": access refused (" + code + "). " + checkName +
                (options_.token.empty()
                     ? ": it may be misspelt, or the repository is private or gated and needs "
                       "HF_TOKEN set to an access token that may read it"
                     : ": it may be misspelt, or the token in HF_TOKEN has no access to it"),
            status);
    if (status == 404)
        throw ModelStoreError(
            Kind::Http,
            couldNotDownload(file) + ": the server has no such file (" + code + "). " + checkName,
            status);
    if (status == 429)
        throw TransientError(Kind::Http,
                             couldNotDownload(file) + ": the server is busy (" + code +
                                 " Too Many Requests). Try again later",
                             status);
    if (status >= 500)
        throw TransientError(Kind::Http,
                             couldNotDownload(file) + ": the server " + HttpSession::host(url) +
                                 " failed (" + code + "). Try again later",
                             status);
    if (status >= 300 && status < 400)
        throw ModelStoreError(Kind::Http,
                              couldNotDownload(file) + ": the server redirected (" + code +
                                  ") from " + withoutQuery(url) +
                                  " to an address that is missing or not secure",
                              status);
    throw ModelStoreError(
        Kind::Http,
        couldNotDownload(file) + ": the server answered " + code + " for " + withoutQuery(url),
        status);
}

// Only TransientError is retried; anything else propagates at once. Example: 3 attempts with a
// first delay of 500 ms wait 500 ms, then 1000 ms, before the third failure is rethrown.
template <typename Result, typename Operation>
Result ModelDownloader::withRetries(const std::string& file, Operation operation) {
    // A zero or negative setting still makes one attempt.
    const int attempts = std::max(1, options_.maxAttempts);
    auto delay = options_.firstRetryDelay;
    for (int attempt = 1;; ++attempt) {
        try {
            return operation();
        } catch (const TransientError& failure) {
            if (attempt >= attempts) {
                std::string message = failure.what();
                if (attempts > 1)
                    message += " (gave up after " + std::to_string(attempts) + " attempts)";
                // Rethrown as a plain ModelStoreError, so an enclosing withRetries does not retry
                // the whole operation again.
                throw ModelStoreError(failure.kind(), message, failure.httpStatus());
            }
            log_(std::string("[Lumvo] ") + failure.what() + "; retrying " + file + " in " +
                 std::to_string(delay.count()) + " ms (attempt " + std::to_string(attempt + 1) +
                 " of " + std::to_string(attempts) + ")");
            const auto wakeUp = std::chrono::steady_clock::now() + delay;
            // The wait is cut into slices of at most 100 ms, so a cancellation during a back-off
            // is noticed quickly.
            while (std::chrono::steady_clock::now() < wakeUp) {
                checkCancelled(file);
                std::this_thread::sleep_for(
                    std::min<std::chrono::milliseconds>(delay, std::chrono::milliseconds(100)));
            }
            // The delay doubles after every failed attempt, with no upper bound.
            delay *= 2;
        }
    }
}

std::optional<RemoteFile> ModelDownloader::fetchMetadata(const std::string& file, bool required) {
    // Each attempt starts again from the endpoint URL with a fresh, empty description of the file.
    return withRetries<std::optional<RemoteFile>>(file, [&]() -> std::optional<RemoteFile> {
        RemoteFile remote{file, std::nullopt, {}, {}};
        std::string url = fileUrl(file);
        for (int hop = 0; hop <= maxRedirects; ++hop) {
            checkCancelled(file);
            const HttpResponse response =
                session_.perform(HttpRequest{url, true, tokenFor(url), 0}, nullptr);
            if (response.curlCode != 0) failTransport(file, url, response, 0, std::nullopt);
            // The hub announces large files on its redirect to the storage host.
            if (const auto linked = response.number("x-linked-size")) {
                remote.size = linked;
                const std::string etag = etagValue(response.header("x-linked-etag"));
                if (isHex(etag, 64)) remote.sha256 = etag;
            }
            if (isRedirect(response.status)) {
                const std::string& next = response.redirectUrl;
                // A redirect with no target, or one from HTTPS to anything else, ends in
                // failStatus's 3xx message.
                if (next.empty() || isSecureDowngrade(url, next))
                    failStatus(file, url, response.status);
                // Metadata is the endpoint's to give: do not ask the storage host.
                if (remote.size && HttpSession::origin(next) != endpointOrigin_) return remote;
                url = next;
                continue;
            }
            if (response.status >= 200 && response.status < 300) {
                // Skipped when an earlier redirect already announced the size, so that answer's
                // digest is kept.
                if (!remote.size) {
                    remote.size = response.number("content-length");
                    const std::string etag = etagValue(response.header("etag"));
                    const bool fromEndpoint = HttpSession::origin(url) == endpointOrigin_;
                    // A 64-digit ETag is trusted from any origin. A 40-digit one counts as a blob
                    // id only from the endpoint, and only when a size is known.
                    if (isHex(etag, 64)) remote.sha256 = etag;
                    // A blob id can only be checked with the size it was computed over.
                    if (isHex(etag, 40) && fromEndpoint && remote.size) remote.gitBlobId = etag;
                }
                // With neither a size nor a digest, a cut-short download could not be detected.
                // This Integrity error is not retried.
                if (!remote.size && remote.sha256.empty() && remote.gitBlobId.empty())
                    throw ModelStoreError(
                        Kind::Integrity,
                        couldNotDownload(file) +
                            ": the server announces neither its size nor a digest of it, so a "
                            "download cut short could not be told from a whole one. Try again "
                            "later, or set HF_ENDPOINT to a server that announces them");
                return remote;
            }
            // Any other status, including 404 for a required file, throws in failStatus. The loop
            // never goes on past it.
            if (response.status == 404 && !required) return std::nullopt;
            failStatus(file, url, response.status);
        }
        // Reached after 11 answers that were all redirects.
        throw ModelStoreError(Kind::Http, couldNotDownload(file) + ": more than " +
                                              std::to_string(maxRedirects) + " redirects");
    });
}

// The list holds the required files, then the optional ones that exist, then either the single
// weights file or the index followed by every shard. A single weights file takes precedence, and
// the index is then never asked for.
std::vector<RemoteFile> ModelDownloader::plan() {
    std::vector<RemoteFile> files;
    for (const char* file : requiredFiles) files.push_back(*fetchMetadata(file, true));
    for (const char* file : optionalFiles)
        if (auto remote = fetchMetadata(file, false)) files.push_back(*remote);
    if (auto weights = fetchMetadata(weightsFile, false)) {
        files.push_back(*weights);
        return files;
    }
    auto index = fetchMetadata(indexFile, false);
    if (!index)
        throw ModelStoreError(Kind::Http,
                              "The model " + repository_ + " at " + options_.endpoint +
                                  " has neither " + weightsFile + " nor " + indexFile +
                                  ": it holds no weights in the safetensors format. Check the "
                                  "model name \"" +
                                  name_ + "\"",
                              404);
    // The index names the shards: fetch it first (it is small) and read it.
    files.push_back(*index);
    // The index is downloaded during planning, before the free-space check, because its contents
    // are needed to list the shards. run later finds it present.
    if (!alreadyPresent(*index)) {
        const ProgressCallback none;  // the model's total is not known yet
        // Totals of zero and an empty callback: the download is only logged, not reported as the
        // model's progress.
        DownloadProgress indexProgress(0, 0, none, log_);
        download(*index, indexProgress);
    }
    std::string text;
    std::optional<PartialFile> reader = PartialFile::openExisting(folder(), indexFile);
    // A link, a directory or an oversized file in the index's place is refused before being read
    // into memory.
    if (!reader || reader->size() > maxJsonBytes)
        throw ModelStoreError(Kind::Integrity, std::string(indexFile) + " of the model " +
                                                   repository_ + " in " + directory_.string() +
                                                   " is not a regular file of a readable size");
    reader->readBack([&](const char* data, std::size_t size) { text.append(data, size); });
    std::vector<std::string> shards;
    try {
        shards = SafetensorsIndex::shardFiles(text);
    } catch (const std::invalid_argument& failure) {
        // Removed so that the next run fetches it again, instead of finding a file that is present
        // and matches its digest.
        std::filesystem::remove(directory_ / indexFile);
        throw ModelStoreError(Kind::Integrity, std::string(indexFile) + " of the model " +
                                                   repository_ +
                                                   " is not a shard index: " + failure.what());
    }
    // Every shard named by the index is required.
    for (const std::string& shard : shards) files.push_back(*fetchMetadata(shard, true));
    return files;
}

// A size mismatch means the file is absent. Without any digest, a matching announced size is
// enough, and a file with no announced size never counts as present.
bool ModelDownloader::alreadyPresent(const RemoteFile& file) {
    // Only a regular file counts: a link in its place is replaced by the download.
    std::optional<PartialFile> existing = PartialFile::openExisting(folder(), file.name);
    if (!existing) return false;
    const std::uint64_t size = existing->size();
    if (file.size && size != *file.size) return false;
    if (file.sha256.empty() && file.gitBlobId.empty()) return file.size.has_value();
    // Files reach their final name only after verification; check again all the same, as
    // the server may hold a newer version by now.
    Digest sha256(Digest::Algorithm::Sha256);
    Digest blob(Digest::Algorithm::Sha1);
    // A git blob id is the SHA-1 of "blob <size>", a NUL byte, and then the content. The +1
    // includes the NUL that ends c_str(). A 5-byte file hashes "blob 5\0" followed by its 5 bytes.
    const std::string prefix = "blob " + std::to_string(size);
    blob.update(prefix.c_str(), prefix.size() + 1);
    // Both digests are fed in one read, since which one is compared is only decided below.
    existing->readBack([&](const char* data, std::size_t count) {
        sha256.update(data, count);
        blob.update(data, count);
    });
    // SHA-256 takes precedence whenever it was announced.
    if (!file.sha256.empty()) return sha256.finishHex() == file.sha256;
    return blob.finishHex() == file.gitBlobId;
}

// Files without an announced size are not counted. A partial download reduces the need: for
// example, 100 MB announced with 40 MB already kept needs 60 MB.
void ModelDownloader::checkFreeSpace(const std::vector<RemoteFile>& files) {
    std::uint64_t needed = 0;
    for (const RemoteFile& file : files) {
        if (!file.size) continue;
        std::error_code error;
        std::uint64_t have =
            std::filesystem::file_size(directory_ / partialDirectory / partialName(file), error);
        // A part longer than announced counts as nothing, since download truncates it. A missing
        // part also counts as nothing.
        if (error || have > *file.size) have = 0;
        needed += *file.size - have;
    }
    struct statvfs info {};
    // When the file system cannot be queried, the check is skipped rather than blocking the
    // download.
    if (::statvfs(directory_.c_str(), &info) != 0) return;
    const std::uint64_t available =
        static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
    if (needed > available)
        throw ModelStoreError(Kind::DiskFull,
                              "Not enough disk space for the model " + name_ + " (repository " +
                                  repository_ + "): it needs " + formatBytes(needed) + " more in " +
                                  directory_.string() + " but only " + formatBytes(available) +
                                  " are free. Free some space and "
                                  "try again");
}

// Looks at the first 64 bytes to catch a proxy or login page. A JSON file is also parsed in full.
// Files that are neither JSON nor safetensors pass unchecked.
void ModelDownloader::checkContent(const RemoteFile& file, const PartialFile& part) {
    const std::string start = part.firstBytes(64);
    std::string problem;
    // What answered: a proxy or a login page, rather than the server; else the server's file
    // itself is damaged.
    bool wrongAnswer = true;
    if (endsWith(file.name, ".json")) {
        const auto first = start.find_first_not_of(" \t\r\n");
        // Empty or whitespace-only content fails here too.
        if (first == std::string::npos || (start[first] != '{' && start[first] != '[')) {
            problem = "is not a JSON file";
        } else if (part.size() > maxJsonBytes) {
            problem = "is larger than " + formatBytes(maxJsonBytes) +
                      ", far more than a model's JSON file";
        } else {
            // Parsed before it is kept: a model whose JSON cannot be read never counts as complete.
            std::string text;
            part.readBack([&](const char* data, std::size_t size) { text.append(data, size); });
            std::string why;
            nlohmann::json parsed;
            if (!parseBoundedJson(text, parsed, why)) {
                problem = "cannot be read (" + why + ")";
            } else if (file.name == indexFile) {
                try {
                    SafetensorsIndex::parse(text);
                } catch (const std::invalid_argument& failure) {
                    problem = std::string("is not a shard index: ") + failure.what();
                }
            }
            // The content looked like JSON, so a failure is blamed on the repository's file. Also
            // reached when there is no problem, which returns below.
            wrongAnswer = false;
        }
    } else if (endsWith(file.name, ".safetensors")) {
        // 8-byte little-endian header length, then the JSON header itself.
        std::uint64_t headerLength = 0;
        // Reads bytes 7 down to 0, so byte 0 ends up lowest. Skipped when fewer than 8 bytes came.
        for (int i = 7; i >= 0 && start.size() >= 8; --i)
            headerLength = (headerLength << 8) | static_cast<unsigned char>(start[i]);
        // The size test comes first, so the subtraction only runs once at least 9 bytes were read.
        // The smallest header is "{}". Example: a length of 16 needs a file of at least 24 bytes.
        if (start.size() < 9 || headerLength < 2 || headerLength > part.size() - 8 ||
            start[8] != '{')
            problem = "is not a safetensors file";
    }
    if (problem.empty()) return;
    throw ModelStoreError(
        Kind::Integrity,
        file.name + " as downloaded from " + options_.endpoint + " for the model " + repository_ +
            " " + problem + " (it begins with \"" + excerpt(start, 32) + "\"): " +
            (wrongAnswer ? "a proxy or a network login page may have answered "
                           "instead of the server. The download was deleted; try again"
                         : "the repository's file is damaged or not a model's. "
                           "The download was deleted"));
}

void ModelDownloader::download(const RemoteFile& file, DownloadProgress& progress) {
    std::optional<Folder> partials;
    try {
        // Folder::subfolder also removes a link or file that sits where the partial directory
        // should be.
        partials.emplace(folder().subfolder(partialDirectory));
    } catch (const std::system_error& failure) {
        throw storageError(directory_, failure.code().value(), name_, repository_);
    }
    // One deadline for every attempt: a server that keeps the transfer just above the stall
    // rate is cut off all the same.
    const std::uint64_t expected = file.size.value_or(options_.maxUnannouncedBytes);
    const auto allowed = std::chrono::duration_cast<std::chrono::milliseconds>(
        options_.transferAllowance +
        std::chrono::seconds(expected /
                             std::uint64_t(std::max(1L, options_.minimumAverageBytesPerSecond))));
    const auto deadline = std::chrono::steady_clock::now() + allowed;

    // Each attempt reopens the part file and resumes from its current size. The true returned at
    // the end exists only to give the lambda a result type.
    withRetries<bool>(file.name, [&] {
        checkCancelled(file.name);
        std::optional<PartialFile> opened;
        try {
            opened.emplace(*partials, partialName(file));
        } catch (const std::system_error& failure) {
            throw storageError(directory_, failure.code().value(), name_, repository_);
        }
        PartialFile& part = *opened;
        DownloadSink sink(file, part, progress, options_.maxUnannouncedBytes);
        try {
            // A part longer than announced cannot be a prefix of the file, so it is truncated
            // rather than resumed past the end.
            if (file.size && part.size() > *file.size) part.truncate();
            if (part.size() > 0)
                log_("[Lumvo] Resuming " + file.name + " at " +
                     (file.size ? formatBytes(part.size(), *file.size) : formatBytes(part.size())));
            sink.startDigests();
        } catch (const std::system_error& failure) {
            // A storage failure while preparing deletes the part, so it is not resumed.
            part.discard();
            throw storageError(directory_, failure.code().value(), name_, repository_);
        }
        // Progress starts at the bytes already kept, so resumed downloads do not count them twice.
        progress.startFile(file.name, file.size, part.size());

        std::string url = fileUrl(file.name);
        bool whole = false;
        for (int hop = 0; !whole; ++hop) {
            if (hop > maxRedirects)
                throw ModelStoreError(Kind::Http, couldNotDownload(file.name) + ": more than " +
                                                      std::to_string(maxRedirects) + " redirects");
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Checked before every hop, so a chain of redirects cannot run past the shared
            // deadline.
            if (left.count() <= 0) failDeadline(file, part.size(), allowed);
            const HttpResponse response =
                session_.perform(HttpRequest{url, false, tokenFor(url), part.size(), left}, &sink);
            // Checked before curlCode, because a refusing sink also makes curl fail with a write
            // error, which failTransport would report as a dropped connection.
            switch (response.sinkStopped ? sink.stopReason() : DownloadSink::Stop::None) {
                case DownloadSink::Stop::None:
                    break;
                case DownloadSink::Stop::StorageFailed:
                    part.discard();
                    throw storageError(directory_, sink.systemError(), name_, repository_);
                case DownloadSink::Stop::TooLong:
                    part.discard();
                    throw ModelStoreError(
                        Kind::Integrity,
                        couldNotDownload(file.name) +
                            (file.size
                                 ? ": the server sent more than the " + formatBytes(*file.size) +
                                       " it announced. The download was deleted; try again"
                                 : ": the server sent more than " +
                                       formatBytes(options_.maxUnannouncedBytes) +
                                       " without announcing a size, far more than such a "
                                       "file. The download was deleted"));
                case DownloadSink::Stop::WrongOffset:
                    // Truncated and thrown as transient, so the next attempt asks for the file
                    // again from where the part now ends.
                    part.truncate();
                    throw TransientError(Kind::Network,
                                         couldNotDownload(file.name) +
                                             ": the server resumed the download at the wrong "
                                             "offset; starting it over");
            }
            // A timeout within 100 ms of the deadline means the overall limit fired, not a stall,
            // so it is reported as a final deadline failure instead of being retried.
            if (response.timedOut() &&
                std::chrono::steady_clock::now() + std::chrono::milliseconds(100) >= deadline)
                failDeadline(file, part.size(), allowed);
            if (response.curlCode != 0)
                failTransport(file.name, url, response, part.size(), file.size);
            if (isRedirect(response.status)) {
                if (response.redirectUrl.empty() || isSecureDowngrade(url, response.redirectUrl))
                    failStatus(file.name, url, response.status);
                url = response.redirectUrl;
                continue;
            }
            if (response.status == 416) {
                // Nothing left to send: either the file is whole or the range is wrong.
                if (file.size && part.size() == *file.size) break;
                part.truncate();
                throw TransientError(
                    Kind::Network,
                    couldNotDownload(file.name) + ": the server refused to resume the download");
            }
            // Any other non-2xx answer throws. Only a 2xx answer ends the loop with `whole` set.
            if (response.status < 200 || response.status >= 300)
                failStatus(file.name, url, response.status);
            whole = true;
        }

        // curl reported success, but the body stopped short. This is reported as a dropped
        // connection, so it is retried and resumed. A file with no announced size skips this
        // check.
        if (file.size && part.size() < *file.size) {
            HttpResponse early;
            early.curlMessage = "the server closed the transfer early";
            failTransport(file.name, url, early, part.size(), file.size);
        }
        std::string mismatch;
        // Only one digest is compared, SHA-256 first. A file with neither is accepted on its size
        // alone.
        if (!file.sha256.empty()) {
            if (const std::string actual = sink.sha256(); actual != file.sha256)
                mismatch = "its SHA-256 is " + actual + " but the server announced " + file.sha256;
        } else if (!file.gitBlobId.empty()) {
            if (const std::string actual = sink.gitBlobId(); actual != file.gitBlobId)
                mismatch =
                    "its git blob id is " + actual + " but the server announced " + file.gitBlobId;
        }
        if (!mismatch.empty()) {
            part.discard();
            throw ModelStoreError(Kind::Integrity, file.name + " of the model " + repository_ +
                                                       " from " + options_.endpoint +
                                                       " arrived damaged: " + mismatch +
                                                       ". The download was deleted; try again");
        }
        try {
            // Runs after the digest check, so a damaged or wrong-looking file never reaches its
            // final name.
            checkContent(file, part);
        } catch (const ModelStoreError&) {
            part.discard();
            throw;
        }
        try {
            // Only after every check does the part take the file's name in the model folder. This
            // is why alreadyPresent can trust a file it finds there.
            part.commit(folder(), file.name);
        } catch (const std::system_error& failure) {
            part.discard();
            throw storageError(directory_, failure.code().value(), name_, repository_);
        }
        // Called only after a successful commit, so a failed attempt never marks the file
        // finished.
        progress.finishFile();
        return true;
    });
}

// Opened once and kept for the downloader's lifetime. Unlike subfolders, a link given as the model
// directory itself is followed.
const Folder& ModelDownloader::folder() {
    if (!folder_) {
        try {
            folder_.emplace(directory_);
        } catch (const std::system_error& failure) {
            throw storageError(directory_, failure.code().value(), name_, repository_);
        }
    }
    return *folder_;
}

// The order matters: plan (which may fetch the index), skip files already present, check space for
// the rest, download them, write the manifest from what is on disk, and finally drop the partial
// directory.
void ModelDownloader::run() {
    const std::vector<RemoteFile> files = plan();

    std::vector<const RemoteFile*> missing;
    std::uint64_t total = 0;
    std::uint64_t present = 0;
    for (const RemoteFile& file : files) {
        // The total includes files already present. Files without an announced size add nothing.
        if (file.size) total += *file.size;
        if (alreadyPresent(file))
            present += file.size.value_or(0);
        else
            missing.push_back(&file);
    }
    std::vector<RemoteFile> toFetch;
    for (const RemoteFile* file : missing) toFetch.push_back(*file);
    checkFreeSpace(toFetch);

    // A model that is already complete logs nothing, but still has its manifest rewritten below.
    if (!missing.empty())
        log_("[Lumvo] Downloading model " + name_ + " (" + formatBytes(total) + ") from " +
             options_.endpoint + "/" + repository_ + " into " + directory_.string());
    DownloadProgress progress(total, present, progressCallback_, log_);
    for (const RemoteFile* file : missing) download(*file, progress);

    std::vector<ManifestEntry> entries;
    for (const RemoteFile& file : files) {
        // What is marked complete is a regular file in the model's folder, never a link.
        const auto size = folder().regularFileSize(file.name);
        // Reported as a missing file, through the usual storage message for that path.
        if (!size) throw storageError(directory_ / file.name, ENOENT, name_, repository_);
        // Records the size actually on disk, and the announced SHA-256, which is empty when only a
        // blob id or no digest was known.
        entries.push_back(ManifestEntry{file.name, *size, file.sha256});
    }
    try {
        ModelManifest::write(directory_, repository_, entries);
    } catch (const std::system_error& failure) {
        throw storageError(directory_, failure.code().value(), name_, repository_);
    }
    std::error_code ignored;
    // Removed only after the manifest is written. A failure here is ignored: leftover parts do not
    // affect completeness, and they would be resumed or replaced later.
    std::filesystem::remove_all(directory_ / partialDirectory, ignored);
    if (!missing.empty()) log_("[Lumvo] Model " + name_ + " downloaded and verified");
}

}  // namespace engine
