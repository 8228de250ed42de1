// The pill window on a real X server with a compositor: the show/hide state table,
// following the pointer, focus, click-through, desktop pinning and screenshots checked by
// pixels.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <cmath>
#include <numbers>

#include "DesktopTestSupport.h"
#include "OverlayWindow.h"

using namespace desktoptest;

namespace {

// A plain grey window under the pill: it holds the keyboard focus and records clicks.
class Desk : public QWidget {
public:
    Desk() {
        setWindowTitle("desk");
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, QColor(128, 128, 128));
        setPalette(p);
        setGeometry(0, 0, 1280, 800);
    }
    QPoint lastPress{-1, -1};
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent* e) override {
        lastPress = e->globalPosition().toPoint();
        ++presses;
    }
};

QString hexId(const QWidget* w) { return QString::number(w->winId()); }

void movePointer(int x, int y) {
    run("xdotool", {"mousemove", "--sync", QString::number(x), QString::number(y)});
}

class OverlayWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        desk = new Desk;
        desk->show();
        ASSERT_TRUE(waitUntil([] { return desk->isVisible(); }));
        spin(100);
    }
    static void TearDownTestSuite() {
        delete desk;
        desk = nullptr;
    }
    void TearDown() override { overlay.hide(); }

    // Gives the desk the X input focus and returns the focused window as xdotool sees it.
    QString focusDesk() {
        run("xdotool", {"windowfocus", "--sync", hexId(desk)});
        spin(50);
        return run("xdotool", {"getwindowfocus"});
    }

    static Desk* desk;
    OverlayWindow overlay;
};

Desk* OverlayWindowTest::desk = nullptr;

TEST_F(OverlayWindowTest, ShowSwitchAndHideFollowTheStateTable) {
    overlay.hide();  // before any show: nothing happens
    EXPECT_EQ(overlay.window(), nullptr);
    EXPECT_EQ(overlay.contentView(), nullptr);

    overlay.show(OverlayMode::recording);
    QWidget* window = overlay.window();
    ASSERT_NE(window, nullptr);
    ASSERT_NE(overlay.pillView(), nullptr);
    EXPECT_EQ(overlay.contentView(), overlay.pillView());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(160, 44));
    EXPECT_EQ(overlay.pillView()->geometry(), QRect(0, 0, 160, 44));
    const Qt::WindowFlags flags = window->windowFlags();
    for (Qt::WindowType f : {Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint,
                             Qt::WindowTransparentForInput, Qt::WindowDoesNotAcceptFocus}) {
        EXPECT_TRUE(flags.testFlag(f)) << f;
    }
    EXPECT_TRUE(window->testAttribute(Qt::WA_TranslucentBackground));
    ASSERT_NE(overlay.positionTimer(), nullptr);
    EXPECT_TRUE(overlay.positionTimer()->isActive());
    EXPECT_EQ(overlay.positionTimer()->interval(), 16);
    ASSERT_NE(overlay.pillView()->displayLink(), nullptr);
    EXPECT_TRUE(overlay.pillView()->displayLink()->isActive());

    // The view ticks by itself: bars rise towards delivered bands.
    BandMagnitudes full;
    full.fill(1.0f);
    overlay.contentView()->setRawBands(full);
    ASSERT_TRUE(waitUntil([&] { return overlay.pillView()->model().smoothBands[0] > 0.9; }));

    // Switching mode keeps the window, the view and the running timer.
    OverlayPillView* view = overlay.pillView();
    QTimer* timer = overlay.positionTimer();
    overlay.show(OverlayMode::transcribing);
    EXPECT_EQ(overlay.window(), window);
    EXPECT_EQ(overlay.pillView(), view);
    EXPECT_EQ(overlay.positionTimer(), timer);
    EXPECT_EQ(view->model().mode, OverlayMode::transcribing);
    ASSERT_TRUE(waitUntil([&] { return view->model().spinAngle > 10; }));

    // Recording again: same view, raw bands zeroed, bars sink from where they were.
    overlay.show(OverlayMode::recording);
    EXPECT_EQ(overlay.pillView(), view);
    for (float r : view->model().rawBands) EXPECT_EQ(r, 0.0f);
    EXPECT_GT(view->model().smoothBands[0], 0.5);

    QPointer<QWidget> oldWindow = window;
    QPointer<OverlayPillView> oldView = view;
    overlay.hide();
    EXPECT_EQ(overlay.window(), nullptr);
    EXPECT_EQ(overlay.contentView(), nullptr);
    EXPECT_EQ(overlay.positionTimer(), nullptr);
    EXPECT_TRUE(oldWindow.isNull());
    EXPECT_TRUE(oldView.isNull());
    overlay.hide();  // twice: harmless
    spin(50);

    // A new show makes a new window and a fresh view: flat bars, spinner at 0.
    overlay.show(OverlayMode::transcribing);
    ASSERT_NE(overlay.pillView(), nullptr);
    EXPECT_EQ(overlay.pillView()->model().spinAngle, 0.0);
    for (double s : overlay.pillView()->model().smoothBands) EXPECT_EQ(s, 0.0);
}

TEST_F(OverlayWindowTest, FollowsThePointerTwentyPixelsBelowItInsideTheScreen) {
    movePointer(500, 300);
    overlay.show(OverlayMode::recording);
    EXPECT_EQ(overlay.window()->pos(), QPoint(420, 320));

    // Centred 20 below; pushed in at the left edge; flipped above at the bottom.
    const std::pair<QPoint, QPoint> moves[] = {{QPoint(700, 500), QPoint(620, 520)},
                                               {QPoint(3, 4), QPoint(0, 24)},
                                               {QPoint(1270, 790), QPoint(1120, 726)}};
    for (const auto& [pointer, expected] : moves) {
        movePointer(pointer.x(), pointer.y());
        EXPECT_TRUE(waitUntil([&] { return overlay.window()->pos() == expected; }, 10000))
            << "pointer " << pointer.x() << "," << pointer.y() << " pill at "
            << overlay.window()->pos().x() << "," << overlay.window()->pos().y();
    }
    // The X server agrees with Qt about where the window is, once Qt's request has reached it.
    QString info;
    EXPECT_TRUE(waitUntil(
        [&] {
            info = run("xdotool", {"getwindowgeometry", hexId(overlay.window())});
            return info.contains("Position: 1120,726");
        },
        10000))
        << info.toStdString();
    EXPECT_TRUE(info.contains("Geometry: 160x44")) << info.toStdString();
}

TEST_F(OverlayWindowTest, NeverTakesTheFocusAndLetsClicksThrough) {
    movePointer(640, 400);
    const QString focused = focusDesk();
    ASSERT_EQ(focused, hexId(desk));

    overlay.show(OverlayMode::recording);
    spin(300);
    overlay.show(OverlayMode::transcribing);
    spin(100);
    EXPECT_EQ(run("xdotool", {"getwindowfocus"}), focused);
    EXPECT_EQ(QApplication::focusWindow(), desk->windowHandle());
    EXPECT_TRUE(run("xprop", {"-id", hexId(overlay.window()), "WM_HINTS"})
                    .contains("Client accepts input or input focus: False"));

    // Park the pill, put the pointer over its middle and click: the desk gets the click.
    overlay.positionTimer()->stop();
    const QPoint middle = overlay.window()->geometry().center();
    movePointer(middle.x(), middle.y());
    spin(50);
    const int before = desk->presses;
    run("xdotool", {"click", "1"});
    ASSERT_TRUE(waitUntil([&] { return desk->presses > before; }, 10000));
    EXPECT_EQ(desk->lastPress, middle);
    EXPECT_EQ(run("xdotool", {"getwindowfocus"}), focused);
}

TEST_F(OverlayWindowTest, AsksToBeOnEveryDesktopAndOutOfTaskLists) {
    overlay.show(OverlayMode::recording);
    spin(100);
    const QString id = hexId(overlay.window());
    EXPECT_TRUE(run("xprop", {"-id", id, "_NET_WM_DESKTOP"}).endsWith("= 4294967295"));
    const QString state = run("xprop", {"-id", id, "_NET_WM_STATE"});
    for (const char* atom : {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                             "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_ABOVE"}) {
        EXPECT_TRUE(state.contains(atom)) << atom << " missing from " << state.toStdString();
    }
}

// Pixel tests on screenshots: colours are compared with the pill's own colours composited
// over what lies beneath, with a tolerance for antialiasing and rounding.
QColor over(const PillColor& top, const QColor& below) {
    const QColor c = QColor::fromHsvF(top.hue, top.saturation, top.brightness);
    auto mix = [&](int a, int b) {
        return static_cast<int>(std::lround(a * top.alpha + b * (1 - top.alpha)));
    };
    return QColor(mix(c.red(), below.red()), mix(c.green(), below.green()),
                  mix(c.blue(), below.blue()));
}

::testing::AssertionResult near(QRgb actual, const QColor& expected, int tolerance = 14) {
    const int d = std::max({std::abs(qRed(actual) - expected.red()),
                            std::abs(qGreen(actual) - expected.green()),
                            std::abs(qBlue(actual) - expected.blue())});
    if (d <= tolerance) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "pixel " << qRed(actual) << "," << qGreen(actual) << "," << qBlue(actual)
           << " expected " << expected.red() << "," << expected.green() << ","
           << expected.blue();
}

int brightness(QRgb c) { return std::max({qRed(c), qGreen(c), qBlue(c)}); }

TEST_F(OverlayWindowTest, ScreenshotsShowTheCapsuleBarsAndSpinner) {
    movePointer(640, 300);
    overlay.show(OverlayMode::recording);
    // Even bands at full scale, odd ones silent.
    BandMagnitudes bands{};
    for (int i = 0; i < 16; i += 2) bands[i] = 1.0f;
    overlay.contentView()->setRawBands(bands);
    // The bars rise tick by tick; a busy machine only takes more time over it.
    ASSERT_TRUE(
        waitUntil([&] { return overlay.pillView()->model().smoothBands[0] > 0.999; }, 10000));
    const QPoint o = overlay.window()->pos();
    ASSERT_EQ(o, QPoint(560, 320));

    auto at = [&](const QImage& img, double x, double y) {
        return img.pixel(o.x() + static_cast<int>(std::floor(x)),
                         o.y() + static_cast<int>(std::floor(y)));
    };
    const QColor desk(128, 128, 128);
    PillModel full, silent;
    full.smoothBands.fill(1.0);
    const PillDrawing fullDrawing = pillDrawing(full, 160, 44);
    const QColor capsule = over(fullDrawing.background.fill, desk);
    const QColor fullBar = over(fullDrawing.bars[0].fill, capsule);
    const QColor silentBar = over(pillDrawing(silent, 160, 44).bars[0].fill, capsule);

    // Once the top of the first bar is on screen, the frame is the risen one.
    const QImage rec = screenshotWhen("overlay-recording", [&](const QImage& img) {
        return near(at(img, 37.5 + 1.25, 6.0), fullBar);
    });
    ASSERT_FALSE(rec.isNull()) << "import failed";

    // Translucent corners show the desk; the capsule is dark.
    EXPECT_TRUE(near(at(rec, 0, 0), desk));
    EXPECT_TRUE(near(at(rec, 159, 43), desk));
    EXPECT_TRUE(near(at(rec, 80, -3), desk));
    for (QPointF p : {QPointF(20, 22), QPointF(140, 22), QPointF(80, 3), QPointF(80, 41)}) {
        EXPECT_TRUE(near(at(rec, p.x(), p.y()), capsule)) << p.x() << "," << p.y();
    }
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE("bar " + std::to_string(i));
        const double centre = 37.5 + 5.5 * i + 1.25;
        // Full bars reach from 4.84 to 39.16; silent ones only cover the middle line.
        if (i % 2 == 0) {
            for (double y : {6.0, 22.0, 37.0}) EXPECT_TRUE(near(at(rec, centre, y), fullBar));
        } else {
            // The 2-pixel bar straddles the middle line, a small ellipse: its pixels are partly
            // covered, by an amount that varies with the rasteriser.
            const QRgb upper = at(rec, centre, 21.5), lower = at(rec, centre, 22.5);
            EXPECT_TRUE(near(upper, silentBar, 20) || near(lower, silentBar, 20))
                << near(upper, silentBar).message() << "; " << near(lower, silentBar).message();
            EXPECT_TRUE(near(at(rec, centre, 8), capsule));
        }
        if (i < 15) {
            const double gap = 37.5 + 5.5 * i + 2.5 + 1.5;  // middle of the gap after bar i
            EXPECT_TRUE(near(at(rec, gap, 12), capsule));
        }
    }

    overlay.show(OverlayMode::transcribing);
    // Once the middle of the first bar shows the capsule, the frame is a spinner one.
    const QImage turning = screenshotWhen("overlay-transcribing", [&](const QImage& img) {
        return near(at(img, 38.75, 22), capsule);
    });
    ASSERT_FALSE(turning.isNull());
    EXPECT_TRUE(near(at(turning, 80, 22), capsule));
    EXPECT_TRUE(near(at(turning, 38.75, 22), capsule)) << "no bars while transcribing";
    // Around the ring of radius 11 (2 wide): three quarters are the white arc, the rest
    // only the faint track, in one run each.
    const QColor arc = over(PillColor{0, 0, 1, 0.9}, capsule);
    const QColor track = over(PillColor{0, 0, 1, 0.12}, capsule);
    int white = 0, transitions = 0;
    bool previous = false;
    for (int k = 0; k <= 72; ++k) {
        const double a = k * 5.0 * std::numbers::pi / 180.0;
        int peak = 0;
        for (double r = 10; r <= 12; r += 0.5) {
            peak = std::max(peak, brightness(at(turning, 80 + r * std::cos(a) + 0.5,
                                                22 - r * std::sin(a) + 0.5)));
        }
        const bool bright = peak > (arc.red() + track.red()) / 2;
        if (k < 72) white += bright;
        if (k > 0 && bright != previous) ++transitions;
        previous = bright;
        // Arc ends are antialiased: only the limits are checked sample by sample.
        EXPECT_LE(peak, arc.red() + 15) << "angle " << k * 5;
        EXPECT_GE(peak, track.red() - 20) << "track missing at angle " << k * 5;
    }
    EXPECT_GE(white, 50);
    EXPECT_LE(white, 58);
    EXPECT_EQ(transitions, 2);
}

// The bounding box of the capsule's colour in a screenshot: the part of the pill on screen.
QRect capsuleOnScreen(const QImage& shot, const QColor& capsule) {
    int left = shot.width(), top = shot.height(), right = -1, bottom = -1;
    for (int y = 0; y < shot.height(); ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        for (int x = 0; x < shot.width(); ++x) {
            const QRgb c = row[x];
            if (std::max({std::abs(qRed(c) - capsule.red()), std::abs(qGreen(c) - capsule.green()),
                          std::abs(qBlue(c) - capsule.blue())}) > 10) {
                continue;
            }
            left = std::min(left, x), right = std::max(right, x);
            top = std::min(top, y), bottom = std::max(bottom, y);
        }
    }
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

// Sets the root window's work area as a desktop with panels does (x, y, width, height; empty
// removes it) and waits until Qt's screen reports it.
bool setWorkArea(const QRect& area) {
    if (area.isEmpty()) {
        run("xprop", {"-root", "-remove", "_NET_WORKAREA"});
    } else {
        run("xprop", {"-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA",
                      QString("%1,%2,%3,%4")
                          .arg(area.x())
                          .arg(area.y())
                          .arg(area.width())
                          .arg(area.height())});
    }
    const QRect expected = area.isEmpty() ? QRect(0, 0, 1280, 800) : area;
    return waitUntil(
        [&] { return QGuiApplication::primaryScreen()->availableGeometry() == expected; }, 10000);
}

TEST_F(OverlayWindowTest, ScreenshotsShowThePillWhollyOnScreenAtEachCorner) {
    const QColor capsule =
        over(pillDrawing(PillModel{}, 160, 44).background.fill, QColor(128, 128, 128));
    struct Corner {
        const char* name;
        QPoint pointer;
        QPoint bare, withPanels;  // the pill's place on the bare screen, and between panels
    };
    const Corner corners[] = {
        {"top-left", {0, 0}, {0, 20}, {0, 30}},
        {"top-right", {1279, 0}, {1120, 20}, {1120, 30}},
        {"bottom-left", {0, 799}, {0, 735}, {0, 716}},
        {"bottom-right", {1279, 799}, {1120, 735}, {1120, 716}},
    };
    // A 30 px top bar and a 40 px bottom panel, then none; the later tests of the session
    // get the bare screen back even when this one stops early.
    struct BareScreenAfterwards {
        ~BareScreenAfterwards() { run("xprop", {"-root", "-remove", "_NET_WORKAREA"}); }
    } bareScreenAfterwards;
    for (const QRect& workArea : {QRect(0, 30, 1280, 730), QRect()}) {
        ASSERT_TRUE(setWorkArea(workArea)) << "Qt did not see the work area change";
        for (const Corner& c : corners) {
            const bool panels = !workArea.isEmpty();
            SCOPED_TRACE(std::string(c.name) + (panels ? " with panels" : " on the bare screen"));
            movePointer(c.pointer.x(), c.pointer.y());
            overlay.show(OverlayMode::recording);
            const QRect pill(panels ? c.withPanels : c.bare, QSize(160, 44));
            EXPECT_TRUE(waitUntil([&] { return overlay.window()->pos() == pill.topLeft(); }))
                << overlay.window()->pos().x() << "," << overlay.window()->pos().y();
            // The whole capsule shows: its colour spans the window but for the antialiased
            // rim, and nothing of it is cut off by the screen's edges.
            auto whole = [&](const QRect& seen) {
                return pill.contains(seen) && seen.contains(pill.adjusted(3, 3, -3, -3));
            };
            const QString name =
                QString("overlay-corner-%1%2").arg(c.name, panels ? "-panels" : "");
            QRect seen;
            const QImage shot = screenshotWhen(name, [&](const QImage& img) {
                return whole(seen = capsuleOnScreen(img, capsule));
            });
            ASSERT_FALSE(shot.isNull());
            EXPECT_TRUE(whole(seen)) << "capsule seen at " << seen.x() << "," << seen.y() << " "
                                     << seen.width() << "x" << seen.height();
            EXPECT_TRUE(QRect(0, 0, 1280, 800).contains(seen));
            if (panels) {
                EXPECT_TRUE(workArea.contains(seen));
            }
            overlay.hide();
        }
    }
}

// A message such as "Too short — hold longer" is read whole: the pill widens to hold it,
// stays on screen at the right edge, and shows words in place of bars or spinner; the next
// recording gets the plain pill back.
TEST_F(OverlayWindowTest, AMessageWidensThePillToHoldItsWords) {
    const QColor capsule =
        over(pillDrawing(PillModel{}, 160, 44).background.fill, QColor(128, 128, 128));
    movePointer(1279, 400);
    overlay.show(OverlayMode::message);
    overlay.setNote("Too short \u2014 hold longer");
    const int width = overlay.window()->width();
    EXPECT_GT(width, 160);
    EXPECT_LE(width, 320);
    const QRect pill(1280 - width, 420, width, 44);
    EXPECT_TRUE(waitUntil([&] { return overlay.window()->pos() == pill.topLeft(); }))
        << overlay.window()->pos().x() << "," << overlay.window()->pos().y();
    QRect seen;
    const QImage shot = screenshotWhen("overlay-message", [&](const QImage& img) {
        seen = capsuleOnScreen(img, capsule);
        return pill.contains(seen) && seen.contains(pill.adjusted(3, 3, -3, -3));
    });
    ASSERT_FALSE(shot.isNull());
    // Light text pixels across the middle of the capsule, from near its left end to near
    // its right end: the words are not cut off.
    int firstLight = -1, lastLight = -1;
    for (int x = pill.left(); x < pill.right(); ++x) {
        for (int y = pill.top() + 14; y < pill.top() + 30; ++y) {
            if (qGray(shot.pixel(x, y)) > 180) {
                if (firstLight < 0) firstLight = x;
                lastLight = x;
            }
        }
    }
    ASSERT_GE(firstLight, 0) << "no words on the pill";
    EXPECT_LT(firstLight - pill.left(), 40);
    EXPECT_LT(pill.right() - lastLight, 40);

    overlay.show(OverlayMode::recording);
    overlay.setNote("");
    EXPECT_EQ(overlay.window()->width(), 160);
}

}  // namespace

int main(int argc, char** argv) {
    requireDisplay("overlay_tests");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
