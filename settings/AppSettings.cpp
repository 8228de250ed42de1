/*
 * Converts between AppSettings and a QSettings store. Loading starts from a default-constructed
 * AppSettings, and Reader overwrites a field only when its key is present and its text passes that
 * field's parser. A missing key keeps the default, and a bad one keeps it and writes one log line.
 * Saving goes field by field through key(), the one place that maps each SettingField to its
 * stored name, so reading and writing use the same names. Each field write ends with a sync to
 * disk.
 */
#include "AppSettings.h"

#include <QSettings>
#include <QStringList>
#include <cstring>
#include <optional>

#include "Log.h"
#include "ModelCatalog.h"
#include "ShortcutText.h"
#include "WhisperLanguages.h"

namespace {

// Longest accepted microphone source name, in characters, counted before trimming; a longer stored
// value is rejected as garbage.
constexpr int kMaxMicrophoneLength = 512;

// A stored value as text. QSettings reads an unquoted INI value with commas in it ("Lumvo,
// Kubernetes" typed by hand) as a list: it is joined back.
std::optional<QString> textOf(const QVariant& value) {
    if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(", ");
    // A value Qt cannot turn into text gives none, which every caller treats as garbage and logs
    // as "?".
    if (!value.canConvert<QString>()) return std::nullopt;
    return value.toString();
}

// True when any character is in the Unicode control category (tab, line feed, carriage return and
// the like); used to refuse values that do not read as plain single-line text.
bool hasControlCharacters(const QString& text) {
    for (QChar c : text)
        if (c.category() == QChar::Other_Control) return true;
    return false;
}

// A bool-typed QVariant is taken as it is; text is trimmed and lowercased first, so " TRUE " gives
// true, "0" gives false, and "yes" gives none, which the caller logs.
std::optional<bool> parseBool(const QVariant& value) {
    if (value.typeId() == QMetaType::Bool) return value.toBool();
    const std::optional<QString> text = textOf(value);
    if (!text) return std::nullopt;
    const QString word = text->trimmed().toLower();
    if (word == "true" || word == "1") return true;
    if (word == "false" || word == "0") return false;
    return std::nullopt;
}

// Reads every key of one settings file, logging each garbage value once.
class Reader {
public:
    // Holds a reference, so the QSettings must outlive the Reader; in load() both live in the same
    // scope.
    explicit Reader(QSettings& from) : from(from) {}

    // `parse` gives the value of a text, or none when it is garbage.
    template <typename T, typename Parse>
    void read(SettingField field, T& target, const QString& expected, Parse parse) {
        const char* key = AppSettings::key(field);
        // contains() is checked before value(), so an absent key stays silent while a present but
        // unreadable one is logged.
        if (!from.contains(key)) return;
        const QVariant value = from.value(key);
        const std::optional<QString> text = textOf(value);
        std::optional<T> parsed;
        if (text) parsed = parse(*text);
        if (parsed) {
            target = *parsed;
            return;
        }
        complain(key, text.value_or(QStringLiteral("?")), expected);
    }

    // Same pattern as read(), but parseBool sees the raw QVariant, so a bool-typed value needs no
    // trip through text.
    void readBool(SettingField field, bool& target) {
        const char* key = AppSettings::key(field);
        if (!from.contains(key)) return;
        const QVariant value = from.value(key);
        if (const std::optional<bool> parsed = parseBool(value)) {
            target = *parsed;
            return;
        }
        complain(key, textOf(value).value_or(QStringLiteral("?")), "true or false");
    }

private:
    // Shows at most 60 characters of the bad value: a 75-character value logs its first 60
    // followed by "...". Each key is read once per load, so a bad key gives one line.
    void complain(const char* key, const QString& value, const QString& expected) {
        QString shown = value.left(60);
        if (shown.size() < value.size()) shown += "...";
        logLine(QStringLiteral("[Lumvo] Settings: %1 \"%2\" is not %3; using the default")
                    .arg(QLatin1String(key), shown, expected)
                    .toStdString());
    }

    QSettings& from;
};

}  // namespace

// Stored name of each field; load and every save overload go through here, so changing a name here
// moves both reading and writing, and values stored under the old name are no longer read.
const char* AppSettings::key(SettingField field) {
    switch (field) {
        case SettingField::shortcut:
            return "shortcut";
        case SettingField::mode:
            return "mode";
        case SettingField::model:
            return "model";
        case SettingField::language:
            return "language";
        case SettingField::microphone:
            return "microphone";
        case SettingField::customWords:
            return "customWords";
        case SettingField::cueSounds:
            return "cueSounds";
        case SettingField::spaceBetweenDictations:
            return "spaceBetweenDictations";
        case SettingField::translateToEnglish:
            return "translateToEnglish";
    }
    return "";
}


// Reads the per-user store that QSettings picks for this organization and application name; save()
// and save(field) open the same one.
AppSettings AppSettings::load() {
    QSettings settings("Lumvo", "Lumvo");
    return load(settings);
}

// Each field is read on its own: a garbage shortcut does not stop the mode from loading. The order
// of the reads only sets the order of the log lines.
AppSettings AppSettings::load(QSettings& from) {
    AppSettings s;
    Reader reader(from);
    reader.read(SettingField::shortcut, s.shortcut,
                "a key with modifiers (such as Ctrl+Alt+D) or a lone modifier (such as Right Ctrl)",
                [](const QString& text) -> std::optional<QString> {
                    const QString normal = normalizeShortcutText(text);
                    // An empty normalized text counts as a shortcut that could not be read.
                    if (normal.isEmpty()) return std::nullopt;
                    return normal;
                });
    reader.read(SettingField::mode, s.mode, "hold, toggle or auto",
                [](const QString& text) { return hotkeyModeFromName(text.trimmed().toLower().toStdString()); });
    reader.read(SettingField::model, s.model, "one of the offered models",
                [](const QString& text) -> std::optional<QString> {
                    // The repository's or the store's name, typed by hand, names the model too.
                    QString name = text.trimmed();
                    // Example: "openai_whisper-small" and "openai/whisper-small" both become
                    // "small", which must then be in the catalog; the plain name is what is kept.
                    for (const char* prefix : {"openai/whisper-", "openai_whisper-"})
                        if (name.startsWith(QLatin1String(prefix)))
                            name.remove(0, int(strlen(prefix)));
                    if (!findCatalogModel(name)) return std::nullopt;
                    return name;
                });
    reader.read(SettingField::language, s.language, "auto or a Whisper language code",
                [](const QString& text) -> std::optional<QString> {
                    // A code typed in capitals is checked, and kept, in lower case.
                    const QString code = text.trimmed().toLower();
                    if (code != "auto" && !isWhisperLanguage(code)) return std::nullopt;
                    return code;
                });
    reader.read(SettingField::microphone, s.microphone, "a sound-server source name",
                [](const QString& text) -> std::optional<QString> {
                    // The length is checked on the raw text, before trimming; a name with control
                    // characters is refused rather than cleaned.
                    if (text.size() > kMaxMicrophoneLength || hasControlCharacters(text))
                        return std::nullopt;
                    return text.trimmed();
                });
    reader.read(SettingField::customWords, s.customWords,
                QStringLiteral("a text of at most %1 characters").arg(maxCustomWordsLength),
                [](const QString& text) -> std::optional<QString> {
                    // The limit applies to the text as stored, before line breaks become spaces
                    // and before trimming.
                    if (text.size() > maxCustomWordsLength) return std::nullopt;
                    // Line breaks typed into the file become spaces; other controls are
                    // garbage.
                    QString words = text;
                    // Example: "alpha\r\nbeta" becomes "alpha  beta" with two spaces; trimming
                    // then only touches the ends.
                    words.replace('\n', ' ').replace('\t', ' ').replace('\r', ' ');
                    if (hasControlCharacters(words)) return std::nullopt;
                    return words.trimmed();
                });
    // Booleans last; a missing one keeps the struct's default (cue sounds off, spacing on,
    // translation off).
    reader.readBool(SettingField::cueSounds, s.cueSounds);
    reader.readBool(SettingField::spaceBetweenDictations, s.spaceBetweenDictations);
    reader.readBool(SettingField::translateToEnglish, s.translateToEnglish);
    return s;
}

void AppSettings::save() const {
    QSettings settings("Lumvo", "Lumvo");
    save(settings);
}

// Goes through save(field, to), which syncs after every field, so a full save syncs once per
// field.
void AppSettings::save(QSettings& to) const {
    for (SettingField field :
         {SettingField::shortcut, SettingField::mode, SettingField::model, SettingField::language,
          SettingField::microphone, SettingField::customWords, SettingField::cueSounds,
          SettingField::spaceBetweenDictations, SettingField::translateToEnglish}) {
        save(field, to);
    }
}

// Opens the store for a single field; used when one control changes, so the other fields on disk
// are left as they are.
void AppSettings::save(SettingField field) const {
    QSettings settings("Lumvo", "Lumvo");
    save(field, settings);
}

void AppSettings::save(SettingField field, QSettings& to) const {
    const char* name = key(field);
    switch (field) {
        case SettingField::shortcut:
            to.setValue(name, shortcut);
            break;
        case SettingField::mode:
            // The mode is written by its name rather than its enum number, the form load() parses
            // back through hotkeyModeFromName.
            to.setValue(name, QString(hotkeyModeName(mode)));
            break;
        case SettingField::model:
            to.setValue(name, model);
            break;
        case SettingField::language:
            to.setValue(name, language);
            break;
        case SettingField::microphone:
            to.setValue(name, microphone);
            break;
        case SettingField::customWords:
            to.setValue(name, customWords);
            break;
        case SettingField::cueSounds:
            to.setValue(name, cueSounds);
            break;
        case SettingField::spaceBetweenDictations:
            to.setValue(name, spaceBetweenDictations);
            break;
        case SettingField::translateToEnglish:
            to.setValue(name, translateToEnglish);
            break;
    }
    // sync() writes the change at once and also takes in values other writers put in the file, so
    // the next read through this QSettings sees them.
    to.sync();
}
