// The model store against a real HTTP server on loopback that serves models the way the
// hub does and misbehaves on request.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Digest.h"
#include "HubServer.h"
#include "ModelManifest.h"
#include "ModelStore.h"
#include "StoreLock.h"
#include "TestModelFiles.h"

namespace fs = std::filesystem;
using engine::ModelStore;
using engine::ModelStoreError;
using engine::ModelStoreOptions;
using Kind = ModelStoreError::Kind;

namespace {

// True when this process has a mount namespace of its own (root): tests may then mount
// small or read-only file systems without touching the machine's.
bool privateMounts = false;

// The tests expect the store to fetch this name from the repository below, and the messages they
// check name that repository.
const char* const modelName = "openai_whisper-test";
const char* const repository = "openai/whisper-test";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Regular files left under a model's temporary download directory.
std::vector<fs::path> partialFiles(const fs::path& modelDirectory) {
    // The error_code form turns a missing .partial directory into an empty list instead of an
    // exception, and stops the walk at the first error.
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(modelDirectory / ".partial", error), end;
         !error && it != end; it.increment(error))
        if (it->is_regular_file()) files.push_back(it->path());
    return files;
}

// Each test gets a fresh temporary directory, with the hub's files and the store's root side by
// side, so that a mount on work_/data covers the whole store.
class StoreTest : public ::testing::Test {
protected:
    // mkdtemp rewrites the X's in place, so the pattern must be a writable array and not a string
    // literal.
    void SetUp() override {
        char pattern[] = "/tmp/lumvo-store-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        work_ = pattern;
        hubRoot_ = work_ / "hub";
        root_ = work_ / "data" / "lumvo" / "models";
        fs::create_directories(hubRoot_);
    }

    // Stops the hub first and detaches the test mounts before deleting, because a read-only or
    // full mount would block remove_all; errors from the removal are ignored.
    void TearDown() override {
        hub_.reset();
        for (const fs::path& mount : mounts_) ::umount2(mount.c_str(), MNT_DETACH);
        std::error_code ignored;
        fs::remove_all(work_, ignored);
    }

    // The new server is built before the old one is released, and its constructor clears the
    // shared request log, so counts taken afterwards cover the new server's requests.
    void startHub(const std::vector<std::string>& faults = {}) {
        hub_ = std::make_unique<HubServer>(hubRoot_, work_, faults);
    }

    // Without a hub the endpoint points at loopback port 1. One attempt and short timeouts make
    // failures surface quickly; tests that exercise retries raise maxAttempts themselves.
    ModelStoreOptions options() const {
        ModelStoreOptions options;
        options.endpoint = hub_ ? hub_->endpoint() : "http://127.0.0.1:1";
        options.root = root_;
        options.connectTimeout = std::chrono::seconds(5);
        options.lowSpeedTime = std::chrono::seconds(5);
        options.maxAttempts = 1;
        options.firstRetryDelay = std::chrono::milliseconds(10);
        return options;
    }

    fs::path modelDirectory() const { return root_ / modelName; }

    // Mounts a tmpfs of `bytes` at `path`; false when this process may not mount.
    bool mountTmpfs(const fs::path& path, std::size_t bytes, bool readOnly) {
        // Without a private mount namespace a mount would touch the machine's own, so tests fall
        // back or skip.
        if (!privateMounts) return false;
        fs::create_directories(path);
        const std::string data = "size=" + std::to_string(bytes);
        if (::mount("tmpfs", path.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, data.c_str()) != 0)
            return false;
        // Recorded so that TearDown can detach it.
        mounts_.push_back(path);
        return true;
    }

    // ensureModel's error; fails the test when it succeeds.
    ModelStoreError failure(const ModelStoreOptions& options,
                            std::vector<std::string>* lines = nullptr,
                            const engine::ProgressCallback& progress = {}) {
        try {
            ModelStore(options).ensureModel(modelName, progress, [&](const std::string& line) {
                if (lines) lines->push_back(line);
            });
        } catch (const ModelStoreError& error) {
            return error;
        }
        ADD_FAILURE() << "ensureModel succeeded";
        return ModelStoreError(Kind::InvalidName, "");
    }

    // A model counts as good only if every file matches byte for byte, the manifest says complete
    // and no temporary part is left behind.
    void expectModel(const RepoFiles& files) const {
        for (const auto& [name, bytes] : files)
            EXPECT_TRUE(readFile(modelDirectory() / name) == bytes) << name << " differs";
        EXPECT_TRUE(engine::ModelManifest::isComplete(modelDirectory()));
        EXPECT_TRUE(partialFiles(modelDirectory()).empty());
    }

    fs::path work_;
    fs::path hubRoot_;
    fs::path root_;
    std::unique_ptr<HubServer> hub_;
    std::vector<fs::path> mounts_;
};

TEST_F(StoreTest, DownloadsVerifiesAndReportsProgressWithTheTokenForTheHubOnly) {
    // The count passed in is turned into the 12 MB of weights that the progress lines below
    // report.
    const RepoFiles files = singleFileModel(3'000'000);  // 12 MB of weights
    writeRepository(hubRoot_, repository, files);
    startHub();
    auto options = this->options();
    options.token = "hf_secret_token";

    std::vector<std::string> lines;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    const fs::path directory = ModelStore(options).ensureModel(
        modelName,
        [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); },
        [&](const std::string& line) { lines.push_back(line); });

    EXPECT_EQ(directory, modelDirectory());
    expectModel(files);
    EXPECT_FALSE(fs::exists(directory / "preprocessor_config.json"));  // optional, absent

    // The total covers every file of the model, not just the weights, and must stay the same in
    // every report while `done` never goes back.
    std::uint64_t expectedTotal = 0;
    for (const auto& [name, bytes] : files) expectedTotal += bytes.size();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(expectedTotal, expectedTotal));
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].first, progress[i - 1].first);
        EXPECT_EQ(progress[i].second, expectedTotal);
    }
    EXPECT_GT(progress.size(), 10u);  // several reports, not just start and end

    int weightLines = 0;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("[Lumvo] ", 0), 0u) << line;
        EXPECT_FALSE(contains(line, "hf_secret_token")) << line;
        if (line.rfind("[Lumvo] Downloading model.safetensors: ", 0) == 0) ++weightLines;
    }
    EXPECT_GE(weightLines, 10);  // every 5 %
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[Lumvo] Downloading model.safetensors: 100% (12.0 of 12.0 MB)"),
              lines.end());

    // The weights came through the hub's redirect; the token went to the hub only.
    EXPECT_EQ(hub_->count("storage", "GET", "model.safetensors"), 1);
    // The hub log writes "-" for a missing header, so storage requests reached through the
    // redirect must carry no authorization at all.
    for (const HubServer::Request& request : hub_->requests())
        EXPECT_EQ(request.authorization,
                  request.server == "hub" ? "Bearer hf_secret_token" : std::string("-"))
            << request.server << " " << request.path;
}

TEST_F(StoreTest, CompleteModelOpensWithoutNetworkAndAMissingFileIsFetchedAlone) {
    const RepoFiles files = singleFileModel();
    writeRepository(hubRoot_, repository, files);
    startHub();
    // Downloads once, then stops the hub, so the next two calls can only succeed from the disk.
    ModelStore(options()).ensureModel(modelName, {}, [](const std::string&) {});
    hub_->stop();

    auto offline = options();
    offline.offline = true;
    // Both online and offline settings must return the directory without a single progress line,
    // showing that neither contacted the network.
    for (const ModelStoreOptions& settings : {options(), offline}) {
        std::vector<std::string> lines;
        EXPECT_EQ(ModelStore(settings).ensureModel(
                      modelName, {}, [&](const std::string& l) { lines.push_back(l); }),
                  modelDirectory());
        EXPECT_TRUE(lines.empty());
    }

    // A file gone from disk makes the model incomplete: offline that is an error, online
    // only that file is fetched again.
    fs::remove(modelDirectory() / "model.safetensors");
    // Offline, one missing file is enough to refuse the model rather than to return it partly
    // present.
    EXPECT_EQ(failure(offline).kind(), Kind::Offline);
    // A new hub with a fresh log, so the counts below cover only the repair.
    startHub();
    ModelStore(options()).ensureModel(modelName, {}, [](const std::string&) {});
    expectModel(files);
    // Only the missing weights are fetched; neither config.json nor tokenizer.json is requested
    // from the hub again.
    EXPECT_EQ(hub_->count("storage", "GET", "model.safetensors"), 1);
    EXPECT_EQ(hub_->count("hub", "GET", "config.json"), 0);
    EXPECT_EQ(hub_->count("hub", "GET", "tokenizer.json"), 0);
}

TEST_F(StoreTest, OfflineWithoutTheModelFailsWithoutTouchingTheDisk) {
    auto options = this->options();
    options.offline = true;
    const ModelStoreError error = failure(options);
    EXPECT_EQ(error.kind(), Kind::Offline);
    // The message must name the offline environment variable and the repository, so the user knows
    // what to unset and what is missing.
    EXPECT_TRUE(contains(error.what(), "HF_HUB_OFFLINE")) << error.what();
    EXPECT_TRUE(contains(error.what(), repository)) << error.what();
    // The store root was never created, which shows that the offline check comes before any
    // directory is made.
    EXPECT_FALSE(fs::exists(root_));
}

TEST_F(StoreTest, ShardedModelFetchesTheIndexAndEveryShard) {
    const RepoFiles files = shardedModel();
    writeRepository(hubRoot_, repository, files);
    startHub();
    ModelStore(options()).ensureModel(modelName, {}, [](const std::string&) {});
    expectModel(files);
    // The manifest must list as many files as the repository holds: the index plus every shard.
    const auto manifest = engine::ModelManifest::read(modelDirectory());
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->size(), files.size());
}

TEST_F(StoreTest, DroppedConnectionKeepsThePartAndTheNextAttemptResumesIt) {
    const RepoFiles files = singleFileModel();
    writeRepository(hubRoot_, repository, files);
    // The storage server breaks the connection once after 700000 bytes of the weights; later
    // requests are served normally.
    startHub({"file=model.safetensors,action=drop,after=700000,times=1"});

    const ModelStoreError error = failure(options());
    EXPECT_EQ(error.kind(), Kind::Network);
    for (const char* part : {"model.safetensors", repository, "dropped", "0.7 of 2.4 MB"})
        EXPECT_TRUE(contains(error.what(), part)) << error.what();
    const auto partial = partialFiles(modelDirectory());
    ASSERT_EQ(partial.size(), 1u);
    // The part holds exactly the bytes received before the drop, and no final file exists yet.
    EXPECT_EQ(fs::file_size(partial[0]), 700000u);
    EXPECT_FALSE(fs::exists(modelDirectory() / "model.safetensors"));
    EXPECT_FALSE(ModelStore(options()).isComplete(modelName));

    std::vector<std::string> lines;
    ModelStore(options()).ensureModel(modelName, {},
                                      [&](const std::string& l) { lines.push_back(l); });
    expectModel(files);
    int resumed = 0;
    for (const HubServer::Request& request : hub_->requests())
        if (request.server == "storage" && request.range == "bytes=700000-") ++resumed;
    EXPECT_EQ(resumed, 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[Lumvo] Resuming model.safetensors at 0.7 of 2.4 MB"),
              lines.end());
}

TEST_F(StoreTest, PassingFaultsAreRetriedWithinOneCall) {
    const RepoFiles files = singleFileModel();
    writeRepository(hubRoot_, repository, files);
    // Each fault fails fewer times than the three attempts allowed: the weights dropped twice
    // succeed on the third attempt, and the last case combines two faults on the same file.
    const std::vector<std::string> faults[] = {
        {"file=model.safetensors,action=drop,after=300000,times=2"},
        {"file=config.json,action=status,code=503,times=1"},
        {"file=model.safetensors,action=storage-status,code=500,times=1"},
        {"file=model.safetensors,action=ignore-range,times=1",
         "file=model.safetensors,action=drop,after=300000,times=1"},
    };
    for (const auto& fault : faults) {
        // Each fault starts from an empty store and its own server, so one case's leftovers cannot
        // help the next.
        fs::remove_all(root_);
        startHub(fault);
        auto options = this->options();
        options.maxAttempts = 3;
        std::vector<std::string> lines;
        ModelStore(options).ensureModel(modelName, {},
                                        [&](const std::string& l) { lines.push_back(l); });
        expectModel(files);
        // A retry must be reported in the log lines, or the fault would not have been met at all.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return contains(l, "retrying");
        })) << fault[0];
    }
}

TEST_F(StoreTest, FailuresNameTheFileTheRepositoryAndWhatWentWrong) {
    struct Case {
        std::vector<std::string> faults;
        Kind kind;
        std::vector<std::string> words;
        // Only the stall case keeps its part, since a stalled transfer can be resumed while a
        // rejected or corrupted file cannot.
        bool keepsPartial;  // a resumable part may stay; nothing unverified is ever final
    };
    const Case cases[] = {
        {{"file=tokenizer.json,action=status,code=404"},
         Kind::Http,
         {"tokenizer.json", repository, "HTTP 404", "model name"},
         false},
        {{"file=model.safetensors,action=status,code=500"},
         Kind::Http,
         {"model.safetensors", repository, "HTTP 500", "Try again later", "2 attempts"},
         false},
        {{"file=model.safetensors,action=corrupt"},
         Kind::Integrity,
         {"model.safetensors", repository, "SHA-256", "deleted"},
         false},
        {{"file=model.safetensors,action=pad"},
         Kind::Integrity,
         {"model.safetensors", repository, "more than the 2.4 MB it announced"},
         false},
        {{"file=config.json,action=badsha"},
         Kind::Integrity,
         {"config.json", repository, "git blob id"},
         false},
        {{"file=config.json,action=html"},
         Kind::Integrity,
         {"config.json", repository, "not a JSON file", "<!DOCTYPE html>"},
         false},
        {{"file=model.safetensors,action=stall,after=2000,seconds=20"},
         Kind::Network,
         {"model.safetensors", repository, "stalled", "resumes"},
         true},
    };
    // The repository is written once; only the faults change from case to case.
    writeRepository(hubRoot_, repository, singleFileModel());
    for (const Case& c : cases) {
        fs::remove_all(root_);
        startHub(c.faults);
        auto options = this->options();
        // Once each: a stall takes a few seconds to recognise.
        options.maxAttempts = contains(c.faults[0], "action=stall") ? 1 : 2;
        // The stall fault sends 2000 bytes and then waits 20 s, so with a 1 s low-speed window the
        // stall is noticed long before the server would resume.
        options.lowSpeedTime = std::chrono::seconds(1);
        const ModelStoreError error = failure(options);
        EXPECT_EQ(error.kind(), c.kind) << error.what();
        for (const std::string& word : c.words)
            EXPECT_TRUE(contains(error.what(), word)) << c.faults[0] << ": " << error.what();
        // Whatever the failure, the model must not be reported complete.
        EXPECT_FALSE(ModelStore(options).isComplete(modelName));
        if (!c.keepsPartial) {
            EXPECT_TRUE(partialFiles(modelDirectory()).empty()) << c.faults[0];
        }
    }
}

TEST_F(StoreTest, WrongNamesAndUnreachableHostsSayWhatToCheck) {
    writeRepository(hubRoot_, repository, singleFileModel());
    // This repository lacks the weights file, so fetching it fails after config.json and
    // tokenizer.json have been served.
    writeRepository(hubRoot_, "openai/no-weights",
                    {{"config.json", "{}"}, {"tokenizer.json", "{}"}});
    startHub();

    struct Case {
        std::string name;
        Kind kind;
        std::vector<std::string> words;
    };
    // An unknown repository is answered with HTTP 401 by this server, and the message must still
    // steer the user toward the model name.
    const Case cases[] = {
        {"openai_whisper-nope",
         Kind::Http,
         {"config.json", "openai/whisper-nope", "HTTP 401", "model name"}},
        {"openai_no-weights", Kind::Http, {"openai/no-weights", "model.safetensors", "model name"}},
    };
    for (const Case& c : cases) {
        try {
            ModelStore(options()).ensureModel(c.name, {}, [](const std::string&) {});
            ADD_FAILURE() << c.name;
        } catch (const ModelStoreError& failure) {
            EXPECT_EQ(failure.kind(), c.kind) << failure.what();
            for (const std::string& word : c.words)
                EXPECT_TRUE(contains(failure.what(), word)) << failure.what();
        }
    }

    auto badEndpoint = options();
    // An endpoint without a scheme is rejected as invalid before any connection is tried.
    badEndpoint.endpoint = "huggingface.co";
    EXPECT_EQ(failure(badEndpoint).kind(), Kind::InvalidEndpoint);

    hub_->stop();
    // With the hub stopped and the store emptied, the store has to reach the network, and the
    // connection is refused.
    fs::remove_all(root_);
    const ModelStoreError error = failure(options());
    EXPECT_EQ(error.kind(), Kind::Network);
    for (const char* word : {"config.json", repository, "cannot reach 127.0.0.1", "network"})
        EXPECT_TRUE(contains(error.what(), word)) << error.what();

    // A hub that accepts connections and never answers: the kernel completes the handshake
    // of a listening socket that nobody accepts from.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back into `address`.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The socket listens but nothing ever calls accept, so connections complete and no reply is
    // ever sent.
    ASSERT_EQ(::listen(silent, 8), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto mute = options();
    mute.endpoint = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // A 1 s first-byte timeout with two attempts yields the "within 1 s" and "2 attempts" the
    // message must contain.
    mute.firstByteTimeout = std::chrono::seconds(1);
    mute.maxAttempts = 2;
    std::vector<std::string> lines;
    const ModelStoreError unanswered = failure(mute, &lines);
    ::close(silent);
    EXPECT_EQ(unanswered.kind(), Kind::Network);
    for (const char* word : {"config.json", "did not answer", "no answer within 1 s", "2 attempts"})
        EXPECT_TRUE(contains(unanswered.what(), word)) << unanswered.what();
}

TEST_F(StoreTest, CancellingStopsTheDownloadOrTheWaitAndKeepsThePart) {
    const RepoFiles files = singleFileModel();
    writeRepository(hubRoot_, repository, files);
    startHub();
    // Read by the store and written by the progress callback and by this thread while the waiter
    // thread runs, hence atomic.
    std::atomic<bool> cancel{false};
    const auto cancelMidway = [&](std::uint64_t done, std::uint64_t) {
        // Cancels once 1 MiB (1048576 bytes) has arrived, so the part left on disk is at least
        // that long.
        if (done >= (1 << 20)) cancel = true;
    };
    try {
        ModelStore(options()).ensureModel(
            modelName, cancelMidway, [](const std::string&) {}, &cancel);
        ADD_FAILURE() << "not cancelled";
    } catch (const ModelStoreError& error) {
        EXPECT_EQ(error.kind(), Kind::Cancelled) << error.what();
        EXPECT_TRUE(contains(error.what(), "model.safetensors")) << error.what();
    }
    const auto partial = partialFiles(modelDirectory());
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_GE(fs::file_size(partial[0]), 1u << 20);

    // Waiting for another process's lock gives up too.
    cancel = false;
    std::vector<std::string> lines;
    std::mutex linesMutex;
    std::optional<ModelStoreError> waitError;
    {
        // Holding the model's lock in this thread makes the waiter's ensureModel wait, just as it
        // would for another process.
        engine::StoreLock held(modelDirectory() / ".lock", {});
        // Log lines arrive on the waiter thread, so every access to `lines` goes through
        // linesMutex.
        std::thread waiter([&] {
            try {
                ModelStore(options()).ensureModel(
                    modelName, {},
                    [&](const std::string& l) {
                        std::lock_guard<std::mutex> lock(linesMutex);
                        lines.push_back(l);
                    },
                    &cancel);
            } catch (const ModelStoreError& error) {
                // Read only after join(), which orders this write before that read.
                waitError = error;
            }
        });
        // The deadline only ends a hung test.
        for (int i = 0; i < 3000; ++i) {
            std::lock_guard<std::mutex> lock(linesMutex);
            if (!lines.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Cancelling only after the "Waiting" line shows that cancel ends the wait itself, not a
        // download.
        cancel = true;
        waiter.join();
    }
    ASSERT_TRUE(waitError);
    EXPECT_EQ(waitError->kind(), Kind::Cancelled);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(contains(lines[0], "Waiting for another Lumvo process")) << lines[0];

    // With the lock released at the end of the block, the third call resumes the kept part.
    cancel = false;
    ModelStore(options()).ensureModel(
        modelName, {}, [](const std::string&) {}, &cancel);
    expectModel(files);
    // Two storage requests: the cancelled one and the one that resumed; nothing was downloaded a
    // third time.
    EXPECT_EQ(hub_->count("storage", "GET", "model.safetensors"), 2);
}

TEST_F(StoreTest, HttpsTrustsOnlyCertificatesFromKnownAuthorities) {
    const RepoFiles files = singleFileModel();
    writeRepository(hubRoot_, repository, files);
    const fs::path pem = work_ / "self-signed.pem";
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "
        "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        pem.string() + " -out " + pem.string() + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate";
    hub_ = std::make_unique<HubServer>(hubRoot_, work_, std::vector<std::string>{}, pem);
    ASSERT_EQ(hub_->endpoint().rfind("https://", 0), 0u);

    // The system's authorities do not know this certificate: refused, and not retried, as
    // waiting would not make it trusted.
    auto options = this->options();
    // Three attempts are allowed, yet no log line may appear, which shows that a certificate
    // failure is never retried.
    options.maxAttempts = 3;
    std::vector<std::string> lines;
    const ModelStoreError error = failure(options, &lines);
    EXPECT_EQ(error.kind(), Kind::Network);
    for (const char* word :
         {"config.json", repository, "secure connection to 127.0.0.1", "certificate"})
        EXPECT_TRUE(contains(error.what(), word)) << error.what();
    EXPECT_TRUE(lines.empty());

    // Naming the certificate itself as the authority bundle makes the same server trusted.
    options.caBundle = pem;
    ModelStore(options).ensureModel(modelName, {}, [](const std::string&) {});
    expectModel(files);

    // Leaving HTTPS for plain HTTP on a redirect is refused.
    hub_ = std::make_unique<HubServer>(
        hubRoot_, work_,
        std::vector<std::string>{"file=model.safetensors,action=insecure-redirect"}, pem);
    options.endpoint = hub_->endpoint();
    fs::remove_all(root_);
    const ModelStoreError downgrade = failure(options);
    EXPECT_EQ(downgrade.kind(), Kind::Http);
    EXPECT_TRUE(contains(downgrade.what(), "not secure")) << downgrade.what();
    // The storage server never saw the weights request: the redirect is refused before it is
    // followed.
    EXPECT_EQ(hub_->count("storage", "GET", "model.safetensors"), 0);
}

TEST_F(StoreTest, TwoProcessesDownloadTheModelOnce) {
    const RepoFiles files = singleFileModel();
    writeRepository(hubRoot_, repository, files);
    // The weights' transfer is held until the second process has said that it waits.
    const fs::path release = work_ / "release-transfer";
    // The hub holds the weights' transfer for up to 60 s, or until the release file exists.
    startHub({"file=model.safetensors,action=delay,seconds=60,until=" + release.string()});

    // Each child runs this same test binary in its --fetch mode, so the two downloads are separate
    // processes that compete only through the store's lock; their stdout goes to a file the test
    // reads.
    const auto spawn = [&](const std::string& output) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, STDOUT_FILENO);
            const std::string self = fs::read_symlink("/proc/self/exe").string();
            const std::string endpoint = hub_->endpoint();
            const std::string root = root_.string();
            ::execl(self.c_str(), self.c_str(), "--fetch", endpoint.c_str(), root.c_str(),
                    modelName, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    };
    // Returns -1 when the child ended other than by exiting, for example by a signal.
    const auto exitCode = [](pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    // Waits up to 1200 × 25 ms = 30 s for the first process to reach the weights.
    const pid_t first = spawn((work_ / "first.out").string());
    // The second starts while the first is inside the weights' transfer.
    for (int i = 0; i < 1200 && hub_->count("storage", "GET", "model.safetensors") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const pid_t second = spawn((work_ / "second.out").string());
    // Waits up to 30 s until the second process reports that it waits for the lock.
    for (int i = 0; i < 1200 && !contains(readFile(work_ / "second.out"), "Waiting for another");
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Creating the release file lets the hub finish the first process's transfer.
    std::ofstream(release).put('\n');
    EXPECT_EQ(exitCode(first), 0) << readFile(work_ / "first.out");
    EXPECT_EQ(exitCode(second), 0) << readFile(work_ / "second.out");

    expectModel(files);
    EXPECT_TRUE(
        contains(readFile(work_ / "second.out"), "[Lumvo] Waiting for another Lumvo process"))
        << readFile(work_ / "second.out");
    // One request for the weights and one for config.json in total prove that the second process
    // downloaded nothing.
    EXPECT_EQ(hub_->count("storage", "GET", "model.safetensors"), 1);
    EXPECT_EQ(hub_->count("hub", "GET", "config.json"), 1);
}

TEST_F(StoreTest, ReadOnlyStorageFailsAndLeavesNothingBehind) {
    writeRepository(hubRoot_, repository, singleFileModel());
    startHub();
    const fs::path data = work_ / "data";
    // Prefers a read-only tmpfs; otherwise the directory is made read and execute only for its
    // owner.
    if (!mountTmpfs(data, 1 << 20, true)) {
        // Root (also inside a user namespace) may write there whatever the permissions.
        if (::geteuid() == 0) GTEST_SKIP() << "cannot mount a read-only file system here";
        fs::create_directories(data);
        fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const ModelStoreError error = failure(options());
    EXPECT_EQ(error.kind(), Kind::Storage);
    for (const std::string& word :
         {std::string(repository), root_.string(), std::string("writable")})
        EXPECT_TRUE(contains(error.what(), word)) << error.what();
    // A failed start must not have created even the store's root inside `data`.
    EXPECT_TRUE(fs::is_empty(data));
    // Restores write permission so that TearDown can delete the directory; a mount needs no such
    // step.
    if (mounts_.empty()) fs::permissions(data, fs::perms::owner_all);
}

TEST_F(StoreTest, TooLittleFreeSpaceFailsBeforeDownloading) {
    writeRepository(hubRoot_, repository, singleFileModel());
    startHub();
    // A 1 MiB file system holds less than the model's 2.4 MB, so the store must refuse before
    // requesting the weights.
    if (!mountTmpfs(work_ / "data", 1 << 20, false)) GTEST_SKIP() << "needs a private tmpfs";
    const ModelStoreError error = failure(options());
    EXPECT_EQ(error.kind(), Kind::DiskFull);
    for (const char* word : {repository, "2.4 MB more", "MB are free", "Free some space"})
        EXPECT_TRUE(contains(error.what(), word)) << error.what();
    EXPECT_EQ(hub_->count("storage", "GET", "model.safetensors"), 0);
    EXPECT_TRUE(partialFiles(modelDirectory()).empty());
}

TEST_F(StoreTest, DiskFillingUpDuringTheDownloadDeletesThePart) {
    writeRepository(hubRoot_, repository, singleFileModel());
    startHub();
    // 4 MiB (4194304 bytes) is enough to start the download but not once the filler has taken the
    // rest.
    if (!mountTmpfs(work_ / "data", 4 << 20, false)) GTEST_SKIP() << "needs a private tmpfs";
    // Another program fills the disk once the weights are on their way.
    bool filled = false;
    // Runs once, after 1 MiB has arrived, and writes 4096-byte blocks until a write or flush
    // fails, which leaves the file system full.
    const auto fill = [&](std::uint64_t done, std::uint64_t) {
        if (filled || done < (1 << 20)) return;
        filled = true;
        std::ofstream filler(work_ / "data" / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    };
    const ModelStoreError error = failure(options(), nullptr, fill);
    EXPECT_TRUE(filled);
    EXPECT_EQ(error.kind(), Kind::DiskFull);
    for (const char* word : {repository, "disk is full", "Free some space"})
        EXPECT_TRUE(contains(error.what(), word)) << error.what();
    EXPECT_TRUE(partialFiles(modelDirectory()).empty());
    EXPECT_FALSE(fs::exists(modelDirectory() / "model.safetensors"));
    EXPECT_FALSE(ModelStore(options()).isComplete(modelName));
}

// A file whose completeness cannot be checked, or whose JSON cannot be read, is refused before
// it is kept, and the model is not marked complete (a config.json cut at 700 bytes, sent
// without size or digest, was kept and never fetched again).
TEST_F(StoreTest, FilesThatCannotBeCheckedOrReadAreNeverMarkedComplete) {
    struct Case {
        const char* what;
        std::function<void(RepoFiles&)> edit;
        std::vector<std::string> faults;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"neither size nor digest",
         {},
         {"file=config.json,action=bare"},
         {"config.json", repository, "neither its size nor a digest"}},
        {"neither, and cut short",
         {},
         {"file=tokenizer.json,action=bare,after=700"},
         {"tokenizer.json", repository, "neither its size nor a digest"}},
        {"JSON cut short on the server",
         [](RepoFiles& f) { f["config.json"].resize(20); },
         {},
         {"config.json", repository, "cannot be read (not valid JSON", "damaged"}},
        {"JSON nested too deep",
         [](RepoFiles& f) {
             // 100000 levels of brackets, far beyond the 32-level limit the message states.
             f["tokenizer.json"] =
                 "{\"model\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
         },
         {},
         {"tokenizer.json", repository, "nested deeper than 32 levels"}},
        {"no size and more than the limit",
         {},
         {"file=config.json,action=nosize,extra=5000"},
         {"config.json", repository, "without announcing a size"}},
    };
    // Both the store and the served repository are rebuilt, since some cases edit the files the
    // hub serves.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_);
        fs::remove_all(hubRoot_);
        RepoFiles files = singleFileModel();
        if (c.edit) c.edit(files);
        writeRepository(hubRoot_, repository, files);
        startHub(c.faults);
        auto options = this->options();
        // A 4096-byte cap on data sent without a size, which the 5000 extra bytes of the last case
        // exceed.
        options.maxUnannouncedBytes = 4096;
        const ModelStoreError error = failure(options);
        EXPECT_EQ(error.kind(), Kind::Integrity) << error.what();
        for (const std::string& word : c.words)
            EXPECT_TRUE(contains(error.what(), word)) << error.what();
        EXPECT_FALSE(ModelStore(options).isComplete(modelName));
        // Neither a manifest nor a part may exist, so a later call cannot mistake the damaged file
        // for a kept one.
        EXPECT_FALSE(fs::exists(modelDirectory() / engine::ModelManifest::fileName));
        EXPECT_TRUE(partialFiles(modelDirectory()).empty());
    }
    // A digest without a size is enough.
    fs::remove_all(root_);
    const RepoFiles files = singleFileModel();
    writeRepository(hubRoot_, repository, files);
    // The server omits the size of config.json but still sends its digest, and this must be
    // accepted.
    startHub({"file=config.json,action=nosize"});
    ModelStore(options()).ensureModel(modelName, {}, [](const std::string&) {});
    expectModel(files);
}

// A model that failed to load is marked incomplete by the store: the next call checks every
// file against the server and fetches only those that differ.
TEST_F(StoreTest, AModelMarkedIncompleteIsCheckedAgainAndChangedFilesFetched) {
    RepoFiles files = singleFileModel();
    writeRepository(hubRoot_, repository, files);
    startHub();
    ModelStore(options()).ensureModel(modelName, {}, [](const std::string&) {});
    // Marking the model incomplete makes isComplete false, even though every file is still on
    // disk.
    ModelStore(options()).markIncomplete(modelName);
    EXPECT_FALSE(ModelStore(options()).isComplete(modelName));
    // Only config.json changes on the server, so only it may be fetched again.
    files["config.json"] = "{\"model_type\": \"whisper\", \"num_mel_bins\": 128}\n";
    writeRepository(hubRoot_, repository, files);
    startHub();
    ModelStore(options()).ensureModel(modelName, {}, [](const std::string&) {});
    expectModel(files);
    // One fetch of config.json, none of tokenizer.json or the weights: unchanged files are kept.
    EXPECT_EQ(hub_->count("hub", "GET", "config.json"), 1);
    EXPECT_EQ(hub_->count("hub", "GET", "tokenizer.json"), 0);
    EXPECT_EQ(hub_->count("storage", "GET", "model.safetensors"), 0);
}

// Links planted in the model's folder never send the download elsewhere: the temporary folder
// or a temporary file as a symbolic link out of it, a temporary file as a hard link to a file
// outside, a final file as a link. Each is replaced; what lies outside stays as it was.
TEST_F(StoreTest, LinksPlantedInTheModelFolderNeverSendTheDownloadOutside) {
    const RepoFiles files = singleFileModel();
    writeRepository(hubRoot_, repository, files);
    const std::string& config = files.at("config.json");
    // The git blob id: the SHA-1 of "blob", the size, a NUL byte and the content.
    const std::string blob = engine::Digest::hex(
        engine::Digest::Algorithm::Sha1,
        "blob " + std::to_string(config.size()) + std::string(1, '\0') + config);
    // The name the store is expected to give config.json's temporary file, so the planted link
    // sits exactly where the store will write.
    const std::string partName = "config.json." + blob.substr(0, 16) + ".part";
    const fs::path outside = work_ / "outside";
    struct Case {
        const char* what;
        std::function<void(const fs::path& model)> plant;
    };
    const Case cases[] = {
        {"temporary folder",
         [&](const fs::path& m) { fs::create_directory_symlink(outside, m / ".partial"); }},
        {"temporary file",
         [&](const fs::path& m) {
             fs::create_directories(m / ".partial");
             fs::create_symlink(outside / "precious", m / ".partial" / partName);
         }},
        {"temporary file as a hard link",
         [&](const fs::path& m) {
             fs::create_directories(m / ".partial");
             fs::create_hard_link(outside / "precious", m / ".partial" / partName);
         }},
        {"final file",
         [&](const fs::path& m) { fs::create_symlink(outside / "precious", m / "config.json"); }},
    };
    // One hub serves all cases, since each case changes only the store's folder.
    startHub();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_);
        // Each case begins with the outside folder holding one file with known content.
        fs::remove_all(outside);
        fs::create_directories(outside);
        std::ofstream(outside / "precious") << "precious";
        fs::create_directories(modelDirectory());
        c.plant(modelDirectory());
        ModelStore(options()).ensureModel(modelName, {}, [](const std::string&) {});
        expectModel(files);
        // symlink_status does not follow links, so each final file must be a regular file itself.
        for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(modelDirectory() / name))) << name;
        EXPECT_EQ(readFile(outside / "precious"), "precious");
        // The outside folder still holds exactly one entry: nothing was written next to the
        // precious file.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    }
}

// A server that keeps a transfer just above the stall rate is cut off at the file's deadline
// (its size at the least average rate, after an allowance); the part is kept for resuming.
TEST_F(StoreTest, ATransferKeptJustAboveTheStallRateEndsAtItsDeadline) {
    writeRepository(hubRoot_, repository, singleFileModel());
    // 3 kB/s, three times the stall rate: the 30 kB tokenizer would take 10 s.
    startHub({"file=tokenizer.json,action=dribble,bytes=1500,seconds=0.5"});
    auto options = this->options();
    // With an allowance of 1 s and a required average of 1 MiB/s, the 30 kB tokenizer gets about
    // 30000 / 1048576 ≈ 0.03 s plus 1 s, while the server needs about 10 s.
    options.transferAllowance = std::chrono::seconds(1);
    options.minimumAverageBytesPerSecond = 1 << 20;
    const ModelStoreError error = failure(options);
    EXPECT_EQ(error.kind(), Kind::Network) << error.what();
    for (const char* word : {"tokenizer.json", repository, "did not arrive within 1 s", "resumes"})
        EXPECT_TRUE(contains(error.what(), word)) << error.what();
    EXPECT_FALSE(ModelStore(options).isComplete(modelName));
}
// `--fetch ENDPOINT ROOT NAME`: one download in a process of its own, lines on stdout.
int fetchMain(const char* endpoint, const char* root, const char* name) {
    // Only the endpoint, root and a single attempt differ from the defaults; the parent reads the
    // exit code and stdout.
    ModelStoreOptions options;
    options.endpoint = endpoint;
    options.root = root;
    options.maxAttempts = 1;
    try {
        ModelStore(options).ensureModel(name);
        return 0;
    } catch (const ModelStoreError& error) {
        // On failure the message goes to stdout, which the parent has redirected into the file it
        // shows.
        std::cout << "error: " << error.what() << std::endl;
        return 1;
    }
}

// True only if both the write and the flush succeeded.
bool writeText(const char* path, const std::string& text) {
    std::ofstream out(path);
    return static_cast<bool>(out << text << std::flush);
}

// A mount namespace of this process's own, so that test mounts vanish with it: as root
// directly, otherwise inside a user namespace where this user is root (where allowed).
bool enterPrivateMountNamespace() {
    // The ids are read before unshare, because inside a new user namespace with no mapping yet the
    // process no longer sees its own ids.
    if (::geteuid() != 0) {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        // The kernel requires setgroups to be denied before an unprivileged process may write
        // gid_map; both maps make this user root inside the namespace.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
            !writeText("/proc/self/setgroups", "deny") ||
            !writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    } else if (::unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    // Making every mount private keeps the test's mounts from propagating back to the parent
    // namespace.
    return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The --fetch mode runs before any namespace change, so the children used by the two-process
    // test do a plain download.
    if (argc == 5 && std::string(argv[1]) == "--fetch") return fetchMain(argv[2], argv[3], argv[4]);
    // unshare with CLONE_NEWUSER fails in a process that has more than one thread.
    privateMounts = enterPrivateMountNamespace();  // before any thread exists
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
