// Plays the start and stop cues through the sound server's default output (PulseAudio client
// API). play() never waits for the server: the connection, the stream and the playback all
// run on the client library's own event thread, so a recording started right after it is not
// delayed.
#pragma once

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CueTone.h"

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;

class CuePlayer {
public:
    static constexpr double sampleRate = 48000.0;

    CuePlayer();
    ~CuePlayer();
    CuePlayer(const CuePlayer&) = delete;
    CuePlayer& operator=(const CuePlayer&) = delete;

    // Any thread. Connects on first use (and again after the server went away); a cue asked
    // for while connecting plays once connected, and a newer cue replaces one still waiting.
    void play(Cue cue);
    // Cues whose playback has ended (drained by the server), for tests. Any thread.
    int finishedCount() const;

private:
    struct Playing {
        CuePlayer* owner;
        pa_stream* stream;
        const std::vector<float>* samples;
    };

    // Event loop locked.
    void connectLocked();
    void startLocked(Cue cue);
    void release(Playing* playing);
    static void onContextState(pa_context* context, void* self);
    static void onStreamState(pa_stream* stream, void* userdata);
    static void onDrained(pa_stream* stream, int success, void* userdata);

    const std::vector<float> startTone;
    const std::vector<float> stopTone;
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    // Touched with the event loop locked.
    std::optional<Cue> waiting;
    std::list<std::unique_ptr<Playing>> playing;
    int finished = 0;
    bool reportedFailure = false;
};
