/*
 * Maps each status kind to its symbol, description, colour treatment and menu words. It also
 * formats the strings that the tray menu and tooltip show: the menu title, shortened recent
 * entries and download progress.
 */
#include "StatusAppearance.h"

#include <algorithm>
#include <cstdio>

StatusAppearance statusAppearance(const AppStatus& status) {
    using K = AppStatus::Kind;
    switch (status.kind) {
        case K::ready: return {"waveform", "Lumvo - Ready", IconTreatment::mask, "Ready"};
        case K::recording:
            return {"waveform.circle.fill", "Recording", IconTreatment::orange, "Recording..."};
        case K::transcribing:
            return {"waveform.badge.magnifyingglass", "Transcribing", IconTreatment::orange,
                    "Transcribing..."};
        case K::loading:
            return {"arrow.down.circle", "Loading", IconTreatment::mask, "Loading model..."};
        case K::error:
            return {"exclamationmark.triangle", "Error", IconTreatment::mask,
                    "Error: " + status.message};
    }
    // A kind outside the five cases falls through to an empty appearance: no symbol and the mask
    // treatment.
    return {};
}

std::string recentEntryLabel(const std::string& text) {
    constexpr size_t kMaxCodePoints = 48;
    std::string label;
    size_t codePoints = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        // Only lead bytes count, not 10xxxxxx continuation bytes, so a multi-byte character is
        // never split. The 49th character's lead byte appends the ellipsis and stops, so text of
        // exactly 48 characters gets none. Doubled ampersands do not count.
        if ((b & 0xC0) != 0x80 && ++codePoints > kMaxCodePoints) {
            label += "\u2026";
            break;
        }
        label += text[i];
        // An ampersand would mark the next letter as the entry's shortcut.
        if (text[i] == '&') label += '&';
    }
    return label;
}

std::string menuTitle(const std::string& statusText) {
    return "Lumvo \u2014 " + statusText;
}

std::string downloadProgressText(std::int64_t done, std::int64_t total) {
    if (total <= 0) return {};
    // A negative done shows as 0% and one past the total as 100%. The percent rounds down:
    // 1,300,000,000 of 3,100,000,000 gives "41% (1.3 of 3.1 GB)", and 250,000,000 of 500,000,000
    // gives "50% (250 of 500 MB)".
    done = std::clamp<std::int64_t>(done, 0, total);
    const int percent = static_cast<int>(done * 100 / total);
    // Gigabytes from 1 GB up, else megabytes (decimal units, as download sizes are shown).
    const bool giga = total >= 1'000'000'000;
    const double unit = giga ? 1e9 : 1e6;
    char text[96];
    if (giga) {
        std::snprintf(text, sizeof text, "%d%% (%.1f of %.1f GB)", percent, done / unit,
                      total / unit);
    } else {
        std::snprintf(text, sizeof text, "%d%% (%.0f of %.0f MB)", percent, done / unit,
                      total / unit);
    }
    return text;
}
