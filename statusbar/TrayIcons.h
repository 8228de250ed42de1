// The project's own drawings of the five status symbols, crisp at tray sizes and in HiDPI.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPainterPath>
#include <QPixmap>
#include <QString>

#include "StatusAppearance.h"

// System orange, the colour of the orange treatment and of the About icon.
inline const QColor kSystemOrange{0xFF, 0x95, 0x00};

// The symbol's filled outline in a 24 × 24 design square; empty for an unknown name.
QPainterPath symbolPath(const QString& symbolName);

// The symbol rendered at size × size device-independent pixels in `color`.
QPixmap symbolPixmap(const QString& symbolName, int size, qreal devicePixelRatio,
                     const QColor& color);

// An icon holding the symbol at the usual tray sizes, for 1× and 2× screens. The mask
// treatment paints it in the palette's foreground colour and marks it as a mask.
QIcon statusIcon(const QString& symbolName, IconTreatment treatment);
