// The Settings window on the offscreen platform: each control's change is saved under its
// own key and emitted once; settings shown from outside are neither; the shortcut recorder
// takes chords and lone modifiers; the model buttons drive the library.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTreeWidget>
#include <functional>
#include <map>
#include <vector>

#include "AutostartFile.h"
#include "SettingsWindow.h"
#include "ShortcutRecorder.h"

namespace {

// Records each call as "verb name" in `calls` and keeps the states in a map, where an unknown name
// reads as absent. startDownload only marks a model as downloading and nothing ever finishes it,
// so the tests set the states by hand. With failDelete set, deleteModel writes "busy" and fails
// without changing the state.
class FakeLibrary : public ModelLibrary {
public:
    State state(const QString& name) const override {
        auto found = states.find(name);
        return found == states.end() ? State::absent : found->second;
    }
    void startDownload(const QString& name) override {
        calls.push_back("download " + name);
        states[name] = State::downloading;
    }
    void cancelDownload(const QString& name) override { calls.push_back("cancel " + name); }
    bool deleteModel(const QString& name, QString* error) override {
        calls.push_back("delete " + name);
        if (failDelete) {
            *error = "busy";
            return false;
        }
        states[name] = State::absent;
        return true;
    }

    std::map<QString, State> states;
    std::vector<QString> calls;
    bool failDelete = false;
};

// One settingsChanged emission: a copy of the settings it carried and the field it named.
struct Emitted {
    AppSettings settings;
    SettingField field;
};

class SettingsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Starts each test with an empty settings file and no autostart entry. Both live in the
        // temporary folder main() sets up.
        QSettings("Lumvo", "Lumvo").clear();
        AutostartFile::remove(nullptr);
        // Two models count as downloaded before the window is built. The model test treats
        // large-v3 as the one AppSettings() uses.
        library.states["large-v3"] = ModelLibrary::State::downloaded;
        library.states["base"] = ModelLibrary::State::downloaded;
        window = std::make_unique<SettingsWindow>(AppSettings(), library);
        // Fixed entries, so the microphone choices do not depend on the devices of the machine
        // running the tests.
        window->setMicrophoneLister([] {
            return QList<Microphone>{{"vmic", "Virtual microphone"}, {"vmic2", "Second mic"}};
        });
        QObject::connect(window.get(), &SettingsWindow::settingsChanged,
                         [this](const AppSettings& s, SettingField f) {
                             emitted.push_back({s, f});
                         });
    }

    // Finds a top-level row by the text of column 0, or returns null. Column 3 holds the row's
    // status text, as the model test reads it.
    QTreeWidgetItem* modelRow(const QString& name) {
        for (int i = 0; i < window->modelList()->topLevelItemCount(); ++i)
            if (window->modelList()->topLevelItem(i)->text(0) == name)
                return window->modelList()->topLevelItem(i);
        return nullptr;
    }

    // The QKeyEvent takes the scan code 0, `nativeSym` as its native virtual key and no native
    // modifiers. sendEvent delivers the event at once, so each call's effect can be checked on the
    // next line.
    void key(QWidget* to, QEvent::Type type, int key, Qt::KeyboardModifiers modifiers,
             quint32 nativeSym = 0, const QString& text = {}) {
        QKeyEvent event(type, key, modifiers, 0, nativeSym, 0, text);
        QApplication::sendEvent(to, &event);
    }

    FakeLibrary library;
    std::unique_ptr<SettingsWindow> window;
    std::vector<Emitted> emitted;
};

TEST_F(SettingsWindowTest, EachControlSavesItsKeyAndEmitsOnce) {
    struct Case {
        const char* what;
        std::function<void(SettingsWindow&)> change;
        SettingField field;
        QVariant stored;
    };
    // The cases run in order on one window, so each change starts from the settings the one before
    // it left. For example, the mode box's third entry is stored as "auto".
    const std::vector<Case> cases = {
        {"mode", [](SettingsWindow& w) { w.modeBox()->setCurrentIndex(2); }, SettingField::mode,
         "auto"},
        {"language",
         [](SettingsWindow& w) {
             w.languageBox()->setCurrentIndex(w.languageBox()->findData("de"));
         },
         SettingField::language, "de"},
        {"microphone",
         [](SettingsWindow& w) {
             w.microphoneBox()->setCurrentIndex(w.microphoneBox()->findData("vmic2"));
         },
         SettingField::microphone, "vmic2"},
        {"custom words", [](SettingsWindow& w) { w.customWordsField()->setText("Zyxt, Lumvo"); },
         SettingField::customWords, "Zyxt, Lumvo"},
        {"cue sounds", [](SettingsWindow& w) { w.cueSoundsBox()->setChecked(true); },
         SettingField::cueSounds, true},
        {"space between", [](SettingsWindow& w) { w.spaceBetweenBox()->setChecked(false); },
         SettingField::spaceBetweenDictations, false},
        {"model",
         [this](SettingsWindow& w) {
             // Picking a model takes two steps, selecting its row and then clicking Use. Only the
             // click must emit.
             w.modelList()->setCurrentItem(modelRow("base"));
             w.useModelButton()->click();
         },
         SettingField::model, "base"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        emitted.clear();
        c.change(*window);
        // Exactly one emission per change. A control that emitted once for the widget and again
        // for the save would fail here.
        ASSERT_EQ(emitted.size(), 1u);
        EXPECT_EQ(emitted[0].field, c.field);
        EXPECT_EQ(emitted[0].settings, window->settings());
        QSettings stored("Lumvo", "Lumvo");
        // Both sides are compared as strings, so a stored bool such as true matches the text
        // "true" read back from the file.
        EXPECT_EQ(stored.value(AppSettings::key(c.field)).toString(), c.stored.toString());
        // Reading the whole file back must give the same settings the window holds, so no change
        // may leave another key stale.
        EXPECT_EQ(AppSettings::load(), window->settings()) << "the file reads back the same";
    }
}

TEST_F(SettingsWindowTest, SettingsShownFromOutsideAreNeitherSavedNorEmitted) {
    // translateToEnglish is set here, but it is not among the controls exercised above. The last
    // check shows the window never saves it.
    AppSettings s;
    s.mode = HotkeyMode::toggle;
    s.language = "fr";
    s.microphone = "gone-mic";
    s.customWords = "Zyxt";
    s.cueSounds = true;
    s.translateToEnglish = true;
    // Settings shown from outside must reach neither the file nor the signal.
    window->setSettings(s);
    EXPECT_TRUE(emitted.empty());
    EXPECT_TRUE(QSettings("Lumvo", "Lumvo").allKeys().isEmpty());
    EXPECT_EQ(window->settings(), s);
    // A remembered microphone that is not connected stays chosen, marked as such.
    EXPECT_EQ(window->microphoneBox()->currentData().toString(), "gone-mic");
    EXPECT_TRUE(window->microphoneBox()->currentText().contains("not connected"));
    // The lister does not return "gone-mic", yet a refresh keeps it chosen and emits nothing.
    window->refreshMicrophones();
    EXPECT_TRUE(emitted.empty());
    EXPECT_EQ(window->settings().microphone, "gone-mic");

    // The next change saves only its own key: the translate toggle stays the tray's.
    window->cueSoundsBox()->setChecked(false);
    // The file holds only the key of the control that changed.
    EXPECT_EQ(QSettings("Lumvo", "Lumvo").allKeys(), QStringList{"cueSounds"});
}

TEST_F(SettingsWindowTest, RecorderTakesChordsAndLoneModifiers) {
    ShortcutRecorder* recorder = window->shortcutRecorder();
    std::vector<bool> recordingStates;
    QObject::connect(window.get(), &SettingsWindow::shortcutRecordingChanged,
                     [&](bool on) { recordingStates.push_back(on); });

    // Clicking starts recording and emits shortcutRecordingChanged(true). The chord's final key
    // ends it with false.
    recorder->click();
    EXPECT_TRUE(recorder->isRecording());
    // Ctrl and then Alt, pressed with nothing else, do not end the recording. The D that follows,
    // with both held, completes the chord "Ctrl+Alt+D".
    key(recorder, QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, 0xffe3);
    key(recorder, QEvent::KeyPress, Qt::Key_Alt, Qt::ControlModifier | Qt::AltModifier, 0xffe9);
    key(recorder, QEvent::KeyPress, Qt::Key_D, Qt::ControlModifier | Qt::AltModifier, 0, "d");
    EXPECT_FALSE(recorder->isRecording());
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].field, SettingField::shortcut);
    EXPECT_EQ(window->settings().shortcut, "Ctrl+Alt+D");
    EXPECT_EQ(QSettings("Lumvo", "Lumvo").value("shortcut").toString(), "Ctrl+Alt+D");
    EXPECT_EQ(recordingStates, (std::vector<bool>{true, false}));

    // Right Ctrl pressed and released alone.
    recorder->click();
    // Pressing and releasing Ctrl with no key in between records the modifier alone. The native
    // key value is what tells right from left here.
    key(recorder, QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, 0xffe4);
    key(recorder, QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier, 0xffe4);
    EXPECT_EQ(window->settings().shortcut, "Right Ctrl");

    // Left Shift held while pressing F5 is a chord, not a lone Shift.
    recorder->click();
    key(recorder, QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier, 0xffe1);
    // F5 pressed while Shift is held completes a chord. The later Shift release must not replace
    // it with a lone Shift.
    key(recorder, QEvent::KeyPress, Qt::Key_F5, Qt::ShiftModifier);
    key(recorder, QEvent::KeyRelease, Qt::Key_Shift, Qt::NoModifier, 0xffe1);
    EXPECT_EQ(window->settings().shortcut, "Shift+F5");

    // Escape cancels; so does a click on the button again.
    emitted.clear();
    recorder->click();
    // Escape ends recording without a change, and so does a second click. The button then shows
    // the last shortcut again.
    key(recorder, QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    EXPECT_FALSE(recorder->isRecording());
    recorder->click();
    recorder->click();
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_TRUE(emitted.empty());
    EXPECT_EQ(recorder->text(), "Shift+F5");

    // The message must appear in a label that is not hidden. The loop below looks at every label
    // in the window for that exact text.
    window->showShortcutProblem("Shift+F5 is in use by another program");
    EXPECT_FALSE(window->findChildren<QLabel*>().isEmpty());
    bool shown = false;
    for (QLabel* label : window->findChildren<QLabel*>())
        shown |= label->text() == "Shift+F5 is in use by another program" && !label->isHidden();
    EXPECT_TRUE(shown);
}

TEST_F(SettingsWindowTest, ModelButtonsDriveTheLibrary) {
    // The model in use cannot be deleted; one not downloaded can be fetched.
    window->modelList()->setCurrentItem(modelRow("large-v3"));
    // The model in use, large-v3, can be neither deleted nor chosen again.
    EXPECT_FALSE(window->deleteButton()->isEnabled());
    EXPECT_FALSE(window->useModelButton()->isEnabled());

    // "small" is missing from the fake's map, so it reads as absent, and only Download applies to
    // it.
    window->modelList()->setCurrentItem(modelRow("small"));
    EXPECT_TRUE(window->downloadButton()->isEnabled());
    EXPECT_FALSE(window->cancelButton()->isEnabled());
    window->downloadButton()->click();
    EXPECT_EQ(library.calls.back(), "download small");
    // The fake now reports "small" as downloading, so Cancel is enabled and Download is not.
    EXPECT_TRUE(window->cancelButton()->isEnabled());
    EXPECT_FALSE(window->downloadButton()->isEnabled());

    // The bar shows bytes done against the total, with 250 of 1000 shown as the value 250.
    window->showDownloadProgress("small", 250, 1000);
    EXPECT_FALSE(window->downloadBar()->isHidden());
    EXPECT_EQ(window->downloadBar()->value(), 250);
    window->showDownloadProgress("small", 1000, 1000);
    EXPECT_EQ(window->downloadBar()->value(), 1000);
    // Cancel stops the running download, whichever row is selected.
    window->modelList()->setCurrentItem(modelRow("large-v3"));
    // Cancel stays enabled with another row selected and acts on the running download, not on the
    // selection.
    EXPECT_TRUE(window->cancelButton()->isEnabled());
    window->cancelButton()->click();
    EXPECT_EQ(library.calls.back(), "cancel small");
    // The fake does not change a state on cancel, so the test marks "small" absent before
    // reporting the end, as a real library would.
    library.states["small"] = ModelLibrary::State::absent;
    window->showDownloadEnded("small", "");
    EXPECT_TRUE(window->downloadBar()->isHidden());
    EXPECT_EQ(modelRow("small")->text(3), "Not downloaded");

    window->modelList()->setCurrentItem(modelRow("base"));
    // A failed delete puts the library's error text into the message label, and the row stays as
    // it was.
    library.failDelete = true;
    window->deleteButton()->click();
    EXPECT_TRUE(window->messageLabel()->text().contains("busy"));
    library.failDelete = false;
    window->deleteButton()->click();
    EXPECT_EQ(library.calls.back(), "delete base");
    EXPECT_EQ(modelRow("base")->text(3), "Not downloaded");
    // Download, cancel and delete changed no setting. The model choice below is the only one here
    // that emits.
    EXPECT_TRUE(emitted.empty()) << "fetching and deleting change no setting";

    // An English-only model takes no language.
    window->modelList()->setCurrentItem(modelRow("tiny.en"));
    // Choosing an English-only model disables the language box and marks its row as in use.
    window->useModelButton()->click();
    EXPECT_FALSE(window->languageBox()->isEnabled());
    EXPECT_TRUE(modelRow("tiny.en")->text(3).contains("in use"));
}

TEST_F(SettingsWindowTest, StartAtLoginWritesAndRemovesTheEntry) {
    // Checking the box writes the autostart entry and unchecking removes it. Neither writes the
    // settings file or emits.
    window->startAtLoginBox()->setChecked(true);
    EXPECT_TRUE(AutostartFile::exists());
    window->startAtLoginBox()->setChecked(false);
    EXPECT_FALSE(AutostartFile::exists());
    EXPECT_TRUE(emitted.empty()) << "the entry is the setting: nothing in the settings file";
}

}  // namespace
