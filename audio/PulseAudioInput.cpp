#include "PulseAudioInput.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <cmath>
#include <cstring>

#include "PulseLoopLock.h"

namespace {

struct Deadline {
    pa_threaded_mainloop* loop;
    bool passed = false;
};

void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* deadline = static_cast<Deadline*>(userdata);
    deadline->passed = true;
    pa_threaded_mainloop_signal(deadline->loop, 0);
}

struct SourceQuery {
    pa_threaded_mainloop* loop;
    bool done = false;
    bool found = false;
    pa_sample_spec spec{};
    pa_channel_map map{};
};

struct TimingQuery {
    pa_threaded_mainloop* loop;
    bool done = false;
    bool success = false;
};

void onTimingInfo(pa_stream*, int success, void* userdata) {
    auto* query = static_cast<TimingQuery*>(userdata);
    query->done = true;
    query->success = success != 0;
    pa_threaded_mainloop_signal(query->loop, 0);
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<SourceQuery*>(userdata);
    if (info && eol == 0) {
        query->found = true;
        query->spec = info->sample_spec;
        query->map = info->channel_map;
        return;
    }
    query->done = true;  // eol > 0: end of list; eol < 0: no such source or a server error
    pa_threaded_mainloop_signal(query->loop, 0);
}

}  // namespace

PulseAudioInput::~PulseAudioInput() {
    stop();
}

void PulseAudioInput::onContextState(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseAudioInput*>(self)->mainloop, 0);
}

void PulseAudioInput::onStreamState(pa_stream*, void* self) {
    auto* input = static_cast<PulseAudioInput*>(self);
    input->streamStateChanged();
    pa_threaded_mainloop_signal(input->mainloop, 0);
}

void PulseAudioInput::streamStateChanged() {
    // A dying server fails every stream of the context; a removed source with nowhere to
    // move the stream to kills it.
    if (!capturing || !stream || PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return;
    capturing = false;
    if (!failureBlock) return;
    FailureBlock block = std::move(failureBlock);
    failureBlock = nullptr;
    block(pa_strerror(pa_context_errno(context)));
}

void PulseAudioInput::onStreamRead(pa_stream*, size_t, void* self) {
    auto* input = static_cast<PulseAudioInput*>(self);
    input->readAvailable();
    pa_threaded_mainloop_signal(input->mainloop, 0);  // deliverRecorded may be waiting
}

bool PulseAudioInput::waitFor(const std::function<bool()>& done) {
    if (done()) return true;
    Deadline deadline{mainloop};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop);
    struct timeval when;
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(serverTimeoutMs) * PA_USEC_PER_MSEC);
    pa_time_event* timer = api->time_new(api, &when, onDeadline, &deadline);
    while (!done() && !deadline.passed) pa_threaded_mainloop_wait(mainloop);
    api->time_free(timer);
    return done();
}

bool PulseAudioInput::connect() {
    if (context) return pa_context_get_state(context) == PA_CONTEXT_READY;
    if (!mainloop) {
        mainloop = pa_threaded_mainloop_new();
        if (!mainloop) return false;
        pa_threaded_mainloop_set_name(mainloop, "lumvo-capture");
        if (pa_threaded_mainloop_start(mainloop) < 0) {
            pa_threaded_mainloop_free(mainloop);
            mainloop = nullptr;
            return false;
        }
    }
    PulseLoopLock lock(mainloop);
    context = pa_context_new(pa_threaded_mainloop_get_api(mainloop), "Lumvo");
    if (!context) return false;
    pa_context_set_state_callback(context, onContextState, this);
    // Never start a server of our own: no server means no microphone.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    waitFor([this] {
        pa_context_state_t state = pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    return pa_context_get_state(context) == PA_CONTEXT_READY;
}

bool PulseAudioInput::querySource(const char* name, bool& answered) {
    SourceQuery query{mainloop};
    pa_operation* op = pa_context_get_source_info_by_name(context, name, onSourceInfo, &query);
    if (op) {
        waitFor([&query] { return query.done; });
        // A reply after a timeout must not reach the query on this stack.
        pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    answered = query.done;
    if (!query.done || !query.found || !pa_sample_spec_valid(&query.spec)) return false;
    haveSource = true;
    sourceSpec = query.spec;
    sourceMap = query.map;
    return true;
}

AudioFormat PulseAudioInput::inputFormat() {
    if (!haveSource && !connect()) {
        unavailable = Unavailable::noServer;
        if (mainloop && context) {
            PulseLoopLock lock(mainloop);
            const int error = pa_context_errno(context);
            if (error == PA_ERR_ACCESS || error == PA_ERR_AUTHKEY)
                unavailable = Unavailable::accessDenied;
        }
    } else if (!haveSource) {
        unavailable = Unavailable::noDevice;
        PulseLoopLock lock(mainloop);
        bool answered = true;
        if (!chosenSource.empty() && querySource(chosenSource.c_str(), answered)) {
            recordFrom = chosenSource;
        } else if (answered) {
            // A chosen source that is gone (unplugged, renamed) gives way to the default.
            if (!chosenSource.empty()) missing = chosenSource;
            querySource("@DEFAULT_SOURCE@", answered);
        }
        if (!answered) unavailable = Unavailable::noServer;  // it stopped answering
    }
    if (!haveSource) return AudioFormat{0.0, 0};
    unavailable = Unavailable::unknown;
    return AudioFormat{static_cast<double>(sourceSpec.rate), sourceSpec.channels};
}

void PulseAudioInput::installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) {
    auto install = [&] {
        tapBufferSize = bufferSize;
        tapFormat = format;
        tap = std::move(block);
        pendingFrames.assign(static_cast<size_t>(bufferSize) * format.channelCount, 0.0f);
        pendingCount = 0;
    };
    if (mainloop) {
        PulseLoopLock lock(mainloop);
        install();
    } else {
        install();
    }
}

void PulseAudioInput::setFailureBlock(FailureBlock block) {
    if (mainloop) {
        PulseLoopLock lock(mainloop);
        failureBlock = std::move(block);
    } else {
        failureBlock = std::move(block);
    }
}

void PulseAudioInput::start() {
    if (!mainloop || !context) throw AudioInputError(pa_strerror(PA_ERR_CONNECTIONREFUSED));
    PulseLoopLock lock(mainloop);
    if (pa_context_get_state(context) != PA_CONTEXT_READY)
        throw AudioInputError(pa_strerror(pa_context_errno(context)));

    pa_sample_spec spec;
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = static_cast<uint32_t>(tapFormat.sampleRate);
    spec.channels = static_cast<uint8_t>(tapFormat.channelCount);
    if (!pa_sample_spec_valid(&spec) || spec.rate != tapFormat.sampleRate ||
        spec.channels != tapFormat.channelCount || tapBufferSize == 0)
        throw AudioInputError(pa_strerror(PA_ERR_INVALID));
    pa_channel_map map = sourceMap;
    if (!haveSource || map.channels != spec.channels)
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

    // A stream that did not start is dropped at once, so that it can never deliver later
    // (say, once a slow server finally answers).
    auto fail = [this](int error) {
        releaseStream();
        throw AudioInputError(pa_strerror(error));
    };
    stream = pa_stream_new(context, "Lumvo recording", &spec, &map);
    if (!stream) fail(pa_context_errno(context));
    pa_stream_set_state_callback(stream, onStreamState, this);
    pa_stream_set_read_callback(stream, onStreamRead, this);

    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1 everywhere: the server chooses
    attr.fragsize = static_cast<uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(fragmentMs) * PA_USEC_PER_MSEC, &spec));
    // No device name: the stream goes to whatever the default source is, and follows it
    // when the user changes the default. A chosen source is asked for by name. The server
    // converts to our fixed format.
    const char* device = recordFrom.empty() ? nullptr : recordFrom.c_str();
    if (pa_stream_connect_record(stream, device, &attr, PA_STREAM_ADJUST_LATENCY) < 0)
        fail(pa_context_errno(context));
    bool settled = waitFor([this] {
        pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled) fail(PA_ERR_TIMEOUT);
    if (pa_stream_get_state(stream) != PA_STREAM_READY) fail(pa_context_errno(context));
    capturing = true;
}

void PulseAudioInput::releaseStream() {
    capturing = false;
    if (!stream) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

void PulseAudioInput::readAvailable() {
    // Event thread, loop locked. A stream whose server went away simply stops calling here.
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        const size_t count = bytes / sizeof(float);
        if (data) {
            append(static_cast<const float*>(data), count);
        } else {
            append(nullptr, count);  // a hole in the stream: keep the timing with silence
        }
        pa_stream_drop(stream);
    }
}

void PulseAudioInput::append(const float* samples, size_t count) {
    if (!tap || pendingFrames.empty()) return;
    const size_t capacity = pendingFrames.size();
    while (count > 0) {
        const size_t take = std::min(count, capacity - pendingCount);
        float* dest = pendingFrames.data() + pendingCount;
        if (samples) {
            std::memcpy(dest, samples, take * sizeof(float));
            samples += take;
        } else {
            std::memset(dest, 0, take * sizeof(float));
        }
        pendingCount += take;
        count -= take;
        if (pendingCount == capacity) {
            pendingCount = 0;
            tap(PcmBuffer{pendingFrames.data(), tapBufferSize, tapFormat.channelCount});
            if (!tap) return;
        }
    }
}

void PulseAudioInput::deliverRecorded() {
    if (!tap || !stream || pa_stream_get_state(stream) != PA_STREAM_READY) return;
    // The server's write index (as of its reply) is the end of what it had recorded for this
    // stream; the read index, kept up to date locally, is what has reached the tap. One
    // server timeout bounds the whole wait.
    TimingQuery query{mainloop};
    pa_operation* op = pa_stream_update_timing_info(stream, onTimingInfo, &query);
    if (!op) return;
    waitFor([this, &query] {
        if (!query.done) return false;
        if (!query.success || pa_stream_get_state(stream) != PA_STREAM_READY) return true;
        const pa_timing_info* timing = pa_stream_get_timing_info(stream);
        return !timing || timing->read_index_corrupt || timing->write_index_corrupt ||
               timing->read_index >= timing->write_index;
    });
    pa_operation_cancel(op);
    pa_operation_unref(op);

    // The part-filled last buffer goes to the tap on the event thread, like every other.
    struct Flush {
        PulseAudioInput* input;
        bool done = false;
    } flush{this};
    pa_mainloop_api_once(
        pa_threaded_mainloop_get_api(mainloop),
        [](pa_mainloop_api*, void* userdata) {
            auto* f = static_cast<Flush*>(userdata);
            PulseAudioInput& in = *f->input;
            if (in.pendingCount > 0 && in.tap) {
                const auto frames =
                    static_cast<uint32_t>(in.pendingCount / in.tapFormat.channelCount);
                in.pendingCount = 0;
                in.tap(PcmBuffer{in.pendingFrames.data(), frames, in.tapFormat.channelCount});
            }
            f->done = true;
            pa_threaded_mainloop_signal(in.mainloop, 0);
        },
        &flush);
    // No deadline: the event thread never blocks on the server, and `flush` must outlive the
    // call.
    while (!flush.done) pa_threaded_mainloop_wait(mainloop);
}

void PulseAudioInput::removeTap() {
    if (!mainloop) {
        tap = nullptr;
        failureBlock = nullptr;
        return;
    }
    PulseLoopLock lock(mainloop);
    // A busy machine can leave the event thread well behind the server: what was recorded
    // before the release still belongs to the recording.
    deliverRecorded();
    tap = nullptr;
    failureBlock = nullptr;
    pendingCount = 0;
}

void PulseAudioInput::stop() {
    if (!mainloop) return;
    {
        PulseLoopLock lock(mainloop);
        releaseStream();
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        tap = nullptr;
        failureBlock = nullptr;
    }
    pa_threaded_mainloop_stop(mainloop);
    pa_threaded_mainloop_free(mainloop);
    mainloop = nullptr;
}
