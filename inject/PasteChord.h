// Which keystroke pastes in an application, known by its window class: Ctrl+V in most,
// the terminal's own chord in terminal emulators.
#pragma once

#include <string_view>

enum class PasteChord {
    controlV,       // ordinary applications; pastes the clipboard
    controlShiftV,  // most terminal emulators; pastes the clipboard
    shiftInsert,    // xterm and rxvt; pastes the primary selection
};

// `instance` and `windowClass` are the two strings of the window's WM_CLASS.
PasteChord pasteChordForWindowClass(std::string_view instance, std::string_view windowClass);
