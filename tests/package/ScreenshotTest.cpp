// The picture of Lumvo in its AppStream metadata, taken on the headless desktop: the recording
// pill under the pointer over a text being written, and the tray menu. Saved as
// $LUMVO_BUILD_DIR/test-artifacts/org.lumvo.Lumvo-screenshot.png (1280 x 720), the file that
// is published at the metadata's screenshot address.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QMenu>
#include <QPlainTextEdit>
#include <cmath>

#include "DesktopTestSupport.h"
#include "OverlayWindow.h"
#include "StatusBarController.h"

using namespace desktoptest;

namespace {

bool orange(QRgb p) {
    return qRed(p) > 200 && qGreen(p) > 90 && qGreen(p) < 200 && qBlue(p) < 90;
}

// Orange pixels within `area` of `image`.
int orangePixels(const QImage& image, const QRect& area) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) n += orange(image.pixel(x, y));
    return n;
}

// Distinct grey levels along the middle column of `area`: text makes many, a blank area one.
int shades(const QImage& image, const QRect& area) {
    QSet<int> seen;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); x += 3) seen.insert(qGray(image.pixel(x, y)));
    return seen.size();
}

TEST(Screenshot, PillOverTextAndTheTrayMenu) {
    // Something being written, where the text will go.
    QPlainTextEdit page;
    page.setPlainText(
        "Meeting notes, Thursday\n\n"
        "- The release goes out next week; the package installs from the app menu.\n"
        "- Hold Alt+Space, speak, and let go: the words appear here.\n\n"
        "Next steps: ");
    page.setGeometry(0, 0, 1280, 800);
    QFont font = page.font();
    font.setPointSize(14);
    page.setFont(font);
    page.show();
    page.moveCursor(QTextCursor::End);

    StatusBarController tray;
    tray.setStatus(AppStatus::recording());

    // The pill follows the pointer: put it where the text goes on.
    ASSERT_TRUE(waitUntil([&] { return page.isVisible(); }));
    const QPoint pointer = page.viewport()->mapToGlobal(page.cursorRect().bottomRight());
    QCursor::setPos(pointer);
    ASSERT_TRUE(waitUntil([&] { return QCursor::pos() == pointer; }));
    OverlayWindow overlay;
    overlay.show(OverlayMode::recording);
    // Speech-like bands, low and high, that the bars ease towards.
    BandMagnitudes bands{};
    for (size_t i = 0; i < bands.size(); ++i)
        bands[i] = 0.25f + 0.7f * std::fabs(std::sin(0.9f * float(i) + 0.4f));

    // The tray menu, opened where a top panel's tray would open it.
    tray.menu()->popup(QPoint(1000, 30));
    ASSERT_TRUE(
        waitUntil([&] { return tray.menu()->isVisible() && overlay.window()->isVisible(); }));

    const QRect pill = overlay.window()->geometry();
    const QRect menu = tray.menu()->geometry();
    const QImage screen = screenshotWhen("package-screen", [&](const QImage& image) {
        if (auto* view = overlay.contentView()) view->setRawBands(bands);
        return orangePixels(image, pill) > 60 && shades(image, menu) > 4;
    });
    ASSERT_FALSE(screen.isNull());
    EXPECT_GT(orangePixels(screen, pill), 60) << "no bars on the pill";
    EXPECT_GT(shades(screen, menu), 4) << "the menu shows no text";

    const QRect frame(0, 0, 1280, 720);
    ASSERT_TRUE(frame.contains(pill) && frame.contains(menu))
        << "pill and menu outside the picture";
    const QString dir = qEnvironmentVariable("LUMVO_BUILD_DIR") + "/test-artifacts";
    QDir().mkpath(dir);
    EXPECT_TRUE(screen.copy(frame).save(dir + "/org.lumvo.Lumvo-screenshot.png"));
    tray.menu()->hide();
}

}  // namespace

int main(int argc, char** argv) {
    requireDisplay("package_screenshot_tests");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
