// What the tray shows for each status: symbol, accessibility description, colour treatment
// and the words of the menu's first line. No toolkit types.
#pragma once

#include <cstdint>
#include <string>

#include "AppStatus.h"

// mask: monochrome in the panel's own foreground colour; orange: painted system orange.
enum class IconTreatment { mask, orange };

struct StatusAppearance {
    std::string symbolName;   // one of the symbols that TrayIcons draws
    std::string description;  // accessibility description of the icon
    IconTreatment treatment = IconTreatment::mask;
    std::string statusText;   // "Ready", "Recording...", "Error: Mic error", ...
};

StatusAppearance statusAppearance(const AppStatus& status);

// "Lumvo — " followed by the status text (an em dash between spaces).
std::string menuTitle(const std::string& statusText);
// A recent dictation as a menu entry: its first 48 characters, then "…"; ampersands kept
// literal.
std::string recentEntryLabel(const std::string& text);

// "42% (1.3 of 3.1 GB)"; empty when total is not above zero. Sizes in bytes.
std::string downloadProgressText(std::int64_t done, std::int64_t total);
