// Where the pill goes for a pointer position. Screen coordinates in points, y down.
#pragma once

struct OverlayOrigin {
    double x = 0, y = 0;
    bool operator==(const OverlayOrigin&) const = default;
};

// Top-left corner of a pill of `width` centred on the pointer with its top edge `offset`
// below it. No clamping to the screen: near an edge the pill extends past it.
constexpr OverlayOrigin overlayOrigin(double pointerX, double pointerY, double width,
                                      double offset) {
    return {pointerX - width / 2, pointerY + offset};
}
