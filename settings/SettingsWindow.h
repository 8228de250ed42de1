// The Settings window (Qt Widgets): shortcut and mode, model, language, microphone, custom
// words, cue sounds, start at login, space between dictations. Every change is saved at once
// (its own key only) and emitted with settingsChanged; start at login writes or removes the
// autostart entry itself. Main thread.
#pragma once

#include <QList>
#include <QWidget>
#include <functional>

#include "AppSettings.h"
#include "ModelLibrary.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class ShortcutRecorder;

// One input of the sound server.
struct Microphone {
    QString name;         // the source name, as stored
    QString description;  // what the user reads
};

class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    // `library` outlives the window.
    SettingsWindow(const AppSettings& initial, ModelLibrary& library, QWidget* parent = nullptr);

    AppSettings settings() const { return current; }
    // Shows settings changed elsewhere (the tray's translate toggle, a restart of the
    // controller's choice) without saving or emitting.
    void setSettings(const AppSettings& settings);

    // Where the microphone list comes from; asked when the window is shown and by
    // refreshMicrophones().
    void setMicrophoneLister(std::function<QList<Microphone>()> lister);
    void refreshMicrophones();
    // Asks the library for every model's state again.
    void refreshModels();

    // A message under the shortcut, such as that it cannot be grabbed; empty hides it.
    void showShortcutProblem(const QString& message);
    // A download's progress: bytes done of `total` (0: not known yet).
    void showDownloadProgress(const QString& model, quint64 done, quint64 total);
    // A download ended: `error` empty when it completed or was cancelled.
    void showDownloadEnded(const QString& model, const QString& error);

    // For tests and the controller's wiring.
    ShortcutRecorder* shortcutRecorder() const { return recorder; }
    QComboBox* modeBox() const { return modeChoice; }
    QTreeWidget* modelList() const { return models; }
    QPushButton* useModelButton() const { return useButton; }
    QPushButton* downloadButton() const { return downloadModelButton; }
    QPushButton* cancelButton() const { return cancelDownloadButton; }
    QPushButton* deleteButton() const { return deleteModelButton; }
    QProgressBar* downloadBar() const { return progress; }
    QComboBox* languageBox() const { return languageChoice; }
    QComboBox* microphoneBox() const { return microphoneChoice; }
    QLineEdit* customWordsField() const { return customWords; }
    QCheckBox* cueSoundsBox() const { return cueSounds; }
    QCheckBox* startAtLoginBox() const { return startAtLogin; }
    QCheckBox* spaceBetweenBox() const { return spaceBetween; }
    QLabel* messageLabel() const { return message; }

signals:
    // One field changed: it is already saved; `settings` holds every field.
    void settingsChanged(const AppSettings& settings, SettingField field);
    // The shortcut recorder started or stopped listening: ungrab the shortcut meanwhile.
    void shortcutRecordingChanged(bool recording);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void change(SettingField field);
    void showModelState(const QString& model);
    void updateModelButtons();
    void updateLanguageEnabled();
    QString selectedModel() const;
    // The selected model when it is downloading, else the download this window shows.
    QString downloadToCancel() const;
    void selectMicrophone(const QString& name);

    AppSettings current;
    ModelLibrary& library;
    std::function<QList<Microphone>()> listMicrophones;
    bool updating = false;  // controls are being set from `current`: no change emitted
    QString downloading;    // the model whose download this window last heard of

    ShortcutRecorder* recorder;
    QLabel* shortcutProblem;
    QComboBox* modeChoice;
    QTreeWidget* models;
    QPushButton* useButton;
    QPushButton* downloadModelButton;
    QPushButton* cancelDownloadButton;
    QPushButton* deleteModelButton;
    QProgressBar* progress;
    QComboBox* languageChoice;
    QComboBox* microphoneChoice;
    QLineEdit* customWords;
    QCheckBox* cueSounds;
    QCheckBox* startAtLogin;
    QCheckBox* spaceBetween;
    QLabel* message;  // errors of the window's own actions (autostart, delete, download)
};
