// Running work on the shared worker pool and posting steps back to the main thread.
#pragma once

#include <functional>

// Runs `work` on a thread of the shared worker pool, never on the main thread.
void runInBackground(std::function<void()> work);

// Runs `step` on the main thread's event loop, after the events already queued there.
void postToMain(std::function<void()> step);
