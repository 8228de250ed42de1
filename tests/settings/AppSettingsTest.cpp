// The settings file: defaults, a round trip of every key, garbage values, hand-written
// values, and the shortcut text.
#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <string>
#include <vector>

#include "AppSettings.h"
#include "Log.h"
#include "ShortcutText.h"

namespace {

// A settings file of the test's own, written as a user would by hand.
class SettingsFile {
public:
    // The text is appended straight after the "[General]" header, so every setting line needs its
    // own "\n". The QFile closes when the constructor returns, so open() reads the complete file.
    explicit SettingsFile(const QByteArray& text) {
        QFile file(path());
        file.open(QIODevice::WriteOnly);
        file.write("[General]\n" + text);
    }
    // The file lives inside dir, which is deleted with this object, so a QSettings from open()
    // must not outlive it.
    QString path() const { return dir.filePath("Lumvo.conf"); }
    QSettings open() const { return {path(), QSettings::IniFormat}; }

private:
    QTemporaryDir dir;
};

// Collects every log line while it exists. The destructor installs an empty observer before lines
// is destroyed, so later logging cannot reach a dead vector.
struct LogCapture {
    LogCapture() {
        setLogObserver([this](const std::string& line) { lines.push_back(line); });
    }
    ~LogCapture() { setLogObserver({}); }
    std::vector<std::string> lines;
};

// Each call reads its own fresh temporary file, which is gone when the call returns. Only the
// loaded values survive.
AppSettings loadText(const QByteArray& text) {
    SettingsFile file(text);
    QSettings settings = file.open();
    return AppSettings::load(settings);
}

}  // namespace

// Missing keys are not reported: an empty file must yield the defaults with no log line at all.
TEST(AppSettings, EmptyFileGivesTodaysDefaultsSilently) {
    LogCapture log;
    const AppSettings s = loadText("");
    EXPECT_EQ(s.shortcut, "Alt+Space");
    EXPECT_EQ(s.mode, HotkeyMode::hold);
    EXPECT_EQ(s.model, "large-v3");
    EXPECT_EQ(s.language, "auto");
    EXPECT_EQ(s.microphone, "");
    EXPECT_EQ(s.customWords, "");
    EXPECT_FALSE(s.cueSounds);
    EXPECT_TRUE(s.spaceBetweenDictations);
    EXPECT_FALSE(s.translateToEnglish);
    EXPECT_TRUE(log.lines.empty());
}

// Every field gets a non-default value. The custom words include a comma, a semicolon, quotes and
// a percent sign. The braces destroy `to`, and QSettings writes its changes when destroyed, so
// `from` reads the saved file.
TEST(AppSettings, EveryFieldSurvivesSaveAndLoad) {
    QTemporaryDir dir;
    AppSettings s;
    s.shortcut = "Right Ctrl";
    s.mode = HotkeyMode::automatic;
    s.model = "tiny.en";
    s.language = "yue";
    s.microphone = "alsa_input.usb-Blue_Yeti-00.analog-stereo";
    s.customWords = "Lumvo, Kubernetes; \"Zyxt\" = 100%";
    s.cueSounds = true;
    s.spaceBetweenDictations = false;
    s.translateToEnglish = true;
    {
        QSettings to(dir.filePath("Lumvo.conf"), QSettings::IniFormat);
        s.save(to);
    }
    QSettings from(dir.filePath("Lumvo.conf"), QSettings::IniFormat);
    EXPECT_EQ(AppSettings::load(from), s);
}

// Only the language key is written. The file's translateToEnglish and model must survive, even
// though this object holds the defaults for both.
TEST(AppSettings, SavingOneFieldLeavesTheOthersAlone) {
    SettingsFile file("translateToEnglish=true\nmodel=base\n");
    AppSettings s;  // an older copy: translate off, model large-v3
    s.language = "de";
    QSettings settings = file.open();
    s.save(SettingField::language, settings);
    const AppSettings loaded = AppSettings::load(settings);
    EXPECT_TRUE(loaded.translateToEnglish);
    EXPECT_EQ(loaded.model, "base");
    EXPECT_EQ(loaded.language, "de");
}

// Each row is one bad line. Loading must give an all-default AppSettings and exactly one log line
// starting "[Lumvo] Settings: ", the key and a space. The rows cover a control character, custom
// words one past maxCustomWordsLength, and a raw @Variant value.
TEST(AppSettings, GarbageFallsBackToTheDefaultWithOneLinePerKey) {
    struct Case {
        QByteArray line;
        const char* key;
    };
    const std::vector<Case> cases = {
        {"shortcut=Ctrl+Frobnicate", "shortcut"},
        {"shortcut=Ctrl+A, Ctrl+B", "shortcut"},
        {"shortcut=Ctrl", "shortcut"},
        {"shortcut=", "shortcut"},
        {"mode=sometimes", "mode"},
        {"model=large-v9", "model"},
        {"model=../../etc", "model"},
        {"language=klingon", "language"},
        {"microphone=\"mic\\x1b[31m\"", "microphone"},
        {"customWords=" + QByteArray(AppSettings::maxCustomWordsLength + 1, 'a'), "customWords"},
        {"cueSounds=maybe", "cueSounds"},
        {"spaceBetweenDictations=2", "spaceBetweenDictations"},
        {"translateToEnglish=yes please", "translateToEnglish"},
        {"cueSounds=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x1bgarbage)", "cueSounds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        LogCapture log;
        EXPECT_EQ(loadText(c.line + "\n"), AppSettings());
        // ASSERT rather than EXPECT, so log.lines[0] is never read when nothing was logged.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].rfind("[Lumvo] Settings: " + std::string(c.key) + " ", 0), 0u)
            << log.lines[0];
    }
}

// Lower case, extra spaces, a capitalised mode, an owner-prefixed model, a padded upper-case
// language, and 1 or FALSE for booleans are all accepted without a log line.
TEST(AppSettings, HandWrittenValuesAreRead) {
    LogCapture log;
    const AppSettings s = loadText(
        "shortcut=ctrl + alt + d\n"
        "mode=Toggle\n"
        "model=openai/whisper-large-v3-turbo\n"
        "language= DE\n"
        "customWords=Lumvo, Kubernetes, Zyxt\n"  // unquoted commas: read by Qt as a list
        "cueSounds=1\n"
        "spaceBetweenDictations=FALSE\n");
    EXPECT_EQ(s.shortcut, "Ctrl+Alt+D");
    EXPECT_EQ(s.mode, HotkeyMode::toggle);
    // The owner-prefixed "openai/whisper-large-v3-turbo" is stored as the short name.
    EXPECT_EQ(s.model, "large-v3-turbo");
    EXPECT_EQ(s.language, "de");
    EXPECT_EQ(s.customWords, "Lumvo, Kubernetes, Zyxt");
    EXPECT_TRUE(s.cueSounds);
    EXPECT_FALSE(s.spaceBetweenDictations);
    // The streamed log.lines[0] is evaluated only when the expectation fails, that is, when at
    // least one line exists.
    EXPECT_TRUE(log.lines.empty()) << log.lines[0];
}

// A bad key falls back alone. Model returns to "large-v3" while mode and language keep the file's
// values, with one log line.
TEST(AppSettings, GoodKeysSurviveBesideABadOne) {
    LogCapture log;
    const AppSettings s = loadText("mode=toggle\nmodel=nonsense\nlanguage=fr\n");
    EXPECT_EQ(s.mode, HotkeyMode::toggle);
    EXPECT_EQ(s.model, "large-v3");
    EXPECT_EQ(s.language, "fr");
    EXPECT_EQ(log.lines.size(), 1u);
}

// normalizeShortcutText returns canonical text, or an empty string for anything rejected. Ctrl is
// ordered before Shift, spaces are trimmed and collapsed, and a lone modifier must name Left or
// Right.
TEST(ShortcutText, ParsesAndWritesCanonicalText) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"Alt+Space", "Alt+Space"},
        {"ctrl+alt+d", "Ctrl+Alt+D"},
        {"Meta+F9", "Meta+F9"},
        {"Shift+Ctrl+Return", "Ctrl+Shift+Return"},
        {"F12", "F12"},
        {"right ctrl", "Right Ctrl"},
        {" Left  Alt ", "Left Alt"},
        {"Right Meta", "Right Meta"},
        {"Ctrl", ""},      // a modifier needs its side to stand alone
        {"Ctrl+Alt", ""},  // no key
        {"Middle Ctrl", ""},
        {"Ctrl+Foo", ""},
        {"Ctrl+A, Ctrl+B", ""},  // one chord only
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(normalizeShortcutText(text), expected);
    }
    // A parsed shortcut fills either lone, holding a modifier key and side, or chord, holding a
    // key plus modifiers. Each check asserts which one is set before dereferencing it.
    const std::optional<Shortcut> lone = parseShortcut("Right Ctrl");
    ASSERT_TRUE(lone && lone->lone);
    EXPECT_EQ(*lone->lone, (LoneModifier{Qt::Key_Control, KeySide::right}));
    const std::optional<Shortcut> chord = parseShortcut("Alt+Space");
    ASSERT_TRUE(chord && chord->chord);
    EXPECT_EQ(chord->chord->key(), Qt::Key_Space);
    EXPECT_EQ(chord->chord->keyboardModifiers(), Qt::AltModifier);
}
