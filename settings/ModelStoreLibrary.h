// ModelLibrary over the model store: a model's state from the store's completeness marker,
// downloads on a worker thread each (cancellable; what was fetched is kept for the next
// one), and deletion of a model's folder under the store's lock. Main thread.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "ModelLibrary.h"
#include "ModelStore.h"

class ModelStoreLibrary : public ModelLibrary {
public:
    explicit ModelStoreLibrary(
        engine::ModelStoreOptions options = engine::ModelStoreOptions::fromEnvironment());
    // Cancels running downloads and waits for their threads (about a second at most).
    ~ModelStoreLibrary() override;
    ModelStoreLibrary(const ModelStoreLibrary&) = delete;
    ModelStoreLibrary& operator=(const ModelStoreLibrary&) = delete;

    State state(const QString& name) const override;
    void startDownload(const QString& name) override;
    void cancelDownload(const QString& name) override;
    // Refuses a model being downloaded here or by another Lumvo process.
    bool deleteModel(const QString& name, QString* error) override;

    // Called on the main thread: bytes done of the whole model (`total` 0 while unknown).
    std::function<void(const QString& name, quint64 done, quint64 total)> onProgress;
    // Called on the main thread once a download has ended; `error` is empty when the model
    // is complete or the download was cancelled.
    std::function<void(const QString& name, const QString& error)> onFinished;

private:
    struct Download {
        std::atomic<bool> cancel{false};
        std::thread thread;
    };
    // Main thread: the download's thread has ended its work.
    void finished(const QString& name, const QString& error);

    engine::ModelStore store;
    std::map<QString, std::unique_ptr<Download>> downloads;  // main thread only
    // Lives on the main thread; posts still queued when the library goes are dropped with it.
    QObject mainThreadContext;
};
