// Every user setting with its default, read from and written to QSettings("Lumvo", "Lumvo")
// (~/.config/Lumvo/Lumvo.conf). Main thread.
#pragma once

#include <QString>

#include "contracts/AbstractHotkeyManager.h"

class QSettings;


// One setting, named by the key it is stored under.
enum class SettingField {
    shortcut,
    mode,
    model,
    language,
    microphone,
    customWords,
    cueSounds,
    spaceBetweenDictations,
    translateToEnglish,
};

struct AppSettings {
    // Longest custom-words text, in characters: the engine's previous-text prompt holds at
    // most 223 tokens, and a longer stored value is treated as garbage.
    static constexpr int maxCustomWordsLength = 600;

    // Qt portable key-sequence text ("Alt+Space", "Ctrl+Alt+D") or a lone modifier
    // ("Right Ctrl"); see ShortcutText.h.
    QString shortcut = "Alt+Space";
    HotkeyMode mode = HotkeyMode::hold;
    QString model = "large-v3";  // a ModelCatalog name; stored on disk as openai_whisper-<model>
    QString language = "auto";   // "auto" or a code of WhisperLanguages
    QString microphone;          // the sound server's source name; empty: the default input
    QString customWords;         // previous-text prompt; empty: none
    bool cueSounds = false;
    bool spaceBetweenDictations = true;
    bool translateToEnglish = false;  // same key as core/TranslateSetting

    bool operator==(const AppSettings&) const = default;

    // Every key; a missing key gives its default silently, a garbage value gives its default
    // and one "[Lumvo] Settings: ..." line.
    static AppSettings load();
    static AppSettings load(QSettings& from);
    // Every key.
    void save() const;
    void save(QSettings& to) const;
    // One key, so that a window holding an older copy never overwrites another field (the
    // tray's translate toggle writes its key on its own).
    void save(SettingField field) const;
    void save(SettingField field, QSettings& to) const;

    static const char* key(SettingField field);
};

