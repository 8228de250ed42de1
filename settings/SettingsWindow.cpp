/*
 * Edits a copy of the settings, `current`: each control's handler writes its field into `current`,
 * then change() saves just that field and emits settingsChanged. setSettings() and the refresh
 * methods push `current` back into the controls with `updating` set, and the handlers return early
 * while it is set, so those changes are not saved again. The model list shows ModelLibrary states,
 * and the window starts, cancels and deletes models through the library. It learns about progress
 * and ends of downloads only through showDownloadProgress and showDownloadEnded. The
 * start-at-login box writes the autostart file directly and is not part of AppSettings.
 */
#include "SettingsWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "AutostartFile.h"
#include "ModelCatalog.h"
#include "ShortcutRecorder.h"
#include "WhisperLanguages.h"

namespace {

// Column indexes of the model list; each row also keeps the model's catalog name as Qt::UserRole
// data in nameColumn, and every lookup uses that instead of the shown text.
enum ModelColumn { nameColumn, sizeColumn, speedColumn, stateColumn };

QString stateText(ModelLibrary::State state) {
    switch (state) {
        case ModelLibrary::State::absent:
            return SettingsWindow::tr("Not downloaded");
        case ModelLibrary::State::downloading:
            return SettingsWindow::tr("Downloading…");
        case ModelLibrary::State::downloaded:
            return SettingsWindow::tr("Downloaded");
    }
    return {};
}

}  // namespace

SettingsWindow::SettingsWindow(const AppSettings& initial, ModelLibrary& modelLibrary,
                               QWidget* parent)
    : QWidget(parent), current(initial), library(modelLibrary) {
    setWindowTitle(tr("Lumvo Settings"));
    auto* form = new QFormLayout;

    // Shortcut and mode.
    recorder = new ShortcutRecorder;
    // Red label under the recorder, hidden until showShortcutProblem is given a non-empty text.
    shortcutProblem = new QLabel;
    shortcutProblem->setWordWrap(true);
    shortcutProblem->setStyleSheet("color: #c62828;");
    shortcutProblem->hide();
    auto* shortcutColumn = new QVBoxLayout;
    shortcutColumn->addWidget(recorder);
    shortcutColumn->addWidget(shortcutProblem);
    form->addRow(tr("Shortcut:"), shortcutColumn);
    connect(recorder, &ShortcutRecorder::shortcutRecorded, this, [this](const QString& text) {
        current.shortcut = text;
        change(SettingField::shortcut);
    });
    connect(recorder, &ShortcutRecorder::recordingChanged, this,
            &SettingsWindow::shortcutRecordingChanged);

    modeChoice = new QComboBox;
    // Item data is the HotkeyMode as an int, which setSettings finds with findData; a mode with no
    // row here would leave the combo box with nothing selected (index -1).
    modeChoice->addItem(tr("Hold to talk"), int(HotkeyMode::hold));
    modeChoice->addItem(tr("Press to start, press again to stop"), int(HotkeyMode::toggle));
    modeChoice->addItem(tr("Tap to start and stop, or hold to talk"), int(HotkeyMode::automatic));
    form->addRow(tr("Mode:"), modeChoice);
    connect(modeChoice, &QComboBox::currentIndexChanged, this, [this] {
        if (updating) return;
        current.mode = static_cast<HotkeyMode>(modeChoice->currentData().toInt());
        change(SettingField::mode);
    });

    // Models.
    models = new QTreeWidget;
    models->setRootIsDecorated(false);
    models->setHeaderLabels({tr("Model"), tr("Size"), tr("Speed and accuracy"), tr("State")});
    for (const CatalogModel& model : modelCatalog()) {
        auto* row = new QTreeWidgetItem(models);
        row->setText(nameColumn, model.name);
        // The plain name goes in UserRole, so lookups do not depend on how the name is displayed.
        row->setData(nameColumn, Qt::UserRole, QString(model.name));
        row->setText(sizeColumn, formatDownloadSize(model.downloadBytes));
        row->setText(speedColumn, tr(model.description));
    }
    models->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Every model in view, without scrolling.
    models->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    models->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Example: a 24-pixel header and 10 rows of 20 pixels with a 1-pixel frame need 24 + 200 + 2 +
    // 2 = 228 pixels.
    models->setMinimumHeight(models->header()->sizeHint().height() +
                             models->topLevelItemCount() * models->sizeHintForRow(0) +
                             2 * models->frameWidth() + 2);
    useButton = new QPushButton(tr("Use"));
    downloadModelButton = new QPushButton(tr("Download"));
    cancelDownloadButton = new QPushButton(tr("Cancel download"));
    deleteModelButton = new QPushButton(tr("Delete"));
    progress = new QProgressBar;
    // A scale of 1000 steps; showDownloadProgress maps the bytes onto it.
    progress->setRange(0, 1000);
    progress->hide();
    auto* modelButtons = new QHBoxLayout;
    for (QPushButton* button :
         {useButton, downloadModelButton, cancelDownloadButton, deleteModelButton})
        modelButtons->addWidget(button);
    modelButtons->addStretch();
    auto* modelColumn = new QVBoxLayout;
    modelColumn->addWidget(models);
    modelColumn->addLayout(modelButtons);
    modelColumn->addWidget(progress);
    form->addRow(tr("Model:"), modelColumn);
    // Moving the selection only re-enables buttons; a model is taken into use only by the Use
    // button.
    connect(models, &QTreeWidget::currentItemChanged, this, [this] { updateModelButtons(); });
    connect(useButton, &QPushButton::clicked, this, [this] {
        const QString name = selectedModel();
        if (name.isEmpty() || name == current.model) return;
        current.model = name;
        // The old model loses its "in use" marker and bold name and the new one gains them, so
        // every row is redrawn.
        for (int i = 0; i < models->topLevelItemCount(); ++i)
            showModelState(models->topLevelItem(i)->data(nameColumn, Qt::UserRole).toString());
        // An English-only model disables the language choice.
        updateLanguageEnabled();
        updateModelButtons();
        change(SettingField::model);
    });
    connect(downloadModelButton, &QPushButton::clicked, this, [this] {
        const QString name = selectedModel();
        if (name.isEmpty()) return;
        message->clear();
        library.startDownload(name);
        // Records the download and shows busy progress at once, before the library reports any
        // bytes.
        downloading = name;
        showDownloadProgress(name, 0, 0);
    });
    connect(cancelDownloadButton, &QPushButton::clicked, this, [this] {
        const QString name = downloadToCancel();
        // Only asks the library to stop; the row and the bar change when showDownloadEnded
        // arrives.
        if (!name.isEmpty()) library.cancelDownload(name);
    });
    connect(deleteModelButton, &QPushButton::clicked, this, [this] {
        const QString name = selectedModel();
        // The model in use is never deleted, the same rule that disables the Delete button.
        if (name.isEmpty() || name == current.model) return;
        QString error;
        if (!library.deleteModel(name, &error))
            message->setText(tr("Could not delete %1: %2").arg(name, error));
        // Refreshed whether or not the delete worked, so the row and the buttons match what the
        // library now reports.
        showModelState(name);
        updateModelButtons();
    });

    // Language.
    languageChoice = new QComboBox;
    languageChoice->addItem(tr("Detect automatically"), QString("auto"));
    // Sorted by each language's name before translation, so the order does not follow the
    // translated text; "Detect automatically" stays first because it is added before the sorted
    // list.
    QList<const WhisperLanguage*> byName;
    for (const WhisperLanguage& language : whisperLanguages()) byName.append(&language);
    std::sort(byName.begin(), byName.end(),
              [](auto* a, auto* b) { return QString::compare(a->name, b->name) < 0; });
    for (const WhisperLanguage* language : byName)
        languageChoice->addItem(tr(language->name), QString(language->code));
    form->addRow(tr("Language:"), languageChoice);
    connect(languageChoice, &QComboBox::currentIndexChanged, this, [this] {
        if (updating) return;
        current.language = languageChoice->currentData().toString();
        change(SettingField::language);
    });

    // Microphone.
    microphoneChoice = new QComboBox;
    form->addRow(tr("Microphone:"), microphoneChoice);
    connect(microphoneChoice, &QComboBox::currentIndexChanged, this, [this] {
        // A cleared list reports index -1, which must not overwrite the stored source.
        if (updating || microphoneChoice->currentIndex() < 0) return;
        current.microphone = microphoneChoice->currentData().toString();
        change(SettingField::microphone);
    });

    // Custom words.
    customWords = new QLineEdit;
    // The same limit that load() enforces, so typed text is never rejected for its length on the
    // next load.
    customWords->setMaxLength(AppSettings::maxCustomWordsLength);
    customWords->setPlaceholderText(
        tr("Names and terms to spell as written, e.g. Lumvo, Kubernetes"));
    form->addRow(tr("Custom words:"), customWords);
    connect(customWords, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (updating) return;
        // Stored trimmed; setSettings compares trimmed text for this reason.
        current.customWords = text.trimmed();
        change(SettingField::customWords);
    });

    // Switches.
    cueSounds = new QCheckBox(tr("Play a short sound when recording starts and stops"));
    startAtLogin = new QCheckBox(tr("Start Lumvo when I log in"));
    spaceBetween = new QCheckBox(tr("Put a space between consecutive dictations"));
    form->addRow(tr("Sounds:"), cueSounds);
    form->addRow(tr("Start at login:"), startAtLogin);
    form->addRow(tr("Spacing:"), spaceBetween);
    connect(cueSounds, &QCheckBox::toggled, this, [this](bool on) {
        if (updating) return;
        current.cueSounds = on;
        change(SettingField::cueSounds);
    });
    connect(spaceBetween, &QCheckBox::toggled, this, [this](bool on) {
        if (updating) return;
        current.spaceBetweenDictations = on;
        change(SettingField::spaceBetweenDictations);
    });
    connect(startAtLogin, &QCheckBox::toggled, this, [this](bool on) {
        // Not an AppSettings field: the toggle writes or removes the autostart file directly. On
        // failure the box is reset to whether the file exists, with signals blocked so this
        // handler does not run again.
        if (updating) return;
        QString error;
        const bool done = on ? AutostartFile::write(AutostartFile::currentCommand(), &error)
                             : AutostartFile::remove(&error);
        if (!done) {
            message->setText(tr("Start at login: %1").arg(error));
            const QSignalBlocker block(startAtLogin);
            startAtLogin->setChecked(AutostartFile::exists());
        }
    });

    message = new QLabel;
    message->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(message);

    // Runs once every control exists; refreshModels then fills the state column, whose texts the
    // width below measures.
    setSettings(initial);
    refreshModels();
    // Every column in view, without scrolling; the state column leaves room for its longest
    // text.
    models->header()->resizeSections(QHeaderView::ResizeToContents);
    // Example: columns of 100, 60 and 200 pixels, a 90-pixel state column and a 140-pixel
    // "Downloading…, in use" text with a 1-pixel frame give 2 + 8 + 360 + 152 = 522 pixels.
    int width = 2 * models->frameWidth() + 8;
    for (int column = nameColumn; column < stateColumn; ++column)
        width += models->header()->sectionSize(column);
    width += std::max(models->header()->sectionSize(stateColumn),
                      models->fontMetrics().horizontalAdvance(tr("Downloading…, in use")) + 12);
    models->setMinimumWidth(width);
}

// Replaces `current` whole and shows it; while `updating` is set no handler saves or emits. The
// model rows are redrawn after the flag is cleared, since they have no handlers that save.
void SettingsWindow::setSettings(const AppSettings& settings) {
    current = settings;
    updating = true;
    recorder->setShortcut(current.shortcut);
    modeChoice->setCurrentIndex(modeChoice->findData(int(current.mode)));
    // An unknown language code falls back to the first row, "Detect automatically", on screen
    // only; `current.language` keeps the stored code.
    languageChoice->setCurrentIndex(std::max(0, languageChoice->findData(current.language)));
    selectMicrophone(current.microphone);
    // Leaves the field alone when its trimmed text already matches, so text being typed, such as a
    // trailing space, is not replaced and the cursor does not jump.
    if (customWords->text().trimmed() != current.customWords)
        customWords->setText(current.customWords);
    cueSounds->setChecked(current.cueSounds);
    // Taken from the file on disk, not from `settings`.
    startAtLogin->setChecked(AutostartFile::exists());
    spaceBetween->setChecked(current.spaceBetweenDictations);
    updating = false;
    for (int i = 0; i < models->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = models->topLevelItem(i);
        showModelState(row->data(nameColumn, Qt::UserRole).toString());
        // The model in use becomes the selected row, so Use starts out disabled.
        if (row->data(nameColumn, Qt::UserRole).toString() == current.model)
            models->setCurrentItem(row);
    }
    updateLanguageEnabled();
    updateModelButtons();
}

// Called by a control's handler once `current` holds its new value; handlers return early
// while `updating`, so that controls set from `current` never write back into it.
void SettingsWindow::change(SettingField field) {
    // Saves only this field, so a value written elsewhere for another key is not overwritten by
    // this window's older copy.
    current.save(field);
    emit settingsChanged(current, field);
}

void SettingsWindow::showEvent(QShowEvent* event) {
    // Each showing reads microphones, model states and the autostart file again, since they may
    // have changed while the window was hidden.
    refreshMicrophones();
    refreshModels();
    // Signals blocked so that setting the box here does not write or remove the autostart file.
    startAtLogin->blockSignals(true);
    startAtLogin->setChecked(AutostartFile::exists());
    startAtLogin->blockSignals(false);
    QWidget::showEvent(event);
}

void SettingsWindow::setMicrophoneLister(std::function<QList<Microphone>()> lister) {
    listMicrophones = std::move(lister);
    // Fills the list at once with the new lister.
    refreshMicrophones();
}

void SettingsWindow::refreshMicrophones() {
    // clear() and addItem move the current index; `updating` keeps those moves from being saved.
    updating = true;
    microphoneChoice->clear();
    // An empty name stands for the default input, as an empty AppSettings::microphone does.
    microphoneChoice->addItem(tr("Default input"), QString());
    if (listMicrophones) {
        for (const Microphone& microphone : listMicrophones()) {
            // Shows the description when there is one, else the raw name; the item data is always
            // the name.
            microphoneChoice->addItem(
                microphone.description.isEmpty() ? microphone.name : microphone.description,
                microphone.name);
        }
    }
    selectMicrophone(current.microphone);
    updating = false;
}

void SettingsWindow::selectMicrophone(const QString& name) {
    // Restores the caller's flag rather than clearing it, since setSettings and refreshMicrophones
    // call this with `updating` already set.
    const bool wasUpdating = updating;
    updating = true;
    int index = microphoneChoice->findData(name);
    if (index < 0) {
        // Remembered but not connected now: kept, and shown as such.
        microphoneChoice->addItem(tr("%1 (not connected)").arg(name), name);
        index = microphoneChoice->count() - 1;
    }
    microphoneChoice->setCurrentIndex(index);
    updating = wasUpdating;
}

void SettingsWindow::refreshModels() {
    for (int i = 0; i < models->topLevelItemCount(); ++i)
        showModelState(models->topLevelItem(i)->data(nameColumn, Qt::UserRole).toString());
    updateModelButtons();
}

// Finds the row by its UserRole name; a name not in the catalog changes nothing.
void SettingsWindow::showModelState(const QString& model) {
    for (int i = 0; i < models->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = models->topLevelItem(i);
        if (row->data(nameColumn, Qt::UserRole).toString() != model) continue;
        QString text = stateText(library.state(model));
        // The suffix whose longest combination the constructor reserves width for.
        if (model == current.model) text += tr(", in use");
        row->setText(stateColumn, text);
        QFont font = row->font(nameColumn);
        font.setBold(model == current.model);
        row->setFont(nameColumn, font);
    }
}

// Prefers the selected row when it is downloading; otherwise falls back to the download last shown
// in the progress bar, so Cancel still works after the selection moves.
QString SettingsWindow::downloadToCancel() const {
    const QString name = selectedModel();
    if (!name.isEmpty() && library.state(name) == ModelLibrary::State::downloading) return name;
    if (!downloading.isEmpty() && library.state(downloading) == ModelLibrary::State::downloading)
        return downloading;
    return {};
}

QString SettingsWindow::selectedModel() const {
    QTreeWidgetItem* row = models->currentItem();
    return row ? row->data(nameColumn, Qt::UserRole).toString() : QString();
}

void SettingsWindow::updateModelButtons() {
    const QString name = selectedModel();
    // No selection counts as absent, which leaves Download and Delete disabled.
    const ModelLibrary::State state =
        name.isEmpty() ? ModelLibrary::State::absent : library.state(name);
    useButton->setEnabled(!name.isEmpty() && name != current.model);
    // Only an absent model can be downloaded, so a running download is not started twice from
    // here.
    downloadModelButton->setEnabled(!name.isEmpty() && state == ModelLibrary::State::absent);
    cancelDownloadButton->setEnabled(!downloadToCancel().isEmpty());
    // The model in use is loaded from its files: it is not deleted under the engine.
    deleteModelButton->setEnabled(state == ModelLibrary::State::downloaded &&
                                  name != current.model);
}

void SettingsWindow::updateLanguageEnabled() {
    // A name not in the catalog counts as multilingual and leaves the choice enabled.
    const CatalogModel* model = findCatalogModel(current.model);
    const bool englishOnly = model && model->englishOnly;
    languageChoice->setEnabled(!englishOnly);
    languageChoice->setToolTip(englishOnly ? tr("%1 transcribes English only").arg(current.model)
                                           : QString());
}

void SettingsWindow::showShortcutProblem(const QString& text) {
    shortcutProblem->setText(text);
    shortcutProblem->setVisible(!text.isEmpty());
}

void SettingsWindow::showDownloadProgress(const QString& model, quint64 done, quint64 total) {
    // Each progress report names the download that the bar and Cancel follow.
    downloading = model;
    progress->show();
    if (total == 0) {
        progress->setRange(0, 0);  // busy until a size is known
    } else {
        progress->setRange(0, 1000);
        // Clamped, so a done count beyond the total shows full. Example: 250 MB of 1000 MB gives
        // 250 of 1000, shown as 25%.
        progress->setValue(static_cast<int>(std::min<quint64>(done, total) * 1000 / total));
    }
    // arg() fills only %1; Qt's progress bar replaces %p with the percentage.
    progress->setFormat(tr("%1: %p%").arg(model));
    showModelState(model);
    updateModelButtons();
}

void SettingsWindow::showDownloadEnded(const QString& model, const QString& error) {
    // Only the end of the download the bar follows hides it; the end of any other download leaves
    // the bar showing.
    if (model == downloading) {
        downloading.clear();
        progress->hide();
    }
    // An empty error means success or cancellation; both pass without a message.
    if (!error.isEmpty()) message->setText(tr("Download of %1 failed: %2").arg(model, error));
    showModelState(model);
    updateModelButtons();
}
