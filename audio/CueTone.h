// The start and stop cues: two short notes each, rising for start and falling for stop,
// made in code (no sound files).
#pragma once

#include <vector>

enum class Cue { start, stop };

struct CueToneShape {
    static constexpr double lowHz = 587.33;  // D5
    static constexpr double highHz = 880.0;  // A5
    static constexpr double noteSeconds = 0.07;
    static constexpr double gapSeconds = 0.015;
    static constexpr double fadeSeconds = 0.006;  // raised-cosine ends: no click
    static constexpr float peak = 0.25f;          // well under full scale
};

// Mono samples at `sampleRate`: note, gap, note. Starts and ends at silence.
std::vector<float> makeCueTone(Cue cue, double sampleRate);
