// The project's own drawings of the five status symbols, crisp at tray sizes and in HiDPI.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPainterPath>
#include <QPixmap>
#include <QString>

#include "GlyphColors.h"
#include "StatusAppearance.h"

// System orange, the colour of the orange treatment and of the About icon.
inline const QColor kSystemOrange{0xFF, 0x95, 0x00};

// The symbol's filled outline in a 24 × 24 design square; empty for an unknown name.
QPainterPath symbolPath(const QString& symbolName);

// The symbol rendered at size × size device-independent pixels in `color`.
QPixmap symbolPixmap(const QString& symbolName, int size, qreal devicePixelRatio,
                     const QColor& color);

// Width of the outline around a tray glyph, in design units on each side of its edge, and
// never under 1.5 pixels; the glyph shrinks about the centre to leave room for it.
inline constexpr qreal kGlyphOutlineWidth = 1.5;

// The symbol in `colors.glyph` inside an outline of `colors.outline`, at size × size
// device-independent pixels: it reads on a panel of any colour.
QPixmap outlinedSymbolPixmap(const QString& symbolName, int size, qreal devicePixelRatio,
                             const GlyphColors& colors);

// An icon holding the outlined symbol at the usual tray sizes, for 1× and 2× screens, in the
// colours of trayGlyphColors for the application's palette; the mask treatment is also
// marked as a mask.
QIcon statusIcon(const QString& symbolName, IconTreatment treatment);
