// The tray icon and its menu under the harness's tray host: entries and states in Qt and
// as the host reads them over dbusmenu, the status display, the translate toggle across a
// restart, Quit, and the About dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include "DesktopTestSupport.h"
#include "GlyphContrastCheck.h"
#include "StatusBarController.h"
#include "TranslateSetting.h"
#include "TrayHostClient.h"
#include "TrayIcons.h"

using namespace desktoptest;

namespace {

// The menu's entries, top to bottom.
enum MenuIndex {
    // Positions in the menu's action list, counting separators. Indexes 0 to 13 each appear once,
    // either here or in kSeparators, which is how kEntryCount reaches 14.
    kTitle = 0,
    kHotkey = 2,
    kRetry = 4,
    kPasteLast = 5,
    kRecent = 6,
    kTranslate = 8,
    kSettings = 10,
    kAbout = 11,
    kQuit = 13,
    kEntryCount = 14
};
// The separators fill the remaining positions: after the title, after the hotkey line, before and
// after the translate toggle, and before Quit.
constexpr int kSeparators[] = {1, 3, 7, 9, 12};

// Every status title puts this em dash between the program's name and the status.
const QString kDash = QString::fromUtf8("\u2014");

// Removing the key makes each test start with the toggle unchecked.
void clearTranslateSetting() {
    QSettings("Lumvo", "Lumvo").remove("translateToEnglish");
}

// The icon at 22 px is the outlined symbol in the colours its treatment takes from the
// application's palette.
::testing::AssertionResult drawnAs(const QIcon& icon, const char* symbol, bool orange) {
    // Only the orange treatment draws coloured. Every other status is drawn as a mask in the
    // palette's colours.
    const IconTreatment treatment = orange ? IconTreatment::orange : IconTreatment::mask;
    // The icon is drawn at 22 px and converted, so that both images are in the same format before
    // they are compared with ==.
    const QImage drawn =
        icon.pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage expected =
        outlinedSymbolPixmap(symbol, 22, 1.0, trayGlyphColors(treatment, QApplication::palette()))
            .toImage();
    // The comparison is exact, pixel for pixel, so any change to the outline or the colours fails
    // it.
    if (drawn == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the icon is not " << symbol << " drawn "
                                         << (orange ? "orange" : "in the palette's colours");
}

// The title is expected in three places: the first menu entry, the tooltip and statusLine().
struct StatusCase {
    AppStatus status;
    QString title;
    const char* symbol;
    bool orange;
};

// The cases run in this order on one controller. An error with an empty message still gives
// "Error: " with its trailing space. Ending on Ready checks that leaving an error restores the
// plain icon. Only recording and transcribing are orange.
std::vector<StatusCase> statusCases() {
    return {
        {AppStatus::ready(), "Lumvo " + kDash + " Ready", "waveform", false},
        {AppStatus::recording(), "Lumvo " + kDash + " Recording...", "waveform.circle.fill", true},
        {AppStatus::transcribing(), "Lumvo " + kDash + " Transcribing...",
         "waveform.badge.magnifyingglass", true},
        {AppStatus::loading(), "Lumvo " + kDash + " Loading model...", "arrow.down.circle", false},
        {AppStatus::error("Mic error"), "Lumvo " + kDash + " Error: Mic error",
         "exclamationmark.triangle", false},
        {AppStatus::error(""), "Lumvo " + kDash + " Error: ", "exclamationmark.triangle", false},
        {AppStatus::ready(), "Lumvo " + kDash + " Ready", "waveform", false},
    };
}

// Keeps a picture for people reading the test results.
void saveArtifact(const QImage& image, const QString& name) {
    // The folder is LUMVO_BUILD_DIR when set, otherwise the parent of the executable's folder,
    // with "test-artifacts" added. A save that fails is not checked.
    const QString dir = qEnvironmentVariable("LUMVO_BUILD_DIR",
                                             QCoreApplication::applicationDirPath() + "/..") +
                        "/test-artifacts";
    QDir().mkpath(dir);
    image.save(dir + "/" + name + ".png");
}

class StatusBarControllerTest : public ::testing::Test {
protected:
    void SetUp() override { clearTranslateSetting(); }
};

TEST_F(StatusBarControllerTest, BuildsItsEntriesAndStartsLoading) {
    // Without a tray host the test fails here rather than being skipped.
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "no tray host on this desktop";
    StatusBarController controller;
    ASSERT_NE(controller.statusItem(), nullptr);
    EXPECT_TRUE(controller.statusItem()->isVisible());
    EXPECT_EQ(controller.statusItem()->contextMenu(), controller.menu());

    // The list includes the separators, so its size must be all 14 positions.
    const QList<QAction*> a = controller.menu()->actions();
    ASSERT_EQ(a.size(), kEntryCount);
    for (int i : kSeparators) EXPECT_TRUE(a[i]->isSeparator()) << i;
    // A new controller starts in the loading status, with a disabled title entry showing it.
    EXPECT_EQ(a[kTitle]->text(), "Lumvo " + kDash + " Loading model...");
    EXPECT_FALSE(a[kTitle]->isEnabled());
    // The default hotkey line puts spaces around each plus sign.
    EXPECT_EQ(a[kHotkey]->text(), "Hotkey: Alt + Space");
    EXPECT_FALSE(a[kHotkey]->isEnabled());
    // Retry shows only after a failed model load; with nothing dictated yet, the recent
    // entries are there but disabled.
    EXPECT_EQ(a[kRetry], controller.retryItem());
    EXPECT_EQ(a[kRetry]->text(), "Retry");
    EXPECT_FALSE(a[kRetry]->isVisible());
    EXPECT_EQ(a[kPasteLast]->text(), "Paste last dictation");
    EXPECT_FALSE(a[kPasteLast]->isEnabled());
    EXPECT_TRUE(a[kPasteLast]->shortcut().isEmpty());
    EXPECT_EQ(a[kRecent]->text(), "Recent");
    EXPECT_EQ(a[kRecent]->menu(), controller.recentItems());
    EXPECT_FALSE(a[kRecent]->isEnabled());
    EXPECT_EQ(a[kTranslate]->text(), "Translate to English");
    EXPECT_EQ(a[kTranslate], controller.translateItem());
    EXPECT_TRUE(a[kTranslate]->isEnabled());
    EXPECT_TRUE(a[kTranslate]->isCheckable());
    EXPECT_FALSE(a[kTranslate]->isChecked());
    EXPECT_EQ(a[kSettings]->text(), QString::fromUtf8("Settings\u2026"));
    EXPECT_TRUE(a[kSettings]->isEnabled());
    EXPECT_EQ(a[kAbout]->text(), "About Lumvo");
    EXPECT_TRUE(a[kAbout]->isEnabled());
    EXPECT_EQ(a[kQuit]->text(), "Quit Lumvo");
    EXPECT_TRUE(a[kQuit]->isEnabled());
    EXPECT_TRUE(a[kQuit]->shortcut().isEmpty());

    // The loading symbol is drawn as a mask, not in orange.
    EXPECT_EQ(controller.shownAppearance().symbolName, "arrow.down.circle");
    EXPECT_TRUE(controller.statusItem()->icon().isMask());
    EXPECT_EQ(controller.statusItem()->toolTip(), "Lumvo " + kDash + " Loading model...");
}

TEST_F(StatusBarControllerTest, SetStatusShowsIconFirstLineAndTooltip) {
    StatusBarController controller;
    for (const StatusCase& c : statusCases()) {
        SCOPED_TRACE(toString(c.status));
        controller.setStatus(c.status);
        EXPECT_EQ(controller.menu()->actions().first()->text(), c.title);
        EXPECT_EQ(controller.statusItem()->toolTip(), c.title);
        EXPECT_EQ(controller.statusLine(), c.title.toStdString());
        EXPECT_EQ(controller.shownAppearance().symbolName, c.symbol);
        const QIcon icon = controller.statusItem()->icon();
        // isMask() holds exactly for the statuses that are not orange.
        EXPECT_EQ(icon.isMask(), !c.orange);
        EXPECT_TRUE(drawnAs(icon, c.symbol, c.orange));
    }
}

TEST_F(StatusBarControllerTest, IconsAreDistinctAndSharpAtTraySizesAndOnHiDpi) {
    // Each symbol must resolve to a path, draw natively at every size and look different from the
    // others.
    const char* symbols[] = {"waveform", "waveform.circle.fill", "waveform.badge.magnifyingglass",
                             "arrow.down.circle", "exclamationmark.triangle"};
    QList<QImage> seen;
    for (const char* s : symbols) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(symbolPath(s).isEmpty());
        const QIcon icon = statusIcon(s, IconTreatment::orange);
        const GlyphColors colors = trayGlyphColors(IconTreatment::orange, QApplication::palette());
        // Every tray size is drawn at its own resolution, never scaled from another.
        for (int size : {16, 22, 24, 32, 48}) {
            for (qreal dpr : {1.0, 2.0}) {
                const QImage drawn = icon.pixmap(QSize(size, size), dpr).toImage().convertToFormat(
                    QImage::Format_ARGB32_Premultiplied);
                const QImage native = outlinedSymbolPixmap(s, size, dpr, colors).toImage();
                EXPECT_EQ(drawn, native) << size << "@" << dpr;
            }
        }
        const QImage image = icon.pixmap(QSize(22, 22), 1.0).toImage();
        // Each symbol's 22 px image is compared with every earlier one, so no two statuses share
        // an icon.
        for (const QImage& other : seen) EXPECT_NE(image, other);
        seen.append(image);
    }
    // An unknown symbol gives an empty path.
    EXPECT_TRUE(symbolPath("no.such.symbol").isEmpty());
}

TEST_F(StatusBarControllerTest, TooltipCarriesDownloadProgress) {
    StatusBarController controller;
    // 1,302,000,000 of 3,100,000,000 bytes is exactly 42 %, and in units of 10^9 bytes it is shown
    // as 1.3 of 3.1 GB.
    controller.setDownloadProgress(1'302'000'000, 3'100'000'000);
    EXPECT_EQ(controller.statusItem()->toolTip(),
              "Lumvo " + kDash + " Loading model... 42% (1.3 of 3.1 GB)");
    controller.setDownloadProgress(3'100'000'000, 3'100'000'000);
    EXPECT_EQ(controller.statusItem()->toolTip(),
              "Lumvo " + kDash + " Loading model... 100% (3.1 of 3.1 GB)");
    // A total of zero drops the progress part and leaves the bare loading title.
    controller.setDownloadProgress(0, 0);
    EXPECT_EQ(controller.statusItem()->toolTip(), "Lumvo " + kDash + " Loading model...");

    // Progress shows only while loading, even when nobody clears it.
    controller.setDownloadProgress(5, 10'000'000);
    // The progress is kept but hidden while the status is not loading.
    controller.setStatus(AppStatus::ready());
    EXPECT_EQ(controller.statusItem()->toolTip(), "Lumvo " + kDash + " Ready");
    // Back in loading, the remembered 5 of 10,000,000 bytes appear. That rounds to 0 % and to 0 of
    // 10 MB.
    controller.setStatus(AppStatus::loading());
    EXPECT_EQ(controller.statusItem()->toolTip(),
              "Lumvo " + kDash + " Loading model... 0% (0 of 10 MB)");
}

TEST_F(StatusBarControllerTest, WithoutATrayIconSetStatusChangesNothing) {
    // Built without a tray icon, the controller has no status item. Its first entry stays "Lumvo"
    // whatever status or progress it is given.
    StatusBarController controller(false);
    EXPECT_EQ(controller.statusItem(), nullptr);
    EXPECT_EQ(controller.menu()->actions().first()->text(), "Lumvo");
    controller.setStatus(AppStatus::recording());
    controller.setDownloadProgress(1, 2);
    EXPECT_EQ(controller.menu()->actions().first()->text(), "Lumvo");
    EXPECT_EQ(controller.statusLine(), "Lumvo");
    EXPECT_TRUE(controller.shownAppearance().symbolName.empty());
}

TEST_F(StatusBarControllerTest, TranslateToggleStoresChecksAndReports) {
    StatusBarController controller;
    std::vector<bool> reported;
    // Inside the callback the stored value must already match, so listeners can read the setting
    // and get the new value.
    controller.onTranslateToggled = [&](bool v) {
        reported.push_back(v);
        EXPECT_EQ(readTranslateToEnglish(), v) << "stored before the callback";
    };
    EXPECT_FALSE(controller.translateItem()->isChecked());

    controller.toggleTranslate();
    EXPECT_TRUE(readTranslateToEnglish());
    EXPECT_TRUE(controller.translateItem()->isChecked());
    // Through the menu entry, as a click delivers it.
    controller.translateItem()->trigger();
    EXPECT_FALSE(readTranslateToEnglish());
    EXPECT_FALSE(controller.translateItem()->isChecked());
    controller.translateItem()->trigger();
    // Three reports for one toggleTranslate() call and two triggers: true, false, true.
    EXPECT_EQ(reported, (std::vector<bool>{true, false, true}));

    // A new controller reads the stored value once, when its menu is built.
    StatusBarController second;
    EXPECT_TRUE(second.translateItem()->isChecked());

    // Without a callback the toggle still stores.
    second.toggleTranslate();
    EXPECT_FALSE(readTranslateToEnglish());
}

TEST_F(StatusBarControllerTest, MenuEntriesReportTheirPicksAndTheHotkeyLineFollowsTheShortcut) {
    StatusBarController controller;
    std::vector<size_t> chosen;
    int pasted = 0, retried = 0;
    controller.onRecentChosen = [&](size_t i) { chosen.push_back(i); };
    controller.onPasteLast = [&] { ++pasted; };
    controller.onRetry = [&] { ++retried; };

    const std::string longText(60, 'x');
    // The list goes newest first. An ampersand is doubled because Qt reads a single & as a
    // mnemonic mark. Text longer than the limit is cut to 48 characters plus an ellipsis, with the
    // full text in the entry's tooltip.
    controller.setRecentDictations({"Newest & best", longText, "Oldest."});
    const QList<QAction*> entries = controller.recentItems()->actions();
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0]->text(), "Newest && best");  // shown as "Newest & best"
    EXPECT_EQ(entries[1]->text(), QString(48, 'x') + QString::fromUtf8("\u2026"));
    EXPECT_EQ(entries[1]->toolTip().toStdString(), longText);
    EXPECT_TRUE(controller.recentItems()->isEnabled());
    EXPECT_TRUE(controller.pasteLastItem()->isEnabled());
    entries[2]->trigger();
    entries[0]->trigger();
    controller.pasteLastItem()->trigger();
    // Each pick reports its position in the list given to setRecentDictations, here 2 and then 0,
    // in the order clicked.
    EXPECT_EQ(chosen, (std::vector<size_t>{2, 0}));
    EXPECT_EQ(pasted, 1);

    // Retry is shown or hidden rather than enabled or disabled. A hidden Retry keeps its place, so
    // the indexes above still hold.
    controller.setRetryAvailable(true);
    EXPECT_TRUE(controller.retryItem()->isVisible());
    controller.retryItem()->trigger();
    EXPECT_EQ(retried, 1);
    controller.setRetryAvailable(false);
    EXPECT_FALSE(controller.retryItem()->isVisible());

    // An empty list removes every recent entry and disables paste-last.
    controller.setRecentDictations({});
    EXPECT_TRUE(controller.recentItems()->actions().isEmpty());
    EXPECT_FALSE(controller.pasteLastItem()->isEnabled());

    int opened = 0;
    controller.onOpenSettings = [&] { ++opened; };
    controller.menu()->actions()[kSettings]->trigger();
    EXPECT_EQ(opened, 1);
    // The menu spaces out the plus signs of a chord: "Ctrl+Alt+D" reads "Ctrl + Alt + D". A single
    // key name such as "Right Ctrl" is shown as given.
    controller.setHotkeyText("Ctrl+Alt+D");
    EXPECT_EQ(controller.menu()->actions()[kHotkey]->text(), "Hotkey: Ctrl + Alt + D");
    controller.setHotkeyText("Right Ctrl");
    EXPECT_EQ(controller.menu()->actions()[kHotkey]->text(), "Hotkey: Right Ctrl");
}

TEST_F(StatusBarControllerTest, AboutOpensWithItsTextAndIconAndClosesWithItsButton) {
    StatusBarController controller;
    controller.setStatus(AppStatus::ready());
    QString title, informative;
    QStringList buttons;
    QPixmap icon;
    bool sawDialog = false;
    // showAbout blocks in the dialog's own event loop. This 20 ms timer runs inside that loop,
    // finds the dialog, records what it shows, saves a picture and clicks Close, which lets
    // showAbout return.
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        poll.stop();
        sawDialog = true;
        title = box->text();
        informative = box->informativeText();
        for (QAbstractButton* b : box->buttons()) buttons << b->text();
        icon = box->iconPixmap();
        saveArtifact(box->grab().toImage(), "about");
        for (QAbstractButton* b : box->buttons()) {
            if (b->text() == "Close") b->click();
        }
    });
    poll.start();
    controller.showAbout();  // returns only once the dialog is closed
    poll.stop();

    ASSERT_TRUE(sawDialog);
    EXPECT_EQ(title, "Lumvo");
    // The informative text runs to 20 lines.
    EXPECT_EQ(informative.split('\n').size(), 20);
    EXPECT_TRUE(informative.startsWith("Local, offline voice-to-text for Linux."));
    EXPECT_EQ(buttons, QStringList{"Close"});
    EXPECT_EQ(icon.deviceIndependentSize(), QSizeF(48, 48));
    const QImage image = icon.toImage();
    // The pixel in the middle column, one eighth of the way down, must be the orange disc. The
    // corner must be fully transparent.
    EXPECT_EQ(QColor(image.pixel(image.width() / 2, image.height() / 8)).rgb(),
              kSystemOrange.rgb());  // the disc, above the bars
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);  // outside the circle

    // Nothing changed: the setting, the first line.
    EXPECT_FALSE(readTranslateToEnglish());
    EXPECT_EQ(controller.menu()->actions().first()->text(), "Lumvo " + kDash + " Ready");
    // No modal dialog may be left open.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// The SNI ToolTip property: (icon name, icon pixmaps, title, text).
QString exportedToolTipTitle(const QString& service) {
    // The property is a structure: an icon name, an array of (width, height, bytes) pixmaps, then
    // a title and a text. The array must be read through to reach the title. The result is the
    // title, followed by "|" and the text when the text is not empty.
    const QVariant v = trayhost::itemProperty(service, "ToolTip");
    if (!v.canConvert<QDBusArgument>()) return {};
    const QDBusArgument arg = v.value<QDBusArgument>();
    QString iconName, title, text;
    arg.beginStructure();
    arg >> iconName;
    arg.beginArray();
    while (!arg.atEnd()) {
        int w = 0, h = 0;
        QByteArray bytes;
        arg.beginStructure();
        arg >> w >> h >> bytes;
        arg.endStructure();
    }
    arg.endArray();
    arg >> title >> text;
    arg.endStructure();
    return title + (text.isEmpty() ? "" : "|" + text);
}

// The SNI IconPixmap property: the icon as the host receives it, one image per size, each
// (width, height, ARGB32 in network byte order).
QList<QImage> exportedIcons(const QString& service) {
    QList<QImage> images;
    const QVariant v = trayhost::itemProperty(service, "IconPixmap");
    if (!v.canConvert<QDBusArgument>()) return images;
    const QDBusArgument arg = v.value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        int w = 0, h = 0;
        QByteArray bytes;
        arg.beginStructure();
        arg >> w >> h >> bytes;
        arg.endStructure();
        if (w <= 0 || h <= 0 || bytes.size() != qsizetype(w) * h * 4) continue;
        QImage image(w, h, QImage::Format_ARGB32);
        const auto* p = reinterpret_cast<const uchar*>(bytes.constData());
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x, p += 4) image.setPixel(x, y, qRgba(p[1], p[2], p[3], p[0]));
        }
        images.append(image);
    }
    arg.endArray();
    return images;
}

TEST_F(StatusBarControllerTest, TrayHostSeesTheIconAndTheMenuAfterEachStatus) {
    StatusBarController controller;
    QString service;
    // The tray host lists items by the process that owns them. This waits until one belongs to
    // this test.
    ASSERT_TRUE(waitUntil([&] {
        service = trayhost::itemServiceOf(QCoreApplication::applicationPid());
        return !service.isEmpty();
    })) << "the icon never registered with the tray host";

    QList<MenuEntry> menu;
    // The menu is exported over D-Bus after the controller is built, so the layout is read again
    // until all 14 entries are there.
    ASSERT_TRUE(waitUntil(
        [&] { return (menu = trayhost::menuLayout(service)).size() == kEntryCount; }));
    const std::pair<int, const char*> labels[] = {
        {kHotkey, "Hotkey: Alt + Space"}, {kRetry, "Retry"},
        {kPasteLast, "Paste last dictation"}, {kRecent, "Recent"},
        {kTranslate, "Translate to English"}, {kSettings, "Settings\u2026"},
        {kAbout, "About Lumvo"}, {kQuit, "Quit Lumvo"}};
    // The title entry is left out here because it changes with each status in the loop below.
    for (const auto& [i, label] : labels) EXPECT_EQ(menu[i].label(), label) << i;
    for (int i : kSeparators) EXPECT_TRUE(menu[i].isSeparator()) << i;
    EXPECT_FALSE(menu[kTitle].enabled());
    EXPECT_FALSE(menu[kHotkey].enabled());
    // A missing "visible" property means visible, so Retry must send false explicitly.
    EXPECT_FALSE(menu[kRetry].properties.value("visible", true).toBool());
    EXPECT_FALSE(menu[kPasteLast].enabled());
    EXPECT_TRUE(menu[kTranslate].enabled());
    EXPECT_TRUE(menu[kAbout].enabled());
    EXPECT_TRUE(menu[kQuit].enabled());
    // The translate entry is exported as a check mark whose state 0 means unchecked.
    EXPECT_EQ(menu[kTranslate].properties.value("toggle-type").toString(), "checkmark");
    EXPECT_EQ(menu[kTranslate].toggleState(), 0);
    EXPECT_FALSE(trayhost::itemProperty(service, "IconPixmap").isNull());

    for (const StatusCase& c : statusCases()) {
        SCOPED_TRACE(toString(c.status));
        controller.setStatus(c.status);
        // The host's copy is updated asynchronously. Within 3 s its first entry, and then the
        // tooltip, must show the new title.
        EXPECT_TRUE(waitUntil([&] {
            const QList<MenuEntry> m = trayhost::menuLayout(service);
            return !m.isEmpty() && m[0].label() == c.title;
        }, 3000));
        EXPECT_TRUE(waitUntil([&] { return exportedToolTipTitle(service).contains(c.title); },
                              3000))
            << exportedToolTipTitle(service).toStdString();
        // What the host draws reads on a black and on a white panel.
        const QList<QImage> icons = exportedIcons(service);
        const auto at22 = std::find_if(icons.begin(), icons.end(),
                                       [](const QImage& i) { return i.width() == 22; });
        ASSERT_NE(at22, icons.end()) << icons.size() << " exported sizes, none of 22 px";
        // The glyph alone, drawn white on transparent. glyphContrast uses its alpha as coverage to
        // find the edge pixels.
        const QImage glyph =
            outlinedSymbolPixmap(c.symbol, 22, 1.0, {Qt::white, Qt::transparent}).toImage();
        for (const QColor& panel : {QColor(Qt::black), QColor(Qt::white)}) {
            const GlyphContrast contrast = glyphContrast(*at22, glyph, panel);
            // Contrast must be at least 3 on both a black and a white panel. glyphContrast starts
            // `worst` at 21, and with no edge pixels it would stay there, so at least 12 edge
            // pixels are required as well.
            EXPECT_GE(contrast.worst, 3.0) << "on " << panel.name().toStdString();
            EXPECT_GE(contrast.edgePixels, 12);
        }
    }

    // A click from the host flips the setting and the check mark, and reports it.
    std::vector<bool> reported;
    controller.onTranslateToggled = [&](bool v) { reported.push_back(v); };
    // The click arrives over D-Bus and is handled in this event loop, so the report is waited for.
    ASSERT_TRUE(trayhost::clickEntry(service, "Translate to English"));
    ASSERT_TRUE(waitUntil([&] { return !reported.empty(); }));
    EXPECT_EQ(reported, std::vector<bool>{true});
    EXPECT_TRUE(readTranslateToEnglish());
    EXPECT_TRUE(waitUntil([&] {
        const QList<MenuEntry> m = trayhost::menuLayout(service);
        // The host must then read the check mark as set, which is state 1.
        return m.size() == kEntryCount && m[kTranslate].toggleState() == 1;
    }));
}

// The fixture program: a tray icon in its own process.
class Fixture {
public:
    // Runs statusbar_fixture from this executable's folder. Separate channels keep its stderr out
    // of the lines read from stdout.
    Fixture() {
        process.setProgram(QCoreApplication::applicationDirPath() + "/statusbar_fixture");
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start();
    }
    // A fixture still running is asked to terminate and is given up to 3 s to finish.
    ~Fixture() {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            process.waitForFinished(3000);
        }
    }
    // Waits for the process to print `line`; true when it did.
    bool waitForLine(const QString& line, int timeoutMs = 10000) {
        // Output accumulates across polls and the line must end in a newline. For example,
        // "[fixture] up" matches only once "[fixture] up\n" has arrived.
        return waitUntil([&] {
            output += QString::fromUtf8(process.readAllStandardOutput());
            return output.contains(line + "\n");
        }, timeoutMs);
    }
    QString service() {
        QString s;
        // Returns an empty string when no item of the fixture's process shows up within the wait's
        // default time.
        waitUntil([&] { return !(s = trayhost::itemServiceOf(process.processId())).isEmpty(); });
        return s;
    }
    QProcess process;
    QString output;
};

// The first fixture starts on Ready and unchecked. It is clicked to checked and then terminated.
// The second fixture starts under the same configuration folder, inherited from this process's
// environment, and must show the check mark set.
TEST_F(StatusBarControllerTest, TranslateSurvivesARestartAndQuitCallsOnQuitFirst) {
    QString service;
    {
        Fixture first;
        ASSERT_TRUE(first.waitForLine("[fixture] up")) << first.output.toStdString();
        service = first.service();
        ASSERT_FALSE(service.isEmpty());
        QList<MenuEntry> menu;
        ASSERT_TRUE(waitUntil(
            [&] { return (menu = trayhost::menuLayout(service)).size() == kEntryCount; }));
        EXPECT_EQ(menu[kTitle].label(), "Lumvo " + kDash + " Ready");
        EXPECT_EQ(menu[kTranslate].toggleState(), 0);
        ASSERT_TRUE(trayhost::clickEntry(service, "Translate to English"));
        EXPECT_TRUE(first.waitForLine("[fixture] onTranslateToggled true"));
    }  // terminated

    Fixture second;
    ASSERT_TRUE(second.waitForLine("[fixture] up"));
    service = second.service();
    ASSERT_FALSE(service.isEmpty());
    QList<MenuEntry> menu;
    ASSERT_TRUE(waitUntil(
        [&] { return (menu = trayhost::menuLayout(service)).size() == kEntryCount; }));
    EXPECT_EQ(menu[kTranslate].toggleState(), 1);

    // Quit from the host must end the fixture normally with code 0. Its onQuit line must come
    // before its "exit 0" line.
    ASSERT_TRUE(trayhost::clickEntry(service, "Quit Lumvo"));
    ASSERT_TRUE(waitUntil([&] { return second.process.state() == QProcess::NotRunning; }));
    // Reads whatever the fixture printed between the last poll and its exit.
    second.output += QString::fromUtf8(second.process.readAllStandardOutput());
    EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process.exitCode(), 0);
    const qsizetype quit = second.output.indexOf("[fixture] onQuit\n");
    const qsizetype exited = second.output.indexOf("[fixture] exit 0\n");
    EXPECT_GE(quit, 0) << second.output.toStdString();
    EXPECT_GT(exited, quit) << second.output.toStdString();
}

}  // namespace

int main(int argc, char** argv) {
    requireDisplay("statusbar_tests");
    // The translate setting lives in a private configuration directory for this run.
    QTemporaryDir config;
    // Every test and every fixture process started with QProcess's inherited environment shares
    // this temporary configuration folder. Nothing in it outlives the run.
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    QApplication app(argc, argv);
    // Closing the About dialog, the only window, must not end the application while tests remain.
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
