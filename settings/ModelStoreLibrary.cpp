/*
 * Each startDownload runs the store's ensureModel on its own std::thread, kept in `downloads`
 * under the model name. Progress and the final result are posted back to mainThreadContext as
 * queued calls, so onProgress, onFinished and every change to `downloads` happen on the main
 * thread. Cancelling sets the download's atomic flag, which is handed to ensureModel. deleteModel
 * takes the store's lock file in the model's folder and fails at once, instead of waiting, while
 * another process holds it.
 */
#include "ModelStoreLibrary.h"

#include <QCoreApplication>
#include <filesystem>
#include <system_error>

#include "Log.h"
#include "ModelCatalog.h"
#include "StoreLock.h"

namespace {

// Thrown to stop waiting for another process's lock at once.
struct LockHeld {};

}  // namespace

ModelStoreLibrary::ModelStoreLibrary(engine::ModelStoreOptions options)
    : store(std::move(options)) {
    // Binds the context to the application's thread even when this object is built on another one,
    // so queued lambdas run there; without an application it stays on the constructing thread.
    if (auto* app = QCoreApplication::instance()) mainThreadContext.moveToThread(app->thread());
}

ModelStoreLibrary::~ModelStoreLibrary() {
    // Every flag is set before any join, so the downloads wind down together rather than one after
    // another.
    for (auto& [name, download] : downloads) download->cancel = true;
    for (auto& [name, download] : downloads)
        if (download->thread.joinable()) download->thread.join();
}

ModelLibrary::State ModelStoreLibrary::state(const QString& name) const {
    // A download running here wins over whatever the store reports about a half-fetched model.
    if (downloads.count(name)) return State::downloading;
    try {
        return store.isComplete(storedModelName(name).toStdString()) ? State::downloaded
                                                                     : State::absent;
    } catch (const std::exception&) {
        return State::absent;  // not a name the store takes
    }
}

void ModelStoreLibrary::startDownload(const QString& name) {
    if (downloads.count(name)) return;
    auto download = std::make_unique<Download>();
    // The Download lives on the heap, so this pointer stays valid after the unique_ptr is moved
    // into the map.
    Download* running = download.get();
    const std::string stored = storedModelName(name).toStdString();
    // The thread may end before the map entry below exists; finished() still finds it because it
    // only runs through a queued call on the main thread, after this method has returned.
    download->thread = std::thread([this, running, name, stored] {
        QString error;
        try {
            store.ensureModel(
                stored,
                [this, name](std::uint64_t done, std::uint64_t total) {
                    QMetaObject::invokeMethod(
                        &mainThreadContext,
                        [this, name, done, total] {
                            if (onProgress) onProgress(name, done, total);
                        },
                        Qt::QueuedConnection);
                },
                [](const std::string& line) { logLine(line); }, &running->cancel);
        } catch (const engine::ModelStoreError& failure) {
            // A cancellation ends with an empty error, the same as a complete download.
            if (failure.kind() != engine::ModelStoreError::Kind::Cancelled)
                error = QString::fromStdString(failure.what());
        } catch (const std::exception& failure) {
            error = QString::fromStdString(failure.what());
        }
        QMetaObject::invokeMethod(
            &mainThreadContext, [this, name, error] { finished(name, error); },
            Qt::QueuedConnection);
    });
    downloads[name] = std::move(download);
}

void ModelStoreLibrary::finished(const QString& name, const QString& error) {
    auto found = downloads.find(name);
    if (found == downloads.end()) return;
    found->second->thread.join();  // its work is done: it only returns
    // Erased before onFinished is called, so from inside the callback state() reads the store
    // instead of reporting downloading.
    downloads.erase(found);
    if (onFinished) onFinished(name, error);
}

void ModelStoreLibrary::cancelDownload(const QString& name) {
    auto found = downloads.find(name);
    if (found != downloads.end()) found->second->cancel = true;
}

bool ModelStoreLibrary::deleteModel(const QString& name, QString* error) {
    auto fail = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    if (downloads.count(name)) return fail("it is being downloaded");
    const std::string stored = storedModelName(name).toStdString();
    namespace fs = std::filesystem;
    try {
        const fs::path directory = store.modelDirectory(stored);
        std::error_code code;
        // symlink_status does not follow links, so a link standing where the folder would be
        // counts as nothing to delete.
        if (!fs::is_directory(fs::symlink_status(directory, code))) return true;  // nothing
        {
            engine::StoreLock lock(directory / ".lock", {}, [] { throw LockHeld{}; });
            // Not complete first, so that a delete cut short never leaves a model that
            // looks whole.
            store.markIncomplete(stored);
            for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
                if (entry.path().filename() == ".lock") continue;
                fs::remove_all(entry.path());  // links are removed, not followed
            }
            // The lock file goes last, while the lock is still held; the lock is released at the
            // end of this block, before the folder itself is removed.
            fs::remove(directory / ".lock");
        }
        fs::remove(directory, code);  // left when another process made something anew
        logLine("[Lumvo] Deleted the model " + stored + " from " + directory.string());
        return true;
    } catch (const LockHeld&) {
        return fail("another Lumvo is downloading it");
    } catch (const std::exception& failure) {
        return fail(QString::fromStdString(failure.what()));
    }
}
