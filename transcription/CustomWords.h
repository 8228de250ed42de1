// The user's custom words as the previous-text prompt of every dictation, encoded once per
// change and per engine.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SpeechEngine.h"

class CustomWords {
public:
    // Any thread. Leading and trailing whitespace is dropped; empty or blank: no prompt. Of a
    // text longer than 4 KiB only its end is kept, more than the engine's prompt room.
    void set(const std::string& words);
    // Any thread. The prompt ids for `engine`: its encoding of the words after one space, as
    // the reference gives an initial prompt; empty without words or engine. Encoded at the
    // first call after a change or for another engine, then reused. An engine that cannot
    // encode them gives no prompt and a log line.
    std::vector<int> tokensFor(const std::shared_ptr<SpeechEngine>& engine);

private:
    std::mutex mutex;
    std::string words;
    std::vector<int> tokens;
    std::weak_ptr<SpeechEngine> encodedFor;  // expired: not encoded for any engine
};
