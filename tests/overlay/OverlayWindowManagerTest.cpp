// The pill under a real window manager (openbox, started by this test): it does not take
// the focus from the active window, stays on every virtual desktop, stays above ordinary
// windows and is placed without correction.
#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QWidget>

#include "DesktopTestSupport.h"
#include "OverlayWindow.h"

using namespace desktoptest;

namespace {

// The decimal form of the X window id, the form in which xdotool prints window ids, so the two
// compare as strings.
QString idOf(const QWidget* w) { return QString::number(w->winId()); }

// xprop prints "window id" only while the root window carries _NET_SUPPORTING_WM_CHECK, which an
// EWMH window manager sets once it has taken the screen.
bool wmRunning() {
    return run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id");
}

// The rest of xwininfo's "Map State: " line, for example "IsViewable"; 11 skips that label, and an
// empty string comes back when the label is absent.
QString mapState(const QWidget* w) {
    const QString info = run("xwininfo", {"-id", idOf(w)});
    const qsizetype at = info.indexOf("Map State: ");
    return at < 0 ? QString() : info.mid(at + 11).section('\n', 0, 0).trimmed();
}

// Names of the root window's properties.
QStringList rootProperties() {
    QStringList names;
    for (const QString& line : run("xprop", {"-root"}).split('\n')) {
        // A line such as "_NET_ACTIVE_WINDOW(WINDOW): window id # 0x..." yields the part before
        // '(' and ':'; indented lines continue a previous value and are skipped.
        const QString name = line.section('(', 0, 0).section(':', 0, 0).trimmed();
        if (!name.isEmpty() && !line.startsWith('\t') && !line.startsWith(' ')) names << name;
    }
    return names;
}

// Client windows bottom to top, as the window manager stacks them.
QStringList stacking() {
    const QString line = run("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"});
    QStringList ids;
    // The ids after '#' are hex, such as 0x400001, and are turned into decimal (4194305) to match
    // idOf; with no '#' in the output the list stays empty.
    for (const QString& hex : line.section('#', 1).split(',', Qt::SkipEmptyParts)) {
        ids << QString::number(hex.trimmed().toULongLong(nullptr, 16));
    }
    return ids;
}

class OverlayWindowManagerTest : public ::testing::Test {
protected:
    // The order matters: a display that already has a window manager is refused, the root
    // properties are taken before openbox adds its own, and the desk is shown and activated only
    // after openbox has claimed the screen.
    static void SetUpTestSuite() {
        ASSERT_FALSE(wmRunning()) << "a window manager already runs on this display";
        propertiesBefore = rootProperties();
        wm = new QProcess;
        wm->start("openbox", {"--sm-disable"});
        ASSERT_TRUE(wm->waitForStarted(5000)) << "openbox is not installed (scripts/install-deps)";
        ASSERT_TRUE(waitUntil(wmRunning, 10000)) << "openbox did not take the screen";
        desk = new QWidget;
        desk->setWindowTitle("desk");
        desk->setGeometry(100, 100, 600, 400);
        desk->show();
        waitUntil([] { return desk->isVisible(); });
        spin(200);
        run("xdotool", {"windowactivate", "--sync", idOf(desk)});
        // The active window is compared in decimal form, so the wait ends only once openbox
        // reports the desk itself as active.
        ASSERT_TRUE(waitUntil([] { return run("xdotool", {"getactivewindow"}) == idOf(desk); }))
            << "the window manager never activated the desk";
    }
    static void TearDownTestSuite() {
        delete desk;
        desk = nullptr;
        if (wm) {
            wm->terminate();
            // terminate asks openbox to quit; kill follows only if it is still running after 5 s.
            if (!wm->waitForFinished(5000)) wm->kill();
            delete wm;
            wm = nullptr;
        }
        // The next tests on this display expect no window manager: drop what openbox left
        // on the root window (active window, desktops, its check window).
        for (const QString& name : rootProperties()) {
            // Only properties absent before openbox started are removed; ones that already existed
            // stay, even if openbox changed them.
            if (!propertiesBefore.contains(name)) run("xprop", {"-root", "-remove", name});
        }
    }
    // Each test gets its own overlay, and hiding it here leaves no pill mapped for the next test.
    void TearDown() override { overlay.hide(); }

    static QProcess* wm;
    static QWidget* desk;
    static QStringList propertiesBefore;
    OverlayWindow overlay;
};

QProcess* OverlayWindowManagerTest::wm = nullptr;
QWidget* OverlayWindowManagerTest::desk = nullptr;
QStringList OverlayWindowManagerTest::propertiesBefore;

TEST_F(OverlayWindowManagerTest, ShowingThePillLeavesTheActiveWindowAlone) {
    // The pointer is put inside the desk's 100,100 600×400 area, so the pill appears over the
    // desk.
    run("xdotool", {"mousemove", "--sync", "400", "300"});
    const QString active = run("xdotool", {"getactivewindow"});
    const QString focused = run("xdotool", {"getwindowfocus"});
    ASSERT_EQ(active, idOf(desk));

    overlay.show(OverlayMode::recording);
    ASSERT_TRUE(waitUntil([&] { return mapState(overlay.window()) == "IsViewable"; }));
    spin(400);
    // Switching mode on a shown pill must not take the focus either, so the focus checks come
    // after it.
    overlay.show(OverlayMode::transcribing);
    spin(200);
    EXPECT_EQ(run("xdotool", {"getactivewindow"}), active);
    EXPECT_EQ(run("xdotool", {"getwindowfocus"}), focused);
    EXPECT_TRUE(desk->isActiveWindow());
    overlay.hide();
    spin(200);
    EXPECT_EQ(run("xdotool", {"getactivewindow"}), active);
}

TEST_F(OverlayWindowManagerTest, StaysAboveOrdinaryWindowsAndOnEveryDesktop) {
    overlay.show(OverlayMode::recording);
    ASSERT_TRUE(waitUntil([&] { return mapState(overlay.window()) == "IsViewable"; }));
    // The desk is raised to the top of the normal layer; in the stacking list, which runs bottom
    // to top, the pill must still come later.
    run("xdotool", {"windowraise", idOf(desk)});
    spin(200);
    const QStringList order = stacking();
    ASSERT_TRUE(order.contains(idOf(desk)));
    ASSERT_TRUE(order.contains(idOf(overlay.window())));
    EXPECT_GT(order.indexOf(idOf(overlay.window())), order.indexOf(idOf(desk)));

    ASSERT_NE(run("xdotool", {"get_num_desktops"}).toInt(), 1) << "one desktop only";
    // Desktops count from 0, so this switches to the second one, where the desk is not shown.
    run("xdotool", {"set_desktop", "1"});
    ASSERT_TRUE(waitUntil([] { return run("xdotool", {"get_desktop"}) == "1"; }));
    EXPECT_TRUE(waitUntil([] { return mapState(desk) != "IsViewable"; }))
        << "the desk should be hidden on another desktop";
    EXPECT_EQ(mapState(overlay.window()).toStdString(), "IsViewable");
    EXPECT_TRUE(run("xprop", {"-id", idOf(overlay.window()), "_NET_WM_DESKTOP"})
                    .endsWith("= 4294967295"));  // EWMH: on all desktops
    run("xdotool", {"set_desktop", "0"});
    EXPECT_TRUE(waitUntil([] { return mapState(desk) == "IsViewable"; }));
}

TEST_F(OverlayWindowManagerTest, IsPlacedBelowThePointerWithoutCorrection) {
    // A pill centred on x=3 would start at 3−80=−77 and is pushed in to 0; y is 4+20=24.
    run("xdotool", {"mousemove", "--sync", "3", "4"});
    overlay.show(OverlayMode::recording);
    ASSERT_TRUE(waitUntil([&] { return mapState(overlay.window()) == "IsViewable"; }));
    spin(200);
    const QString info = run("xwininfo", {"-id", idOf(overlay.window())});
    // Pushed in from the left edge by the pill itself; the window manager moves it no further.
    EXPECT_TRUE(info.contains("Absolute upper-left X:  0")) << info.toStdString();
    EXPECT_TRUE(info.contains("Absolute upper-left Y:  24")) << info.toStdString();
    EXPECT_TRUE(info.contains("Width: 160")) << info.toStdString();
    EXPECT_TRUE(info.contains("Height: 44")) << info.toStdString();

    // The pill follows the pointer on its timer: 900−80=820 is expected once it has caught up.
    run("xdotool", {"mousemove", "--sync", "900", "500"});
    EXPECT_TRUE(waitUntil([&] {
        return run("xwininfo", {"-id", idOf(overlay.window())})
            .contains("Absolute upper-left X:  820");
    }, 10000));
}

}  // namespace

int main(int argc, char** argv) {
    // This check runs before QApplication is built, because QApplication needs an X display.
    requireDisplay("overlay_wm_tests");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
