// The pill's easing, spinner, mode switches, geometry, colours and placement, without a
// display.
#include <gtest/gtest.h>

#include <cmath>

#include "OverlayPlacement.h"
#include "PillModel.h"

// Readable origins in failure messages (found by argument lookup, so not in the namespace).
void PrintTo(const OverlayOrigin& o, std::ostream* os) {
    *os << "(" << o.x << ", " << o.y << ")";
}

namespace {

constexpr double kEps = 1e-9;

void expectColor(const PillColor& c, double h, double s, double b, double a) {
    EXPECT_NEAR(c.hue, h, kEps);
    EXPECT_NEAR(c.saturation, s, kEps);
    EXPECT_NEAR(c.brightness, b, kEps);
    EXPECT_NEAR(c.alpha, a, kEps);
}

TEST(PillModel, SilentBarsSitOnTheMidLineAcrossTheCentredGroup) {
    PillModel model;
    const PillDrawing d = pillDrawing(model, 160, 44);
    ASSERT_TRUE(d.hasBars);
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        const PillRect& r = d.bars[i].rect;
        EXPECT_NEAR(r.x, 37.5 + 5.5 * i, kEps);
        EXPECT_NEAR(r.y, 21.0, kEps);
        EXPECT_NEAR(r.width, 2.5, kEps);
        EXPECT_NEAR(r.height, 2.0, kEps);
        EXPECT_NEAR(d.bars[i].radiusX, 1.25, kEps);
        EXPECT_NEAR(d.bars[i].radiusY, 1.0, kEps);  // clamped to half of the 2-point height
        expectColor(d.bars[i].fill, 0.08, 1.0, 0.85, 0.5);
    }
    EXPECT_NEAR(d.bars[15].rect.x, 120.0, kEps);
    EXPECT_NEAR(d.bars[15].rect.x + d.bars[15].rect.width, 122.5, kEps);
}

TEST(PillModel, BarHeightAndColourFollowTheSmoothedLevel) {
    struct Case {
        double m, height, top, saturation, brightness, alpha;
    };
    const Case cases[] = {
        {1.0, 34.32, 4.84, 0.7, 1.0, 1.0},
        {0.5, 18.16, 12.92, 0.85, 0.925, 0.75},
        {0.0, 2.0, 21.0, 1.0, 0.85, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m);
        PillModel model;
        model.smoothBands[3] = c.m;
        const PillRoundedRect bar = pillDrawing(model, 160, 44).bars[3];
        EXPECT_NEAR(bar.rect.height, c.height, 1e-9);
        // Centred, so the top in y-down equals the bottom in y-up.
        EXPECT_NEAR(bar.rect.y, c.top, 1e-9);
        EXPECT_NEAR(bar.rect.y + bar.rect.height / 2, 22.0, 1e-9);
        expectColor(bar.fill, 0.08, c.saturation, c.brightness, c.alpha);
    }
}

TEST(PillModel, BackgroundIsADarkCapsuleInsetByOnePoint) {
    PillModel model;
    for (OverlayMode mode : {OverlayMode::recording, OverlayMode::transcribing}) {
        model.setMode(mode);
        const PillRoundedRect bg = pillDrawing(model, 160, 44).background;
        EXPECT_EQ(bg.rect, (PillRect{1, 1, 158, 42}));
        EXPECT_NEAR(bg.radiusX, 22, kEps);  // h / 2 fits in half the width
        EXPECT_NEAR(bg.radiusY, 21, kEps);  // clamped to half of the 42-point height
        expectColor(bg.fill, 0, 0, 0.08, 0.92);
        expectColor(bg.stroke, 0, 0, 0.35, 0.4);
        EXPECT_NEAR(bg.lineWidth, 0.5, kEps);
    }
}

TEST(PillModel, EasingRisesFastAndFallsSlowly) {
    PillModel model;
    model.rawBands.fill(1.0f);
    const double rising[] = {0.4, 0.64, 0.784, 0.8704};
    for (double expected : rising) {
        model.tick();
        for (double s : model.smoothBands) EXPECT_NEAR(s, expected, 1e-12);
    }
    for (int n = 0; n < 40; ++n) model.tick();
    EXPECT_NEAR(model.smoothBands[0], 1 - std::pow(0.6, 44), 1e-12);

    model.smoothBands.fill(1.0);
    model.rawBands.fill(0.0f);
    for (int n = 1; n <= 10; ++n) {
        model.tick();
        for (double s : model.smoothBands) EXPECT_NEAR(s, std::pow(0.92, n), 1e-12);
    }

    // Equal raw and smoothed values stay put; each band eases on its own.
    model.smoothBands.fill(0.25);
    model.rawBands.fill(0.25f);
    model.rawBands[7] = 0.75f;
    model.tick();
    EXPECT_EQ(model.smoothBands[0], 0.25);
    EXPECT_NEAR(model.smoothBands[7], 0.45, 1e-12);
    EXPECT_EQ(model.spinAngle, 0.0);  // recording never turns the spinner
}

TEST(PillModel, SpinnerTurnsThreeAndAHalfDegreesAndWraps) {
    PillModel model;
    model.setMode(OverlayMode::transcribing);
    model.spinAngle = 358.5;
    model.smoothBands.fill(0.5);
    model.rawBands.fill(1.0f);
    model.tick();
    EXPECT_NEAR(model.spinAngle, 2.0, 1e-12);
    EXPECT_EQ(model.smoothBands[0], 0.5);  // bars are not eased while transcribing
    model.tick();
    EXPECT_NEAR(model.spinAngle, 5.5, 1e-12);

    PillModel turning;
    turning.setMode(OverlayMode::transcribing);
    for (int n = 0; n < 1000; ++n) {
        turning.tick();
        ASSERT_GE(turning.spinAngle, 0.0);
        ASSERT_LT(turning.spinAngle, 360.0);
    }
    EXPECT_NEAR(turning.spinAngle, std::fmod(3500.0, 360.0), 1e-9);
}

TEST(PillModel, SpinnerOfANewViewRunsCounterClockwiseFromRightToDown) {
    PillModel model;
    model.setMode(OverlayMode::transcribing);
    const PillDrawing d = pillDrawing(model, 160, 44);
    ASSERT_FALSE(d.hasBars);
    EXPECT_NEAR(d.track.centerX, 80, kEps);
    EXPECT_NEAR(d.track.centerY, 22, kEps);
    EXPECT_NEAR(d.track.radius, 11, kEps);
    EXPECT_NEAR(d.track.sweep, 360, kEps);
    expectColor(d.track.stroke, 0, 0, 1, 0.12);
    EXPECT_NEAR(d.track.lineWidth, 2, kEps);
    EXPECT_FALSE(d.track.roundCaps);

    EXPECT_NEAR(d.arc.startAngle, 0, kEps);
    EXPECT_NEAR(d.arc.sweep, 270, kEps);
    expectColor(d.arc.stroke, 0, 0, 1, 0.9);
    EXPECT_NEAR(d.arc.lineWidth, 2, kEps);
    EXPECT_TRUE(d.arc.roundCaps);

    // On screen (y down): start points right, 90 degrees points up, the end points down.
    const PillPoint start = pillArcPoint(d.arc, 0), up = pillArcPoint(d.arc, 90),
                    end = pillArcPoint(d.arc, 270);
    EXPECT_NEAR(start.x, 91, kEps);
    EXPECT_NEAR(start.y, 22, kEps);
    EXPECT_NEAR(up.x, 80, 1e-9);
    EXPECT_NEAR(up.y, 11, 1e-9);
    EXPECT_NEAR(end.x, 80, 1e-9);
    EXPECT_NEAR(end.y, 33, 1e-9);
}

// A recording that stopped itself says why on the pill: the spinner moves into the left end
// cap and the words fill the rest of the capsule, clear of the arc.
TEST(PillModel, NoteSitsRightOfTheSpinnerInsideTheCapsule) {
    PillModel model;
    model.setMode(OverlayMode::transcribing);
    model.note = "10 min limit";
    const PillDrawing d = pillDrawing(model, 160, 44);
    EXPECT_EQ(d.note, "10 min limit");
    EXPECT_NEAR(d.track.centerX, 24, kEps);
    EXPECT_NEAR(d.arc.centerX, 24, kEps);
    EXPECT_GE(d.noteRect.x, d.arc.centerX + d.arc.radius + d.arc.lineWidth);
    EXPECT_LE(d.noteRect.x + d.noteRect.width, 160 - 14);  // clear of the right end cap
    EXPECT_GE(d.noteRect.width, 90);
    EXPECT_NEAR(d.noteRect.y + d.noteRect.height / 2, 22, kEps);
    expectColor(d.noteColor, 0, 0, 1, 0.9);
    // Recording draws bars only, note or not.
    model.setMode(OverlayMode::recording);
    EXPECT_TRUE(pillDrawing(model, 160, 44).note.empty());
}

TEST(PillModel, AMessageIsCentredWordsWithoutBarsOrSpinner) {
    PillModel model;
    model.setMode(OverlayMode::message);
    model.note = "No speech";
    const PillDrawing d = pillDrawing(model, 200, 44);
    EXPECT_FALSE(d.hasBars);
    EXPECT_FALSE(d.hasSpinner);
    EXPECT_EQ(d.note, "No speech");
    EXPECT_TRUE(d.noteCentered);
    EXPECT_NEAR(d.noteRect.x + d.noteRect.width / 2, 100, kEps);
    EXPECT_GE(d.noteRect.x, 14);  // clear of the end caps
    EXPECT_TRUE(pillDrawing(PillModel{}, 160, 44).hasBars);
}

TEST(PillModel, ModeSwitchesKeepOrZeroWhatTheyShould) {
    PillModel model;
    model.rawBands.fill(1.0f);
    for (int n = 0; n < 3; ++n) model.tick();
    const double level = model.smoothBands[0];
    ASSERT_NEAR(level, 0.784, 1e-12);

    // To transcribing: raw values and smoothed heights are kept, but no longer eased.
    model.setMode(OverlayMode::transcribing);
    EXPECT_EQ(model.rawBands[0], 1.0f);
    model.tick();
    EXPECT_EQ(model.smoothBands[0], level);
    EXPECT_NEAR(model.spinAngle, 3.5, 1e-12);

    // Back to recording: raw values zeroed, heights kept, then sinking at 8 % per tick;
    // the spinner keeps its angle.
    model.setMode(OverlayMode::recording);
    for (float r : model.rawBands) EXPECT_EQ(r, 0.0f);
    EXPECT_EQ(model.smoothBands[0], level);
    EXPECT_NEAR(model.spinAngle, 3.5, 1e-12);
    model.tick();
    EXPECT_NEAR(model.smoothBands[0], level * 0.92, 1e-12);

    // Recording again while recording also zeroes the raw values.
    model.rawBands.fill(0.6f);
    model.setMode(OverlayMode::recording);
    for (float r : model.rawBands) EXPECT_EQ(r, 0.0f);
}

// Pill 160 × 44, 20 below the pointer. Two screens side by side: A (1280 × 800) with a 30 px
// top bar and a 40 px bottom panel, and B (1920 × 1080) to its right, taller, with a 64 px
// dock on its left edge.
const PlacementScreen kScreenA{{0, 0, 1280, 800}, {0, 30, 1280, 730}};
const PlacementScreen kScreenB{{1280, 0, 1920, 1080}, {1344, 0, 1856, 1080}};

TEST(OverlayPlacement, StaysWhollyInsideTheAvailableAreaOfThePointersScreen) {
    struct Case {
        const char* what;
        double mx, my, x, y;
    };
    const Case cases[] = {
        {"middle of A: centred, 20 below", 500, 300, 420, 320},
        {"top-left corner of A, over the top bar", 0, 0, 0, 30},
        {"top-right corner of A", 1279, 0, 1120, 30},
        {"bottom-left corner of A, over the panel: flipped above", 0, 799, 0, 716},
        {"bottom-right corner of A: flipped above", 1279, 799, 1120, 716},
        {"left edge of A", 3, 400, 0, 420},
        {"right edge of A", 1270, 400, 1120, 420},
        {"top edge of A, inside the bar", 640, 10, 560, 30},
        {"just above A's panel: flipped", 640, 700, 560, 636},
        {"last row where the pill fits below", 640, 696, 560, 716},
        {"one row lower: flipped", 640, 697, 560, 633},
        {"bottom of A but flipping would cross the bar", 640, 790, 560, 716},
        {"B beside its dock", 1290, 500, 1344, 520},
        {"B's right edge", 3199, 500, 3040, 520},
        {"B's bottom-right corner, below A's bottom: flipped on B", 3199, 1079, 3040, 1015},
        {"B lower than A ends: below the pointer on B", 1400, 1000, 1344, 1020},
        {"outside both screens, below A: nearest is A", 600, 900, 520, 716},
    };
    const PlacementScreen screens[] = {kScreenA, kScreenB};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const OverlayOrigin o = overlayOriginOnScreens(c.mx, c.my, 160, 44, 20, screens);
        EXPECT_EQ(o, (OverlayOrigin{c.x, c.y}));
    }
}

TEST(OverlayPlacement, PicksThePointersScreenOrTheNearest) {
    const PlacementScreen screens[] = {kScreenA, kScreenB};
    EXPECT_EQ(screenForPointer(screens, 1279, 799), 0);
    EXPECT_EQ(screenForPointer(screens, 1280, 0), 1);
    EXPECT_EQ(screenForPointer(screens, 1279, 1000), 1);  // below A, beside B
    EXPECT_EQ(screenForPointer(screens, -50, 100), 0);
    EXPECT_EQ(screenForPointer({}, 10, 10), -1);
    // No screens: centred below the pointer, nothing to keep it in.
    EXPECT_EQ(overlayOriginOnScreens(0, 0, 160, 44, 20, {}), (OverlayOrigin{-80, 20}));
    // An empty available area falls back to the whole screen.
    const PlacementScreen bare[] = {{{0, 0, 800, 600}, {0, 0, 0, 0}}};
    EXPECT_EQ(overlayOriginOnScreens(799, 599, 160, 44, 20, bare), (OverlayOrigin{640, 535}));
    // An area narrower and lower than the pill holds its top-left corner.
    EXPECT_EQ(overlayOrigin(50, 10, 160, 44, 20, PlacementRect{0, 0, 100, 30}),
              (OverlayOrigin{0, 0}));
}

}  // namespace
