// Where the pill goes for a pointer position. Screen coordinates in points, y down; no
// toolkit types.
#pragma once

#include <algorithm>
#include <cmath>
#include <span>

struct OverlayOrigin {
    double x = 0, y = 0;
    bool operator==(const OverlayOrigin&) const = default;
};

// A rectangle of the desktop; right and bottom are exclusive.
struct PlacementRect {
    double x = 0, y = 0, width = 0, height = 0;
    constexpr double right() const { return x + width; }
    constexpr double bottom() const { return y + height; }
    constexpr bool contains(double px, double py) const {
        return px >= x && px < right() && py >= y && py < bottom();
    }
};

// One screen: its whole area and the part left free by panels and docks.
struct PlacementScreen {
    PlacementRect geometry;
    PlacementRect available;
};

// Top-left corner of a width × height pill centred on the pointer with its top edge
// `offset` below it, kept wholly inside `available`: moved sideways at the left and right
// edges, and flipped to hang `offset` above the pointer where it would cross the bottom.
// An area smaller than the pill holds its top-left corner.
constexpr OverlayOrigin overlayOrigin(double pointerX, double pointerY, double width, double height,
                                      double offset, const PlacementRect& available) {
    double x = pointerX - width / 2;
    double y = pointerY + offset;
    if (y + height > available.bottom()) y = pointerY - offset - height;
    x = std::max(std::min(x, available.right() - width), available.x);
    y = std::max(std::min(y, available.bottom() - height), available.y);
    return {x, y};
}

// The screen the pointer is on; when it is on none (between screens of different sizes),
// the nearest one. -1 for an empty list.
inline int screenForPointer(std::span<const PlacementScreen> screens, double pointerX,
                            double pointerY) {
    int best = -1;
    double bestDistance = 0;
    for (int i = 0; i < static_cast<int>(screens.size()); ++i) {
        const PlacementRect& g = screens[i].geometry;
        if (g.contains(pointerX, pointerY)) return i;
        const double dx = std::max({g.x - pointerX, 0.0, pointerX - (g.right() - 1)});
        const double dy = std::max({g.y - pointerY, 0.0, pointerY - (g.bottom() - 1)});
        const double distance = std::hypot(dx, dy);
        if (best < 0 || distance < bestDistance) best = i, bestDistance = distance;
    }
    return best;
}

// The pill's place on a desktop of `screens`: inside the available area of the pointer's
// screen (its whole area should the available one be empty). Without screens, only the
// centring and the offset apply.
inline OverlayOrigin overlayOriginOnScreens(double pointerX, double pointerY, double width,
                                            double height, double offset,
                                            std::span<const PlacementScreen> screens) {
    const int i = screenForPointer(screens, pointerX, pointerY);
    if (i < 0) return {pointerX - width / 2, pointerY + offset};
    const PlacementScreen& screen = screens[i];
    const bool empty = screen.available.width <= 0 || screen.available.height <= 0;
    return overlayOrigin(pointerX, pointerY, width, height, offset,
                         empty ? screen.geometry : screen.available);
}
