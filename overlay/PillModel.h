// The pill's animation state and the geometry and colours of one frame. No toolkit types:
// the widget only paints what pillDrawing() returns.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "OverlayMode.h"

// Colour as hue, saturation, brightness (HSV) and alpha, each in 0..1. Greys have
// hue 0 and saturation 0; white is brightness 1.
struct PillColor {
    double hue = 0, saturation = 0, brightness = 0, alpha = 0;
    bool operator==(const PillColor&) const = default;
};

// A rectangle in the view's coordinates, points, origin top-left, y growing downward.
struct PillRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PillRect&) const = default;
};

struct PillRoundedRect {
    PillRect rect;
    // Corner radii, each already clamped to half the rectangle's width (x) or height (y).
    double radiusX = 0, radiusY = 0;
    PillColor fill;
    PillColor stroke;  // alpha 0: not stroked
    double lineWidth = 0;
};

// An arc around (centerX, centerY); angles in degrees from the +x axis, growing
// counter-clockwise as seen on screen.
struct PillArc {
    double centerX = 0, centerY = 0, radius = 0;
    double startAngle = 0, sweep = 0;
    PillColor stroke;
    double lineWidth = 0;
    bool roundCaps = false;
};

struct PillDrawing {
    PillRoundedRect background;
    bool hasBars = false;     // recording: bars
    bool hasSpinner = false;  // transcribing: track and arc
    std::array<PillRoundedRect, 16> bars{};
    PillArc track;
    PillArc arc;
    // While transcribing with a note: its words, left-aligned and vertically centred in
    // noteRect, right of the spinner (which then moves to the left end). A message: its
    // words centred in the capsule.
    std::string note;
    bool noteCentered = false;
    PillRect noteRect;
    PillColor noteColor;
};

// Point on screen (y down) at `angleDegrees` counter-clockwise from +x on a circle.
struct PillPoint {
    double x = 0, y = 0;
};
PillPoint pillArcPoint(const PillArc& arc, double angleDegrees);

// Mode, band values and spinner angle of one pill view. Not thread-safe: the owner ticks
// and reads it on one thread.
class PillModel {
public:
    static constexpr int barCount = 16;
    static constexpr double barWidth = 2.5;  // points
    static constexpr double barGap = 3.0;    // points

    OverlayMode mode = OverlayMode::recording;
    std::array<float, barCount> rawBands{};      // latest magnitudes, 0..1, lowest band first
    std::array<double, barCount> smoothBands{};  // eased magnitudes that are drawn
    double spinAngle = 0;                        // degrees, in [0, 360)
    std::string note;  // beside the spinner while transcribing, or the message; empty: none

    // Stores the mode; entering recording zeroes rawBands (smoothBands decay from there).
    void setMode(OverlayMode newMode);
    // One display refresh: advance the spinner by 3.5 degrees, or ease every bar towards
    // its raw value (40 % of the distance when rising, 8 % when falling).
    void tick();
};

// Everything one frame paints, for a view of width w and height h (points).
PillDrawing pillDrawing(const PillModel& model, double w, double h);
