/*
 * Paints the pill from its PillModel. A timer paced to the screen's refresh rate calls tick, which
 * advances the model and schedules a repaint. paintEvent converts the model into a PillDrawing
 * through pillDrawing and draws its capsule, bars or spinner, and note with QPainter. setMode and
 * setNote store into the model and ask for a redraw; setRawBands only stores, and the next tick
 * eases the bars towards the new values.
 */
#include "OverlayPillView.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <algorithm>
#include <cmath>

namespace {

QColor toQColor(const PillColor& c) {
    return QColor::fromHsvF(static_cast<float>(c.hue), static_cast<float>(c.saturation),
                            static_cast<float>(c.brightness), static_cast<float>(c.alpha));
}

QRectF toQRect(const PillRect& r) { return {r.x, r.y, r.width, r.height}; }

void paintRoundedRect(QPainter& p, const PillRoundedRect& shape) {
    QPainterPath path;
    path.addRoundedRect(toQRect(shape.rect), shape.radiusX, shape.radiusY);
    p.fillPath(path, toQColor(shape.fill));
    // The outline is drawn only when it would be visible: a transparent stroke or a zero line
    // width skips it.
    if (shape.stroke.alpha > 0 && shape.lineWidth > 0) {
        p.strokePath(path, QPen(toQColor(shape.stroke), shape.lineWidth));
    }
}

void paintArc(QPainter& p, const PillArc& arc) {
    QPen pen(toQColor(arc.stroke), arc.lineWidth);
    pen.setCapStyle(arc.roundCaps ? Qt::RoundCap : Qt::FlatCap);
    const QRectF box(arc.centerX - arc.radius, arc.centerY - arc.radius, 2 * arc.radius,
                     2 * arc.radius);
    // QPainterPath angles grow counter-clockwise on screen, as PillArc's do.
    QPainterPath path;
    // arcMoveTo puts the path's current point on the arc's start, so arcTo does not add a straight
    // line from the origin to the arc.
    path.arcMoveTo(box, arc.startAngle);
    path.arcTo(box, arc.startAngle, arc.sweep);
    p.strokePath(path, pen);
}

// Tick interval for the screen's refresh rate (about 60 Hz when unknown).
int tickIntervalMs(const QWidget& widget) {
    const QScreen* screen = widget.screen();
    const double hz = screen && screen->refreshRate() >= 30 ? screen->refreshRate() : 60.0;
    // Example: 144 Hz gives lround(6.94) = 7 ms, and an unknown or sub-30 rate uses 60 Hz, 17 ms.
    // Rates are capped at 240 Hz, and the result is never below 4 ms.
    return std::max(4, static_cast<int>(std::lround(1000.0 / std::min(hz, 240.0))));
}

}  // namespace

OverlayPillView::OverlayPillView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    link = new QTimer(this);
    link->setTimerType(Qt::PreciseTimer);
    // The interval is read once, from the screen the widget is on when it is built.
    link->setInterval(tickIntervalMs(*this));
    QObject::connect(link, &QTimer::timeout, this, [this] { tick(); });
    link->start();
}

OverlayPillView::~OverlayPillView() { stopDisplayLink(); }

void OverlayPillView::stopDisplayLink() {
    // Calling it twice is harmless, so the destructor can call it after an owner already has.
    if (!link) return;
    link->stop();
    delete link;
    link = nullptr;
}

void OverlayPillView::setMode(OverlayMode mode) {
    state.setMode(mode);
    update();
}

void OverlayPillView::setNote(const std::string& note) {
    state.note = note;
    update();
}

void OverlayPillView::setRawBands(const BandMagnitudes& bands) {
    // No update() here: the new values reach the screen through the next tick's easing.
    std::copy(bands.begin(), bands.end(), state.rawBands.begin());
}

void OverlayPillView::tick() {
    state.tick();
    update();
}

void OverlayPillView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Source mode overwrites the previous frame with transparency, which blending could not do.
    // SourceOver then blends the shapes onto it.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect(), Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);

    const PillDrawing d = pillDrawing(state, width(), height());
    paintRoundedRect(p, d.background);
    if (d.hasBars) {
        for (const PillRoundedRect& bar : d.bars) paintRoundedRect(p, bar);
    } else if (d.hasSpinner) {
        paintArc(p, d.track);
        paintArc(p, d.arc);
    }
    if (!d.note.empty()) {
        QFont font = p.font();
        font.setPixelSize(noteFontPixels);
        p.setFont(font);
        p.setPen(toQColor(d.noteColor));
        const QRectF box = toQRect(d.noteRect);
        // Long notes end in an ellipsis at the box's width instead of spilling past the capsule.
        const QString words = QFontMetrics(font).elidedText(QString::fromStdString(d.note),
                                                            Qt::ElideRight, int(box.width()));
        p.drawText(box, (d.noteCentered ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter,
                   words);
    }
}
