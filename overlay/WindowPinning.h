// Asks the window manager to keep a window on every virtual desktop and out of task lists
// and window cycling. Does nothing where the platform cannot express it.
#pragma once

class QWidget;

// Call after the native window exists and before it is shown.
void pinToAllDesktops(QWidget* window);
