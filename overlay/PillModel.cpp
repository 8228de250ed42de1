#include "PillModel.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// A rounded rectangle with the corner radii clamped per axis, as path builders do.
PillRoundedRect roundedRect(const PillRect& r, double radiusX, double radiusY) {
    PillRoundedRect shape;
    shape.rect = r;
    shape.radiusX = std::min(radiusX, r.width * 0.5);
    shape.radiusY = std::min(radiusY, r.height * 0.5);
    return shape;
}

}  // namespace

void PillModel::setMode(OverlayMode newMode) {
    mode = newMode;
    if (newMode == OverlayMode::recording) rawBands.fill(0.0f);
}

void PillModel::tick() {
    if (mode == OverlayMode::transcribing) {
        spinAngle = std::fmod(spinAngle + 3.5, 360.0);
        return;
    }
    for (int i = 0; i < barCount; ++i) {
        const double r = rawBands[i];
        const double s = smoothBands[i];
        const double k = r > s ? 0.4 : 0.08;
        smoothBands[i] = (r - s) * k + s;
    }
}

PillPoint pillArcPoint(const PillArc& arc, double angleDegrees) {
    const double a = angleDegrees * std::numbers::pi / 180.0;
    return {arc.centerX + arc.radius * std::cos(a), arc.centerY - arc.radius * std::sin(a)};
}

PillDrawing pillDrawing(const PillModel& model, double w, double h) {
    PillDrawing d;

    // Capsule: bounds inset by 1; the radii h/2 come from the full height, so the y radius
    // is clamped to half the inset height and the ends are (nearly) semicircles.
    d.background = roundedRect({1, 1, w - 2, h - 2}, h * 0.5, h * 0.5);
    d.background.fill = {0, 0, 0.08, 0.92};
    d.background.stroke = {0, 0, 0.35, 0.4};
    d.background.lineWidth = 0.5;

    d.hasBars = model.mode == OverlayMode::recording;
    if (d.hasBars) {
        const double group = PillModel::barCount * PillModel::barWidth +
                             (PillModel::barCount - 1) * PillModel::barGap;
        const double startX = (w - group) * 0.5;
        const double midY = h * 0.5;
        const double maxH = h * 0.78 - 2;
        for (int i = 0; i < PillModel::barCount; ++i) {
            const double m = model.smoothBands[i];
            const double barH = maxH * m + 2;
            // Centred on the middle line, so the y-down rectangle equals the y-up one.
            const PillRect r{startX + i * (PillModel::barWidth + PillModel::barGap),
                             midY - barH * 0.5, PillModel::barWidth, barH};
            PillRoundedRect& bar = d.bars[i];
            bar = roundedRect(r, PillModel::barWidth / 2, PillModel::barWidth / 2);
            bar.fill = {0.08, 1 - 0.3 * m, 0.85 + 0.15 * m, 0.5 + 0.5 * m};
        }
    } else if (model.mode == OverlayMode::message) {
        const double inset = h * 0.5 - 4;
        d.note = model.note;
        d.noteRect = {inset, 1, w - 2 * inset, h - 2};
        d.noteColor = {0, 0, 1, 0.9};
        d.noteCentered = true;
    } else {
        d.hasSpinner = true;
        // With a note the spinner sits in the left end cap and the words fill the rest.
        const double cx = model.note.empty() ? w * 0.5 : h * 0.5 + 2;
        d.track = {cx, h * 0.5, 11, 0, 360, {0, 0, 1, 0.12}, 2, false};
        d.arc = {cx, h * 0.5, 11, model.spinAngle, 270, {0, 0, 1, 0.9}, 2, true};
        if (!model.note.empty()) {
            const double left = cx + 11 + 8;
            d.note = model.note;
            d.noteRect = {left, 1, w - left - h * 0.5 + 4, h - 2};
            d.noteColor = {0, 0, 1, 0.9};
        }
    }
    return d;
}
