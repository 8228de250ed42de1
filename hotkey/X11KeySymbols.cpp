/*
 * Turns a chord's Qt key code into the X11 keysyms that can produce it. Lone modifiers resolve by
 * side, function keys by offset from F1, and a fixed table covers named keys outside Latin-1. Any
 * other code is taken as a Unicode character, lowered, and mapped to its Latin-1 or Unicode
 * keysym. An empty result means no keysym fits.
 */
#include "X11KeySymbols.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <QChar>
#include <Qt>
#include <utility>

namespace {

// Qt keys outside Latin-1 that a shortcut may use.
constexpr std::pair<int, xcb_keysym_t> namedKeys[] = {
    {Qt::Key_Escape, XK_Escape},
    {Qt::Key_Tab, XK_Tab},
    {Qt::Key_Backtab, XK_ISO_Left_Tab},
    {Qt::Key_Backspace, XK_BackSpace},
    {Qt::Key_Return, XK_Return},
    {Qt::Key_Enter, XK_KP_Enter},
    {Qt::Key_Insert, XK_Insert},
    {Qt::Key_Delete, XK_Delete},
    {Qt::Key_Pause, XK_Pause},
    {Qt::Key_Print, XK_Print},
    {Qt::Key_SysReq, XK_Sys_Req},
    {Qt::Key_Clear, XK_Clear},
    {Qt::Key_Home, XK_Home},
    {Qt::Key_End, XK_End},
    {Qt::Key_Left, XK_Left},
    {Qt::Key_Up, XK_Up},
    {Qt::Key_Right, XK_Right},
    {Qt::Key_Down, XK_Down},
    {Qt::Key_PageUp, XK_Page_Up},
    {Qt::Key_PageDown, XK_Page_Down},
    {Qt::Key_ScrollLock, XK_Scroll_Lock},
    {Qt::Key_Menu, XK_Menu},
    {Qt::Key_Help, XK_Help},
    {Qt::Key_VolumeDown, XF86XK_AudioLowerVolume},
    {Qt::Key_VolumeMute, XF86XK_AudioMute},
    {Qt::Key_VolumeUp, XF86XK_AudioRaiseVolume},
    {Qt::Key_MediaPlay, XF86XK_AudioPlay},
    {Qt::Key_MediaStop, XF86XK_AudioStop},
    {Qt::Key_MediaPrevious, XF86XK_AudioPrev},
    {Qt::Key_MediaNext, XF86XK_AudioNext},
    {Qt::Key_MediaRecord, XF86XK_AudioRecord},
    {Qt::Key_MediaPause, XF86XK_AudioPause},
    {Qt::Key_MicMute, XF86XK_AudioMicMute},
    {Qt::Key_Launch0, XF86XK_Launch0},
    {Qt::Key_Launch1, XF86XK_Launch1},
    {Qt::Key_Tools, XF86XK_Tools},
};

// A side that is neither left nor right matches both keys, so it yields two keysyms.
std::vector<xcb_keysym_t> sided(KeySide side, xcb_keysym_t left, xcb_keysym_t right) {
    if (side == KeySide::left) return {left};
    if (side == KeySide::right) return {right};
    return {left, right};
}

}  // namespace

std::vector<xcb_keysym_t> keysymsFor(const KeyChord& chord) {
    const int key = chord.key;
    if (chord.isLoneModifier()) {
        switch (key) {
            case Qt::Key_Control:
                return sided(chord.side, XK_Control_L, XK_Control_R);
            case Qt::Key_Shift:
                return sided(chord.side, XK_Shift_L, XK_Shift_R);
            case Qt::Key_Alt: {
                // Right Alt is AltGr (ISO_Level3_Shift) on many layouts.
                auto keysyms = sided(chord.side, XK_Alt_L, XK_Alt_R);
                // A left-only Alt chord keeps just Alt_L; any chord that can match the right key
                // also matches a key that carries ISO_Level3_Shift.
                if (chord.side != KeySide::left) keysyms.push_back(XK_ISO_Level3_Shift);
                return keysyms;
            }
            case Qt::Key_Meta:
                return sided(chord.side, XK_Super_L, XK_Super_R);
        }
        // A lone modifier other than these four has no keysym here.
        return {};
    }
    // Both ranges run in step, so Qt::Key_F5 gives XK_F1 + 4, which is XK_F5.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35) return {xcb_keysym_t(XK_F1 + (key - Qt::Key_F1))};
    for (const auto& [qtKey, keysym] : namedKeys)
        if (qtKey == key) return {keysym};
    // Rejects codes that are not Unicode scalar values (non-positive, above 0x10FFFF, or
    // surrogates); Qt's special keys missing from the table also fall above 0x10FFFF and end here
    // with no keysym.
    if (key <= 0 || key > 0x10ffff || (key >= 0xd800 && key <= 0xdfff)) return {};
    // Characters: Qt names letters by their capital; keyboards carry the small letter first.
    const char32_t lower = key <= 0xffff ? QChar(char16_t(key)).toLower().unicode() : key;
    if (lower < 0x100) return {xcb_keysym_t(lower)};  // Latin-1 keysyms are the code point
    // For example, U+0416 becomes keysym 0x01000416.
    return {xcb_keysym_t(0x01000000 | lower)};        // Unicode keysyms
}
