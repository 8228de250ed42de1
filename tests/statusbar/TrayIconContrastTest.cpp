// The tray icons read on dark and light panels alike: each status icon's glyph keeps a
// contrast of at least 3:1 against a black and a white panel, whatever the palette, and the
// recording and transcribing icons stay system orange. Drawn offscreen, no desktop needed.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPalette>

#include "GlyphContrastCheck.h"
#include "StatusAppearance.h"
#include "TrayIcons.h"

namespace {

TEST(GlyphColors, ContrastRatioFollowsTheWcagFormula) {
    struct Case {
        QColor a, b;
        double ratio;
    };
    const Case cases[] = {
        {Qt::black, Qt::white, 21.0},
        {Qt::white, Qt::black, 21.0},
        {QColor(0x77, 0x77, 0x77), Qt::white, 4.48},  // the usual example of "just too light"
        {QColor(0x80, 0x80, 0x80), QColor(0x80, 0x80, 0x80), 1.0},
        {kSystemOrange, Qt::black, 9.55},
        {kSystemOrange, Qt::white, 2.20},  // orange alone vanishes on a white panel
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(contrastRatio(c.a, c.b), c.ratio, 0.01)
            << c.a.name().toStdString() << " on " << c.b.name().toStdString();
    }
}

QPalette palette(const QColor& text, const QColor& window) {
    QPalette p;
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Window, window);
    return p;
}

TEST(GlyphColors, FollowThePaletteWhenItIsClearElseWhiteOnBlack) {
    const QPalette light = palette(QColor(0x23, 0x26, 0x29), QColor(0xef, 0xf0, 0xf1));
    const QPalette dark = palette(QColor(0xfc, 0xfc, 0xfc), QColor(0x31, 0x36, 0x3b));
    const QPalette muddy = palette(QColor(0x70, 0x70, 0x70), QColor(0x90, 0x90, 0x90));
    const QPalette translucent = palette(QColor(0, 0, 0, 60), QColor(255, 255, 255, 60));

    GlyphColors c = trayGlyphColors(IconTreatment::mask, light);
    EXPECT_EQ(c.glyph, light.color(QPalette::WindowText));
    EXPECT_EQ(c.outline, light.color(QPalette::Window));
    c = trayGlyphColors(IconTreatment::mask, dark);
    EXPECT_EQ(c.glyph, dark.color(QPalette::WindowText));
    EXPECT_EQ(c.outline, dark.color(QPalette::Window));
    c = trayGlyphColors(IconTreatment::mask, muddy);
    EXPECT_EQ(c.glyph, QColor(Qt::white));
    EXPECT_EQ(c.outline, QColor(Qt::black));
    // Palette colours are drawn opaque: a faint outline would let the panel through.
    c = trayGlyphColors(IconTreatment::mask, translucent);
    EXPECT_EQ(c.glyph.alpha(), 255);
    EXPECT_EQ(c.outline.alpha(), 255);

    for (const QPalette& p : {light, dark, muddy}) {
        c = trayGlyphColors(IconTreatment::orange, p);
        EXPECT_EQ(c.glyph, kSystemOrange);
        EXPECT_EQ(c.outline, QColor(Qt::black));
        EXPECT_GE(contrastRatio(c.glyph, c.outline), kGlyphOutlineContrast);
    }
}

// Whether any fully opaque pixel of the icon is exactly `color`.
bool hasInk(const QImage& image, const QColor& color) {
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x)
            if (argb.pixel(x, y) == color.rgba()) return true;
    return false;
}

TEST(TrayIcons, EveryStatusGlyphKeepsThreeToOneOnBlackAndWhitePanels) {
    const AppStatus statuses[] = {AppStatus::ready(), AppStatus::recording(),
                                  AppStatus::transcribing(), AppStatus::loading(),
                                  AppStatus::error("Mic error")};
    struct Theme {
        const char* name;
        QPalette palette;
    };
    const Theme themes[] = {
        {"default", QGuiApplication::palette()},
        {"dark", palette(QColor(0xfc, 0xfc, 0xfc), QColor(0x31, 0x36, 0x3b))},
        {"black on black", palette(Qt::black, Qt::black)},
    };
    const QColor panels[] = {Qt::black, Qt::white};
    const QPalette saved = QGuiApplication::palette();
    for (const Theme& theme : themes) {
        QGuiApplication::setPalette(theme.palette);
        for (const AppStatus& status : statuses) {
            const StatusAppearance a = statusAppearance(status);
            const QString symbol = QString::fromStdString(a.symbolName);
            const QIcon icon = statusIcon(symbol, a.treatment);
            const GlyphColors colors = trayGlyphColors(a.treatment, theme.palette);
            for (auto [size, dpr] : {std::pair{16, 1.0}, {22, 1.0}, {32, 1.0}, {22, 2.0}}) {
                SCOPED_TRACE(std::string(theme.name) + " palette, " + a.symbolName + " at " +
                             std::to_string(size) + "@" + std::to_string(int(dpr)));
                const QImage drawn = icon.pixmap(QSize(size, size), dpr).toImage();
                ASSERT_EQ(drawn.width(), std::lround(size * dpr));
                const QImage glyph =
                    outlinedSymbolPixmap(symbol, size, dpr, {Qt::white, Qt::transparent}).toImage();
                for (const QColor& panel : panels) {
                    const GlyphContrast c = glyphContrast(drawn, glyph, panel);
                    EXPECT_GE(c.edgePixels, 12) << "on " << panel.name().toStdString();
                    EXPECT_GE(c.worst, 3.0) << "on " << panel.name().toStdString();
                }
                // The glyph keeps its colour: orange, or the palette's (white when unclear);
                // at 16 px the thin strokes cover no whole pixel.
                if (size * dpr >= 22) {
                    EXPECT_TRUE(hasInk(drawn, colors.glyph)) << colors.glyph.name().toStdString();
                }
                if (a.treatment == IconTreatment::orange) {
                    EXPECT_EQ(colors.glyph, kSystemOrange);
                }
            }
        }
    }
    QGuiApplication::setPalette(saved);
}

// The plain orange glyph, as the About dialog shows it, fails on a white panel: the test
// above would catch an icon drawn without its outline.
TEST(TrayIcons, AnUnoutlinedOrangeGlyphWouldFailOnWhite) {
    const QImage plain = symbolPixmap("waveform.circle.fill", 22, 1.0, kSystemOrange).toImage();
    const QImage glyph = symbolPixmap("waveform.circle.fill", 22, 1.0, Qt::white).toImage();
    EXPECT_LT(glyphContrast(plain, glyph, Qt::white).worst, 3.0);
    EXPECT_GE(glyphContrast(plain, glyph, Qt::black).worst, 3.0);
}

}  // namespace

int main(int argc, char** argv) {
    // Icons are drawn into images: no display needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
