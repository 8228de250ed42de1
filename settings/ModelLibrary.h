// What the Settings window asks of the model storage; the controller implements it. Main
// thread. Progress and ends of downloads go back through SettingsWindow's show* calls.
#pragma once

#include <QString>

class ModelLibrary {
public:
    enum class State {
        absent,       // nothing, or an interrupted download (resumed by the next download)
        downloading,  // a download is running
        downloaded,   // complete on disk
    };

    virtual ~ModelLibrary() = default;

    // `name` is a ModelCatalog name ("large-v3"); the store holds openai_whisper-<name>.
    virtual State state(const QString& name) const = 0;
    // Starts fetching in the background; harmless while it runs.
    virtual void startDownload(const QString& name) = 0;
    // Stops a running download; what was fetched is kept for the next one.
    virtual void cancelDownload(const QString& name) = 0;
    // Deletes a downloaded model; false with `error` set when it could not.
    virtual bool deleteModel(const QString& name, QString* error) = 0;
};
