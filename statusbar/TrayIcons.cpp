/*
 * Draws the five status symbols as vector paths in a 24 × 24 design square, built from round-ended
 * bars, stroked lines and rings. symbolPixmap fills a symbol in one colour. outlinedSymbolPixmap
 * shrinks the symbol and lays a contrasting outline beneath it. statusIcon gathers outlined
 * pixmaps at several tray sizes into one QIcon, coloured by trayGlyphColors for the application
 * palette.
 */
#include "TrayIcons.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPathStroker>
#include <QPalette>
#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace {

struct Bar {
    qreal centerX, height;
};

// Vertical bars with round ends, centred on centerY; `width` in design units.
QPainterPath bars(std::initializer_list<Bar> list, qreal width, qreal centerY) {
    QPainterPath path;
    for (const Bar& b : list) {
        // A corner radius of half the width makes each end a semicircle; for example, {12, 18} at
        // width 2.4 around 12 spans x 10.8–13.2 and y 3–21.
        path.addRoundedRect(QRectF(b.centerX - width / 2, centerY - b.height / 2, width, b.height),
                            width / 2, width / 2);
    }
    return path;
}

QPainterPath stroked(const QPainterPath& line, qreal width) {
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    // Turns a thin line into a filled shape `width` wide, so strokes can be united with the other
    // parts and filled like them.
    return stroker.createStroke(line);
}

QPainterPath ring(QPointF center, qreal outer, qreal inner) {
    QPainterPath outside, inside;
    outside.addEllipse(center, outer, outer);
    inside.addEllipse(center, inner, inner);
    // An annulus: the inner disc is cut out of the outer one.
    return outside.subtracted(inside);
}

}  // namespace

QPainterPath symbolPath(const QString& name) {
    if (name == "waveform") {
        return bars({{4, 6}, {8, 12}, {12, 18}, {16, 10}, {20, 5}}, 2.4, 12);
    }
    if (name == "waveform.circle.fill") {
        QPainterPath disc;
        disc.addEllipse(QPointF(12, 12), 11, 11);
        // The bars are cut out of the disc and remain as holes through which the background shows.
        return disc.subtracted(bars({{7, 5}, {9.5, 9}, {12, 13}, {14.5, 8}, {17, 4}}, 1.7, 12));
    }
    if (name == "waveform.badge.magnifyingglass") {
        QPainterPath path = bars({{2.5, 6}, {6, 12}, {9.5, 8}}, 2.2, 10);
        path = path.united(ring(QPointF(15.5, 14), 5.6, 3.6));
        QPainterPath handle(QPointF(19.5, 18));
        handle.lineTo(22, 20.5);
        // The handle is a short diagonal stroke with round caps, joined to the lens ring.
        return path.united(stroked(handle, 2.6));
    }
    if (name == "arrow.down.circle") {
        QPainterPath arrow(QPointF(12, 6.5));
        arrow.lineTo(12, 16.5);
        arrow.moveTo(7.5, 12.5);
        arrow.lineTo(12, 17);
        arrow.lineTo(16.5, 12.5);
        return ring(QPointF(12, 12), 11, 9).united(stroked(arrow, 2));
    }
    if (name == "exclamationmark.triangle") {
        QPainterPath triangle(QPointF(12, 2.5));
        triangle.lineTo(22.5, 20.5);
        triangle.lineTo(1.5, 20.5);
        triangle.closeSubpath();
        QPainterPath mark(QPointF(12, 8.5));
        mark.lineTo(12, 13.8);
        QPainterPath dot;
        dot.addEllipse(QPointF(12, 17.2), 1.25, 1.25);
        return stroked(triangle, 2).united(stroked(mark, 2.2)).united(dot);
    }
    // An unknown name gives an empty path, so the pixmap stays fully transparent.
    return {};
}

QPixmap symbolPixmap(const QString& name, int size, qreal dpr, const QColor& color) {
    // These are physical pixels: size 22 at ratio 1.5 gives 33, and the scale below maps the
    // 24-unit design square onto them.
    const int px = static_cast<int>(std::lround(size * dpr));
    QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(px / 24.0, px / 24.0);
        p.fillPath(symbolPath(name), color);
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    // With the ratio set, the pixmap is laid out at `size` device-independent pixels.
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
}

QPixmap outlinedSymbolPixmap(const QString& name, int size, qreal dpr, const GlyphColors& colors) {
    const int px = static_cast<int>(std::lround(size * dpr));
    QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(px / 24.0, px / 24.0);
        // At least 1.5 pixels wide: a thinner outline never covers a whole pixel and lets
        // the panel through.
        const qreal outline = std::max(kGlyphOutlineWidth, 1.5 * 24 / px);
        // The symbols reach from about 0.5 to 23.5: shrink them so the outline fits too.
        const qreal k = (24 - 2 * outline) / 23;
        // At 16 px the outline is max(1.5, 2.25) = 2.25 design units and k = 19.5 / 23 ≈ 0.85;
        // from 24 px up the outline is 1.5 and k = 21 / 23.
        const QPainterPath glyph =
            QTransform().translate(12, 12).scale(k, k).translate(-12, -12).map(symbolPath(name));
        // The outline runs along every edge, inner ones too (the bars cut out of a disc).
        p.fillPath(stroked(glyph, 2 * outline), colors.outline);
        // The stroke reaches `outline` units past each edge; the glyph, filled after it, hides the
        // stroke's inner half.
        p.fillPath(glyph, colors.glyph);
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
}

QIcon statusIcon(const QString& name, IconTreatment treatment) {
    const GlyphColors colors = trayGlyphColors(treatment, QGuiApplication::palette());
    // Tray sizes at 1x and 2x, each physical size once; every one drawn at its own size.
    QIcon icon;
    for (int size : {16, 22, 24, 32, 44, 48, 64, 96, 128}) {
        // Every pixmap is at ratio 1.0, so the 2× sizes are separate, larger pixmaps, and QIcon
        // chooses among them by size.
        icon.addPixmap(outlinedSymbolPixmap(name, size, 1.0, colors));
    }
    icon.setIsMask(treatment == IconTreatment::mask);
    return icon;
}
