// Consecutive dictations into one window read as a typist writes them: "Yes. Yes." rather
// than "Yes.Yes.". Pure logic; the controller supplies the window and the time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

class DictationSpacing {
public:
    using Clock = std::chrono::steady_clock;
    // Dictations further apart than this are unrelated: the user has moved on.
    static constexpr std::chrono::minutes followWindow{5};

    // `text` as it goes into `window` at `now`: with one leading space when it follows the
    // previous paste into that window, unless the previous one ended with whitespace or
    // `text` starts with whitespace or closing punctuation; no space around Chinese or
    // Japanese text either.
    std::string spaced(const std::string& text, const std::string& window,
                       Clock::time_point now) const;
    // `pasted` (as delivered) went into `window` at `now`.
    void remember(const std::string& pasted, const std::string& window, Clock::time_point now);

private:
    struct Paste {
        std::string window;
        Clock::time_point at;
        bool endedWithSpace = false;
        bool endedWithCjk = false;
    };
    std::optional<Paste> last;
};
