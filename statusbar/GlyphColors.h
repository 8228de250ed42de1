// The colours of a tray glyph and of the outline around it, chosen so that the icon reads on
// any panel, dark or light.
#pragma once

#include <QColor>
#include <QPalette>

#include "StatusAppearance.h"

// Contrast ratio of two opaque colours as WCAG 2 defines it: (L1 + 0.05) / (L2 + 0.05) of
// their relative luminances, lighter over darker; from 1 (same) to 21 (black and white).
double contrastRatio(const QColor& a, const QColor& b);

struct GlyphColors {
    QColor glyph;
    QColor outline;
};

// Glyph and outline at least this far apart: whatever the panel's colour, one of the two
// then contrasts with it by at least 3:1 (the two ratios against the panel multiply to at
// least this much when the panel lies between them, and one alone exceeds it otherwise).
inline constexpr double kGlyphOutlineContrast = 9.0;

// The mask treatment follows the palette (glyph in its foreground, outline in its
// background) when those two are far enough apart, else a white glyph outlined in black;
// the orange treatment keeps system orange and outlines it in black.
GlyphColors trayGlyphColors(IconTreatment treatment, const QPalette& palette);
