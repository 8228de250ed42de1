/*
 * Plays the two cue tones, built once at 48 kHz, on a threaded event loop of its own. play()
 * starts a stream at once when the context is ready; otherwise it keeps the cue in `waiting` and
 * connects, and onContextState plays it once the context is ready. Each stream has a heap Playing
 * entry held in `playing`, whose address is the stream's callback data. When the stream is ready
 * the whole tone is written and drained, then onDrained counts it and release() frees the stream
 * and the entry, all with the loop locked.
 */
#include "CuePlayer.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include "Log.h"
#include "PulseLoopLock.h"

CuePlayer::CuePlayer()
    : startTone(makeCueTone(Cue::start, sampleRate)), stopTone(makeCueTone(Cue::stop, sampleRate)) {
    mainloop = pa_threaded_mainloop_new();
    if (!mainloop) return;
    pa_threaded_mainloop_set_name(mainloop, "lumvo-cues");
    // When the loop cannot start, mainloop stays null and every method returns early, so no cue is
    // ever played.
    if (pa_threaded_mainloop_start(mainloop) < 0) {
        pa_threaded_mainloop_free(mainloop);
        mainloop = nullptr;
    }
}

CuePlayer::~CuePlayer() {
    if (!mainloop) return;
    {
        PulseLoopLock lock(mainloop);
        while (!playing.empty()) release(playing.front().get());
        if (context) {
            // The callback is cleared before disconnecting so that the disconnect's state change
            // does not run onContextState.
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
    }
    pa_threaded_mainloop_stop(mainloop);
    pa_threaded_mainloop_free(mainloop);
}

void CuePlayer::play(Cue cue) {
    if (!mainloop) return;
    PulseLoopLock lock(mainloop);
    if (context && pa_context_get_state(context) == PA_CONTEXT_READY) {
        startLocked(cue);
        return;
    }
    // A newer cue overwrites one still waiting: two plays while connecting give one cue, the later
    // one.
    waiting = cue;
    // A context that is still connecting is left alone; only a missing or failed context is
    // replaced.
    if (!context || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) connectLocked();
}

int CuePlayer::finishedCount() const {
    if (!mainloop) return 0;
    PulseLoopLock lock(mainloop);
    return finished;
}

void CuePlayer::connectLocked() {
    if (context) {
        // The old context's callback is cleared so that its late state changes cannot touch
        // `waiting`.
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    context = pa_context_new(pa_threaded_mainloop_get_api(mainloop), "Lumvo cues");
    if (!context) return;
    pa_context_set_state_callback(context, onContextState, this);
    // No server of our own, as for recording.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) waiting.reset();
}

void CuePlayer::onContextState(pa_context* context, void* self) {
    auto* player = static_cast<CuePlayer*>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        // Failures are logged once per run of failures; a good connection lets the next failure be
        // logged again.
        player->reportedFailure = false;
        if (player->waiting) player->startLocked(*player->waiting);
        player->waiting.reset();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        // Dropped: a cue played late would mislead. The next play() connects again.
        player->waiting.reset();
        if (!player->reportedFailure) {
            logLine(std::string("[Lumvo] Cue sounds: ") + pa_strerror(pa_context_errno(context)));
            player->reportedFailure = true;
        }
    }
}

void CuePlayer::startLocked(Cue cue) {
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = static_cast<uint32_t>(sampleRate);
    spec.channels = 1;
    pa_stream* stream =
        pa_stream_new(context, cue == Cue::start ? "Lumvo start" : "Lumvo stop", &spec, nullptr);
    if (!stream) return;
    // Each entry sits behind its own unique_ptr, so its address stays valid as stream callback
    // data while other entries are added and removed.
    playing.push_back(std::make_unique<Playing>(
        Playing{this, stream, cue == Cue::start ? &startTone : &stopTone}));
    Playing* entry = playing.back().get();
    pa_stream_set_state_callback(stream, onStreamState, entry);
    if (pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) <
        0)
        release(entry);
}

void CuePlayer::onStreamState(pa_stream* stream, void* userdata) {
    auto* entry = static_cast<Playing*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
        // The whole cue at once (23 kB): the server buffers it; then drain and let go.
        const std::vector<float>& samples = *entry->samples;
        if (pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0,
                            PA_SEEK_RELATIVE) < 0) {
            entry->owner->release(entry);
            return;
        }
        // Only our reference to the drain operation is dropped; onDrained still receives `entry`.
        if (pa_operation* op = pa_stream_drain(stream, onDrained, entry)) pa_operation_unref(op);
    } else if (!PA_STREAM_IS_GOOD(state)) {
        entry->owner->release(entry);
    }
}

void CuePlayer::onDrained(pa_stream*, int, void* userdata) {
    auto* entry = static_cast<Playing*>(userdata);
    CuePlayer* owner = entry->owner;
    // Only drained cues are counted; streams that fail are released without counting.
    ++owner->finished;
    owner->release(entry);
}

void CuePlayer::release(Playing* entry) {
    pa_stream* stream = entry->stream;
    // The callback is cleared first so that the disconnect cannot call onStreamState again with
    // this entry.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    // This destroys the entry, so callers return right after release().
    playing.remove_if([entry](const std::unique_ptr<Playing>& p) { return p.get() == entry; });
}
