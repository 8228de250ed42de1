/*
 * Picks the colours of a tray glyph and its outline. contrastRatio applies the WCAG luminance
 * formula, and trayGlyphColors keeps the palette's text-on-window pair only when that ratio
 * reaches kGlyphOutlineContrast; otherwise it uses white on black.
 */
#include "GlyphColors.h"

#include <algorithm>
#include <cmath>

#include "TrayIcons.h"

namespace {

// Relative luminance of an sRGB colour (alpha ignored).
double luminance(const QColor& c) {
    // Converts an sRGB channel to linear light: a straight segment below 0.04045, the 2.4 power
    // curve above it.
    auto linear = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = c.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) +
           0.0722 * linear(rgb.blueF());
}

QColor opaque(QColor c) {
    c.setAlpha(255);
    return c;
}

}  // namespace

double contrastRatio(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour goes over the darker, so argument order does not matter; white and black
    // give 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

GlyphColors trayGlyphColors(IconTreatment treatment, const QPalette& palette) {
    if (treatment == IconTreatment::orange) return {kSystemOrange, Qt::black};
    // Alpha is forced to 255, so a translucent palette colour is judged and painted as solid.
    const QColor glyph = opaque(palette.color(QPalette::WindowText));
    const QColor outline = opaque(palette.color(QPalette::Window));
    if (contrastRatio(glyph, outline) >= kGlyphOutlineContrast) return {glyph, outline};
    return {Qt::white, Qt::black};
}
