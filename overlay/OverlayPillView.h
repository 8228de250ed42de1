// The pill's widget: paints the capsule with bars or spinner and ticks at ~60 Hz.
#pragma once

#include <QTimer>
#include <QWidget>

#include "contracts/AbstractOverlayWindow.h"
#include "PillModel.h"

class OverlayPillView : public QWidget, public AbstractPillView {
public:
    static constexpr int noteFontPixels = 12;

    explicit OverlayPillView(QWidget* parent = nullptr);
    ~OverlayPillView() override;

    // Main thread. Stores the mode (recording zeroes the raw bands) and asks for a redraw.
    void setMode(OverlayMode mode);
    void setRawBands(const BandMagnitudes& bands) override;
    // Main thread. The words beside the spinner; empty for none.
    void setNote(const std::string& note);
    // One refresh: advance the model, then ask for a redraw.
    void tick();

    const PillModel& model() const { return state; }
    PillModel& model() { return state; }
    // The refresh-paced tick source; nullptr once stopped and released.
    QTimer* displayLink() const { return link; }
    // Stops and releases the tick source; the view then stands still.
    void stopDisplayLink();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PillModel state;
    QTimer* link = nullptr;  // child of this view; ticks on the main thread
};
