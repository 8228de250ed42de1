/*
 * Holds the static table of offered models with their approximate download sizes. Also provides a
 * lookup by name, the model store's form of a name, and a size formatter. findCatalogModel is a
 * linear scan with exact, case-sensitive matching.
 */
#include "ModelCatalog.h"

namespace {
constexpr qint64 kMB = 1000 * 1000;
}

const std::vector<CatalogModel>& modelCatalog() {
    // Built once, on the first call; pointers returned by findCatalogModel stay valid for the rest
    // of the program. Row order is the order of the settings list.
    static const std::vector<CatalogModel> models = {
        {"large-v3", 3090 * kMB, "Most accurate, slowest", false},
        {"large-v3-turbo", 1620 * kMB, "Nearly as accurate, several times faster", false},
        {"medium", 3060 * kMB, "Accurate, slow", false},
        {"small", 970 * kMB, "Good balance of speed and accuracy", false},
        {"base", 290 * kMB, "Fast, makes more mistakes", false},
        {"tiny", 151 * kMB, "Fastest, least accurate", false},
        {"medium.en", 3060 * kMB, "English only: accurate, slow", true},
        {"small.en", 970 * kMB, "English only: good balance", true},
        {"base.en", 290 * kMB, "English only: fast", true},
        {"tiny.en", 151 * kMB, "English only: fastest, least accurate", true},
    };
    return models;
}

const CatalogModel* findCatalogModel(const QString& name) {
    for (const CatalogModel& model : modelCatalog())
        if (name == QLatin1String(model.name)) return &model;
    return nullptr;
}

QString storedModelName(const QString& name) {
    return "openai_whisper-" + name;
}

QString formatDownloadSize(qint64 bytes) {
    // Decimal units. Example: 3090 MB is at least 1000 MB and gives "3.1 GB"; 151 MB, rounded half
    // up, gives "151 MB"; 970 MB stays in MB.
    if (bytes >= 1000 * kMB) return QString::number(bytes / double(1000 * kMB), 'f', 1) + " GB";
    return QString::number((bytes + kMB / 2) / kMB) + " MB";
}
