/*
 * Picks the paste keystroke for a window from its two WM_CLASS strings, matched without regard to
 * ASCII case against two name lists. A match on either string is enough. The Shift+Insert list is
 * checked first, then the clipboard terminals, and every other window gets Ctrl+V.
 */
#include "PasteChord.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace {

// Lower-case WM_CLASS names (instance or class) of terminal emulators.
constexpr std::array primaryPasters = {"xterm", "uxterm", "rxvt", "urxvt", "rxvt-unicode"};
constexpr std::array clipboardTerminals = {
    "gnome-terminal", "gnome-terminal-server", "org.gnome.console", "kgx", "lxterminal",
    "xfce4-terminal", "mate-terminal", "tilix", "terminator", "konsole", "kitty", "alacritty",
    "terminology", "qterminal", "sakura", "guake", "tilda", "roxterm", "st-256color", "st",
    "wezterm", "org.wezfurlong.wezterm", "foot", "deepin-terminal", "cool-retro-term",
    "lilyterm", "ptyxis", "com.raggesilver.blackboxterm", "contour", "terminix",
    "x-terminal-emulator", "yakuake", "termite", "ghostty", "com.mitchellh.ghostty", "tabby",
    "hyper", "rio"};

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

template <size_t N>
bool listed(const std::array<const char*, N>& names, const std::string& name) {
    // Whole-string equality: "xterm-256color" does not match "xterm".
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

}  // namespace

PasteChord pasteChordForWindowClass(std::string_view instance, std::string_view windowClass) {
    std::string a = lower(instance), b = lower(windowClass);
    if (listed(primaryPasters, a) || listed(primaryPasters, b)) return PasteChord::shiftInsert;
    if (listed(clipboardTerminals, a) || listed(clipboardTerminals, b))
        return PasteChord::controlShiftV;
    return PasteChord::controlV;
}
