#include "AudioSourceList.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/timeval.h>

#include <chrono>
#include <functional>

#include "PulseAudioInput.h"

namespace {

struct Query {
    AudioSourceList result;
    bool serverInfoDone = false;
    bool listDone = false;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    if (info && info->default_source_name) query->result.defaultSource = info->default_source_name;
    query->serverInfoDone = true;
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    if (eol != 0 || !info) {
        query->listDone = true;  // eol > 0: end of list; eol < 0: a server error
        return;
    }
    // An output's monitor records what is played, not a microphone.
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;
    query->result.sources.push_back(
        {info->name ? info->name : "", info->description ? info->description : ""});
}

// A private event loop run on the calling thread until `done` or the step's deadline.
class Loop {
public:
    Loop() : loop(pa_mainloop_new()) {}
    ~Loop() {
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop) pa_mainloop_free(loop);
    }

    bool runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(PulseAudioInput::serverTimeoutMs);
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            // Waits at most `left` for an event, then dispatches what came.
            if (pa_mainloop_prepare(loop, static_cast<int>(left.count()) * 1000) < 0 ||
                pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
                return false;
        }
        return true;
    }

    pa_mainloop* loop;
    pa_context* context = nullptr;
};

}  // namespace

AudioSourceList listAudioSources() {
    Query query;
    Loop loop;
    if (!loop.loop) return {{}, {}, "cannot start an event loop"};
    loop.context = pa_context_new(pa_mainloop_get_api(loop.loop), "Lumvo");
    if (!loop.context) return {{}, {}, "cannot create a sound-server client"};
    pa_context* context = loop.context;
    // Never start a server of our own, as for recording.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return {{}, {}, pa_strerror(pa_context_errno(context))};
    const bool settled = loop.runUntil([context] {
        const pa_context_state_t state = pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!settled) return {{}, {}, pa_strerror(PA_ERR_TIMEOUT)};
    if (pa_context_get_state(context) != PA_CONTEXT_READY)
        return {{}, {}, pa_strerror(pa_context_errno(context))};

    pa_operation* info = pa_context_get_server_info(context, onServerInfo, &query);
    pa_operation* list = pa_context_get_source_info_list(context, onSourceInfo, &query);
    const bool answered =
        info && list && loop.runUntil([&query] { return query.serverInfoDone && query.listDone; });
    // Replies after a timeout must not reach `query`; the loop is not run again anyway.
    for (pa_operation* op : {info, list}) {
        if (!op) continue;
        pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    if (!answered) return {{}, {}, pa_strerror(info && list ? PA_ERR_TIMEOUT : PA_ERR_UNKNOWN)};
    return std::move(query.result);
}
