// Cuts one window's tokens into timed segments and says where the next window starts.
#pragma once

#include <cstddef>
#include <vector>

namespace engine {

struct TimedSpan {
    size_t begin = 0, end = 0;  // token index range [begin, end) within the window's tokens
    double start = 0.0, stop = 0.0;  // seconds from the window's start
};

struct SeekStep {
    std::vector<TimedSpan> segments;
    int advanceFrames = 0;  // mel frames (10 ms) from this window's start to the next window
};

class WindowSeeker {
public:
    // timestampBegin: id of <|0.00|>; windowClipTime: the window-end margin in seconds.
    WindowSeeker(int timestampBegin, double windowClipTime)
        : timestampBegin_(timestampBegin), windowClipTime_(windowClipTime) {}

    // tokens: generated, end-of-text excluded; windowFrames: content frames in this window;
    // moreAudio: whether audio follows the window.
    //
    // As the reference loop: segments end at each pair of consecutive timestamps; when the
    // tokens end in text after such a pair, that open segment is dropped and the next window
    // starts at its opening timestamp; otherwise the whole window is consumed. When more
    // audio follows, a last segment that is not closed, or whose closing timestamp lies
    // within the last windowClipTime seconds of the window (the window's end cut it), is
    // likewise dropped and decoded again from its opening timestamp, provided that timestamp
    // is after the window's start (so the loop always advances).
    SeekStep step(const std::vector<int>& tokens, int windowFrames, bool moreAudio) const;

private:
    bool isTimestamp(int id) const { return id >= timestampBegin_; }
    double seconds(int id) const { return (id - timestampBegin_) * 0.02; }
    int timestampBegin_;
    double windowClipTime_;
};

}  // namespace engine
