// The floating pill: a frameless, click-through, never-focused window by the pointer, kept
// wholly inside the available area of the pointer's screen.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "contracts/AbstractOverlayWindow.h"
#include "OverlayPillView.h"

class OverlayWindow : public AbstractOverlayWindow {
public:
    static constexpr double pillWidth = 160;    // points
    static constexpr double pillHeight = 44;    // points
    static constexpr double cursorOffset = 20;  // points between the pointer and the pill
    static constexpr int positionIntervalMs = 16;

    OverlayWindow();
    ~OverlayWindow() override;

    void show(OverlayMode mode) override;
    void hide() override;
    AbstractPillView* contentView() override { return view; }
    void setNote(const std::string& note) override;

    // While shown: the window, its pill view and the timer that moves it; else nullptr.
    QWidget* window() const { return win.get(); }
    OverlayPillView* pillView() const { return view; }
    QTimer* positionTimer() const { return timer.get(); }

private:
    void followPointer();
    // Widens the pill to hold a message's words; every other mode has the fixed width.
    void fitWidth();

    std::unique_ptr<QWidget> win;
    QPointer<OverlayPillView> view;  // child of win
    std::unique_ptr<QTimer> timer;
    OverlayMode shownMode = OverlayMode::recording;
};
