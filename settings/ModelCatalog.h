// The Whisper models offered in Settings, from the hub's openai/whisper-<name> repositories.
#pragma once

#include <QString>
#include <vector>

struct CatalogModel {
    const char* name;         // "large-v3", "tiny.en", ...
    qint64 downloadBytes;     // the repository's weights and text files, about
    const char* description;  // a word on speed and accuracy
    bool englishOnly;         // cannot translate or take another language
};

const std::vector<CatalogModel>& modelCatalog();
const CatalogModel* findCatalogModel(const QString& name);
// "large-v3" -> "openai_whisper-large-v3": the model store's name.
QString storedModelName(const QString& name);
// "3.1 GB", "151 MB".
QString formatDownloadSize(qint64 bytes);
