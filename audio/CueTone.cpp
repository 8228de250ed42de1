/*
 * Builds a cue tone as two sine notes with a silent gap between them, low then high for start and
 * high then low for stop.
 */
#include "CueTone.h"

#include <cmath>
#include <numbers>

namespace {

void appendNote(std::vector<float>& out, double hz, double sampleRate) {
    // At 48 kHz a note is 0.07 * 48000 = 3360 frames and each fade 288 frames.
    const auto frames = static_cast<size_t>(CueToneShape::noteSeconds * sampleRate);
    const auto fade = static_cast<size_t>(CueToneShape::fadeSeconds * sampleRate);
    for (size_t i = 0; i < frames; ++i) {
        double gain = 1.0;
        const size_t fromEnd = frames - 1 - i;
        if (i < fade) gain = 0.5 - 0.5 * std::cos(std::numbers::pi * i / fade);
        if (fromEnd < fade) gain = 0.5 - 0.5 * std::cos(std::numbers::pi * fromEnd / fade);
        const double phase = 2.0 * std::numbers::pi * hz * i / sampleRate;
        out.push_back(static_cast<float>(CueToneShape::peak * gain * std::sin(phase)));
    }
}

}  // namespace

std::vector<float> makeCueTone(Cue cue, double sampleRate) {
    std::vector<float> out;
    const bool rising = cue == Cue::start;
    appendNote(out, rising ? CueToneShape::lowHz : CueToneShape::highHz, sampleRate);
    // At 48 kHz, 720 zero samples.
    out.resize(out.size() + static_cast<size_t>(CueToneShape::gapSeconds * sampleRate), 0.0f);
    appendNote(out, rising ? CueToneShape::highHz : CueToneShape::lowHz, sampleRate);
    return out;
}
