// How well a tray icon's glyph stands out on a panel: every pixel just inside the glyph's
// edge is compared with the pixels just outside it, both as the panel shows them.
#pragma once

#include <QColor>
#include <QImage>
#include <algorithm>
#include <cmath>

#include "GlyphColors.h"

struct GlyphContrast {
    double worst = 0;    // the lowest, over the edge pixels, of their best contrast outside
    int edgePixels = 0;  // pixels at least 3/4 inside the glyph with an outside pixel near
};

// `icon` as drawn, `coverage` the glyph alone (its alpha tells how much of each pixel the
// glyph covers), both of one size; `panel` the opaque colour beneath. An outside pixel is
// one the glyph covers at most 5 %, near meaning within two pixels.
inline GlyphContrast glyphContrast(const QImage& icon, const QImage& coverage,
                                   const QColor& panel) {
    const QImage drawn = icon.convertToFormat(QImage::Format_ARGB32);
    const QImage glyph = coverage.convertToFormat(QImage::Format_ARGB32);
    // What a panel shows: the icon blended over it.
    auto shown = [&](int x, int y) {
        const QRgb c = drawn.pixel(x, y);
        const double a = qAlpha(c) / 255.0;
        auto mix = [&](int top, int below) { return std::lround(top * a + below * (1 - a)); };
        return QColor(mix(qRed(c), panel.red()), mix(qGreen(c), panel.green()),
                      mix(qBlue(c), panel.blue()));
    };
    GlyphContrast result;
    result.worst = 21;
    const int w = glyph.width(), h = glyph.height();
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (qAlpha(glyph.pixel(x, y)) < 192) continue;
            double best = 0;
            bool edge = false;
            for (int dy = -2; dy <= 2; ++dy) {
                for (int dx = -2; dx <= 2; ++dx) {
                    const int qx = x + dx, qy = y + dy;
                    const bool outside =
                        qx < 0 || qy < 0 || qx >= w || qy >= h || qAlpha(glyph.pixel(qx, qy)) <= 13;
                    if (!outside) continue;
                    edge = true;
                    const QColor beyond =
                        qx < 0 || qy < 0 || qx >= w || qy >= h ? panel : shown(qx, qy);
                    best = std::max(best, contrastRatio(shown(x, y), beyond));
                }
            }
            if (!edge) continue;
            ++result.edgePixels;
            result.worst = std::min(result.worst, best);
        }
    }
    return result;
}
