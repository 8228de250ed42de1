/*
 * Shows the pill in its own top-level window. The first show builds a frameless, input-transparent
 * tool window holding an OverlayPillView, pins it to all desktops and starts a 16 ms timer that
 * calls followPointer. Later show calls only change the mode and width. followPointer rereads the
 * screens at each call and places the window through overlayOriginOnScreens. hide stops the timer
 * and the tick source, then destroys the window.
 */
#include "OverlayWindow.h"

#include <QCursor>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <vector>

#include "OverlayPlacement.h"
#include "WindowPinning.h"

OverlayWindow::OverlayWindow() = default;

OverlayWindow::~OverlayWindow() { hide(); }

void OverlayWindow::show(OverlayMode mode) {
    shownMode = mode;
    // Already shown: the same window and position timer stay; only the mode and width change.
    if (win) {
        if (view) view->setMode(mode);
        fitWidth();
        return;
    }

    auto window = std::make_unique<QWidget>(
        nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                     Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
    window->setAttribute(Qt::WA_TranslucentBackground);
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->setAttribute(Qt::WA_X11DoNotAcceptFocus);
    window->setFocusPolicy(Qt::NoFocus);
    window->setWindowTitle("Lumvo");
    window->setFixedSize(static_cast<int>(pillWidth), static_cast<int>(pillHeight));

    auto* pill = new OverlayPillView(window.get());
    pill->setGeometry(0, 0, static_cast<int>(pillWidth), static_cast<int>(pillHeight));
    pill->setMode(mode);

    win = std::move(window);
    view = pill;
    // Placed before it is shown, so the window does not first appear at a default position.
    followPointer();
    win->winId();  // creates the native window so that it can be pinned before mapping
    pinToAllDesktops(win.get());
    win->show();

    timer = std::make_unique<QTimer>();
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(positionIntervalMs);
    // The timer dies with this object (hide or destruction), so `this` stays valid.
    QObject::connect(timer.get(), &QTimer::timeout, [this] { followPointer(); });
    timer->start();
}

void OverlayWindow::setNote(const std::string& note) {
    if (!view) return;
    view->setNote(note);
    fitWidth();
}

void OverlayWindow::fitWidth() {
    if (!win || !view) return;
    int width = static_cast<int>(pillWidth);
    // A message is read whole: the pill grows to hold it, up to twice its width.
    if (shownMode == OverlayMode::message && !view->model().note.empty()) {
        QFont font = view->font();
        font.setPixelSize(OverlayPillView::noteFontPixels);
        const int text = QFontMetrics(font).horizontalAdvance(
            QString::fromStdString(view->model().note));
        // pillHeight adds room for the rounded ends. Example: a text advance of 200 gives 244,
        // inside 160..320. An advance of 400 is clamped to 320, and paintEvent then elides the
        // note.
        width = std::clamp(text + static_cast<int>(pillHeight), width, 2 * width);
    }
    if (win->width() == width) return;
    win->setFixedSize(width, static_cast<int>(pillHeight));
    view->setGeometry(0, 0, width, static_cast<int>(pillHeight));
    // A new width moves the centred origin and can change the clamping at screen edges, so the
    // window is placed again.
    followPointer();
}

void OverlayWindow::hide() {
    // The position timer goes first, so no followPointer call runs during teardown.
    if (timer) timer->stop();
    timer.reset();
    if (view) view->stopDisplayLink();
    if (win) win->hide();
    view = nullptr;
    win.reset();  // destroys the pill view with it
}

void OverlayWindow::followPointer() {
    if (!win) return;
    const QPoint pointer = QCursor::pos();
    // Screens come and go and panels resize: read them at every move.
    std::vector<PlacementScreen> screens;
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect g = screen->geometry(), a = screen->availableGeometry();
        screens.push_back({{double(g.x()), double(g.y()), double(g.width()), double(g.height())},
                           {double(a.x()), double(a.y()), double(a.width()), double(a.height())}});
    }
    // The live window width is used because fitWidth may have widened it; the height is always
    // pillHeight.
    const OverlayOrigin o = overlayOriginOnScreens(pointer.x(), pointer.y(), win->width(), pillHeight,
                                                   cursorOffset, screens);
    const QPoint target(static_cast<int>(std::lround(o.x)), static_cast<int>(std::lround(o.y)));
    // Only a changed rounded position is sent, so a still pointer makes no move call every 16 ms.
    if (win->pos() != target) win->move(target);
}
