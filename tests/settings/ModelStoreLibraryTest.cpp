// The models' library over the store, against the stand-in hub on loopback: a download
// reports progress and its end on the main thread, can be cancelled and resumed, and a
// downloaded model can be deleted, but not while it is being fetched.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "HubServer.h"
#include "ModelStoreLibrary.h"
#include "StoreLock.h"
#include "TestModelFiles.h"

namespace fs = std::filesystem;

namespace {

// Polls `done` while pumping the event loop in slices of up to 20 ms, so callbacks queued to the
// main thread get to run. Returns false once more than timeoutMs (60 s by default) has passed
// without `done` holding.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class ModelStoreLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        work = dir.path().toStdString();
        // The server serves the repository written into the "hub" folder.
        writeRepository(work / "hub", "openai/whisper-tiny.en", singleFileModel());
    }

    void start(const std::vector<std::string>& faults = {}) {
        // Each fault string tells the server how to misbehave for one file, for example by holding
        // a response back or by answering with a status code.
        hub = std::make_unique<HubServer>(work / "hub", work, faults);
        engine::ModelStoreOptions options;
        options.endpoint = hub->endpoint();
        options.root = work / "models";
        options.connectTimeout = std::chrono::seconds(5);
        options.lowSpeedTime = std::chrono::seconds(5);
        // One attempt per request, so a fault such as the 500 below ends the download and is not
        // retried.
        options.maxAttempts = 1;
        library = std::make_unique<ModelStoreLibrary>(options);
        // Both callbacks must arrive on the main thread. Progress with a total of zero is not
        // recorded, so lastProgress keeps only reports with a known size.
        library->onProgress = [this](const QString& name, quint64 done, quint64 total) {
            EXPECT_EQ(QThread::currentThread(), qApp->thread());
            EXPECT_EQ(name, "tiny.en");
            if (total > 0) lastProgress = {done, total};
        };
        library->onFinished = [this](const QString& name, const QString& error) {
            EXPECT_EQ(QThread::currentThread(), qApp->thread());
            EXPECT_EQ(name, "tiny.en");
            // An empty string means the download ended without error, which includes a cancel. The
            // waits below look for `ended` being set.
            ended = error;
        };
    }

    // The store's folder is named after the repository id, with its slash turned into an
    // underscore.
    fs::path modelDirectory() const { return work / "models" / "openai_whisper-tiny.en"; }

    QTemporaryDir dir;
    fs::path work;
    std::unique_ptr<HubServer> hub;
    std::unique_ptr<ModelStoreLibrary> library;
    std::optional<std::pair<quint64, quint64>> lastProgress;
    std::optional<QString> ended;
};

}  // namespace

TEST_F(ModelStoreLibraryTest, DownloadsReportsProgressAndDeletes) {
    start();
    EXPECT_EQ(library->state("tiny.en"), ModelLibrary::State::absent);
    library->startDownload("tiny.en");
    // The state changes to downloading as soon as startDownload returns, before any request
    // completes.
    EXPECT_EQ(library->state("tiny.en"), ModelLibrary::State::downloading);
    ASSERT_TRUE(waitUntil([&] { return ended.has_value(); }));
    EXPECT_EQ(*ended, "");
    ASSERT_TRUE(lastProgress);
    // The last report with a known total must show every byte done.
    EXPECT_EQ(lastProgress->first, lastProgress->second);
    EXPECT_EQ(library->state("tiny.en"), ModelLibrary::State::downloaded);
    EXPECT_TRUE(fs::exists(modelDirectory() / "model.safetensors"));

    QString error;
    EXPECT_TRUE(library->deleteModel("tiny.en", &error)) << error.toStdString();
    EXPECT_EQ(library->state("tiny.en"), ModelLibrary::State::absent);
    EXPECT_FALSE(fs::exists(modelDirectory()));
    // Deleting a model that is already absent succeeds.
    EXPECT_TRUE(library->deleteModel("tiny.en", &error)) << "nothing left to delete";
}

TEST_F(ModelStoreLibraryTest, CancelKeepsThePartForTheNextDownload) {
    const fs::path release = work / "release";
    // The server holds model.safetensors for up to 60 s, or until the release file appears. That
    // file is created further down.
    start({"file=model.safetensors,action=delay,seconds=60,until=" + release.string()});
    library->startDownload("tiny.en");
    // Waiting for the storage request makes sure the download is inside the held file before the
    // delete and the cancel are tried.
    ASSERT_TRUE(waitUntil([&] { return hub->count("storage", "GET", "model.safetensors") > 0; }));

    // Neither this process nor another may delete what is being fetched.
    QString error;
    EXPECT_FALSE(library->deleteModel("tiny.en", &error));
    EXPECT_FALSE(error.isEmpty());

    library->cancelDownload("tiny.en");
    ASSERT_TRUE(waitUntil([&] { return ended.has_value(); }));
    EXPECT_EQ(*ended, "") << "a cancelled download is no error";
    EXPECT_EQ(library->state("tiny.en"), ModelLibrary::State::absent);
    EXPECT_TRUE(fs::exists(modelDirectory() / "config.json")) << "what was fetched is kept";

    std::ofstream(release).put('\n');
    // Cleared so that the wait below sees only the second download's end.
    ended.reset();
    library->startDownload("tiny.en");
    ASSERT_TRUE(waitUntil([&] { return ended.has_value(); }));
    EXPECT_EQ(*ended, "");
    EXPECT_EQ(library->state("tiny.en"), ModelLibrary::State::downloaded);
    // The server counted a single request for config.json. The second download reused the file the
    // cancelled one had kept.
    EXPECT_EQ(hub->count("hub", "GET", "config.json"), 1) << "not fetched twice";
}

TEST_F(ModelStoreLibraryTest, DeleteWaitsForNoOtherProcess) {
    start();
    library->startDownload("tiny.en");
    ASSERT_TRUE(waitUntil([&] { return ended.has_value(); }));
    {
        // Another Lumvo holds the model's lock (downloading it again after a failed load).
        engine::StoreLock other(modelDirectory() / ".lock", {});
        QString error;
        EXPECT_FALSE(library->deleteModel("tiny.en", &error));
        EXPECT_TRUE(error.contains("another Lumvo")) << error.toStdString();
        EXPECT_EQ(library->state("tiny.en"), ModelLibrary::State::downloaded);
    }
}

TEST_F(ModelStoreLibraryTest, AFailedDownloadSaysWhy) {
    // The server answers config.json with status 500. The error passed to onFinished must carry
    // that code, and nothing is left counted as downloaded.
    start({"file=config.json,action=status,code=500"});
    library->startDownload("tiny.en");
    ASSERT_TRUE(waitUntil([&] { return ended.has_value(); }));
    EXPECT_TRUE(ended->contains("500")) << ended->toStdString();
    EXPECT_EQ(library->state("tiny.en"), ModelLibrary::State::absent);
}

TEST_F(ModelStoreLibraryTest, GoingAwayCancelsARunningDownload) {
    // The "never" file is never created, so without a cancel the server would hold the response
    // for the whole 60 s.
    start({"file=model.safetensors,action=delay,seconds=60,until=" + (work / "never").string()});
    library->startDownload("tiny.en");
    ASSERT_TRUE(waitUntil([&] { return hub->count("storage", "GET", "model.safetensors") > 0; }));
    library.reset();  // returns within about a second, not after the hub's 60 s
    EXPECT_FALSE(ended) << "no call after the library is gone";
}
