// The cue tones: two notes rising for start and falling for stop, under full scale, silent
// at both ends so that playback does not click.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "CueTone.h"

namespace {

// Zero crossings per second over [from, to): twice the frequency of a pure note.
double crossingsPerSecond(const std::vector<float>& x, size_t from, size_t to, double rate) {
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i)
        crossings += (x[i - 1] < 0) != (x[i] < 0) && x[i] != 0 && x[i - 1] != 0;
    return crossings * rate / double(to - from);
}

}  // namespace

TEST(CueTone, StartRisesStopFallsAndNeitherClicks) {
    for (double rate : {48000.0, 44100.0}) {
        for (Cue cue : {Cue::start, Cue::stop}) {
            SCOPED_TRACE(testing::Message() << rate << (cue == Cue::start ? " start" : " stop"));
            const std::vector<float> x = makeCueTone(cue, rate);
            const double seconds = x.size() / rate;
            EXPECT_NEAR(seconds, 2 * CueToneShape::noteSeconds + CueToneShape::gapSeconds, 0.002);
            float peak = 0;
            for (float v : x) peak = std::max(peak, std::fabs(v));
            EXPECT_LE(peak, CueToneShape::peak);
            EXPECT_GT(peak, 0.9f * CueToneShape::peak);
            // The first and last samples are (nearly) silent, and no step between neighbours
            // is larger than the steepest part of the highest note.
            EXPECT_LT(std::fabs(x.front()), 1e-3f);
            EXPECT_LT(std::fabs(x.back()), 1e-3f);
            float step = 0;
            for (size_t i = 1; i < x.size(); ++i) step = std::max(step, std::fabs(x[i] - x[i - 1]));
            EXPECT_LE(step, CueToneShape::peak * 2 * M_PI * CueToneShape::highHz / rate * 1.01);

            const auto note = static_cast<size_t>(CueToneShape::noteSeconds * rate);
            const double first = crossingsPerSecond(x, 0, note, rate) / 2;
            const double second = crossingsPerSecond(x, x.size() - note, x.size(), rate) / 2;
            const double low = CueToneShape::lowHz, high = CueToneShape::highHz;
            EXPECT_NEAR(first, cue == Cue::start ? low : high, 30);
            EXPECT_NEAR(second, cue == Cue::start ? high : low, 30);
        }
    }
}
