// Segment cutting and seeking by the last timestamp; 1 timestamp step = 0.02 s = 2 mel frames.
#include "WindowSeeker.h"

#include <algorithm>
#include <cmath>

namespace engine {

namespace {
constexpr double kSecondsPerFrame = 0.01;
constexpr int kFramesPerTimestamp = 2;
}  // namespace

SeekStep WindowSeeker::step(const std::vector<int>& tokens, int windowFrames, bool moreAudio) const {
    SeekStep out;
    const size_t n = tokens.size();
    const bool singleTimestampEnding = n >= 2 && !isTimestamp(tokens[n - 2]) && isTimestamp(tokens[n - 1]);
    std::vector<size_t> cuts;  // index of the second timestamp of each consecutive pair
    for (size_t i = 1; i < n; ++i)
        if (isTimestamp(tokens[i - 1]) && isTimestamp(tokens[i])) cuts.push_back(i);
    const bool lastIsText = n > 0 && !isTimestamp(tokens[n - 1]);
    const double windowSeconds = windowFrames * kSecondsPerFrame;

    // The margin rule: a last segment that is open, or closed inside the margin, is decoded again
    // from its opening timestamp when that lies after the window's start.
    if (moreAudio && n > 0) {
        const size_t lastBegin = cuts.empty() ? 0 : cuts.back();
        const bool closedInMargin =
            singleTimestampEnding && seconds(tokens[n - 1]) >= windowSeconds - windowClipTime_;
        const bool open = lastIsText && cuts.empty();  // with cuts, the reference rule below applies
        if ((open || closedInMargin) && isTimestamp(tokens[lastBegin]) && tokens[lastBegin] > timestampBegin_) {
            size_t last = 0;
            for (size_t cur : cuts) {
                out.segments.push_back({last, cur, seconds(tokens[last]), seconds(tokens[cur - 1])});
                last = cur;
            }
            out.advanceFrames = (tokens[lastBegin] - timestampBegin_) * kFramesPerTimestamp;
            return out;
        }
    }

    if (!cuts.empty()) {
        if (singleTimestampEnding) cuts.push_back(n);
        size_t last = 0;
        for (size_t cur : cuts) {
            out.segments.push_back({last, cur, seconds(tokens[last]), seconds(tokens[cur - 1])});
            last = cur;
        }
        out.advanceFrames = singleTimestampEnding
                                ? windowFrames
                                : std::max(1, (tokens[last - 1] - timestampBegin_) * kFramesPerTimestamp);
        return out;
    }
    double duration = windowSeconds;
    for (size_t i = n; i-- > 0;)
        if (isTimestamp(tokens[i])) {
            if (tokens[i] != timestampBegin_) duration = seconds(tokens[i]);
            break;
        }
    if (n > 0) out.segments.push_back({0, n, 0.0, duration});
    out.advanceFrames = windowFrames;
    return out;
}

}  // namespace engine
