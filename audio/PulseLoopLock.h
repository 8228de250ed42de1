// Holds a PulseAudio threaded event loop's lock for a scope. Never taken on the event thread
// itself.
#pragma once

#include <pulse/thread-mainloop.h>

class PulseLoopLock {
public:
    explicit PulseLoopLock(pa_threaded_mainloop* loop) : loop(loop) {
        pa_threaded_mainloop_lock(loop);
    }
    ~PulseLoopLock() { pa_threaded_mainloop_unlock(loop); }
    PulseLoopLock(const PulseLoopLock&) = delete;
    PulseLoopLock& operator=(const PulseLoopLock&) = delete;

private:
    pa_threaded_mainloop* loop;
};
