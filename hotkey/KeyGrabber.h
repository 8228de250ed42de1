// Platform seam of the hotkey listener: session-wide grabs of key chords whose key events
// are reported on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "KeyChord.h"

enum class KeyEventType { keyDown, keyUp, flagsChanged };

struct KeyEvent {
    KeyEventType type;
    // The held chord whose key this is; empty for any other key (flagsChanged for a
    // modifier key, keyDown/keyUp otherwise).
    std::optional<KeyChord> grab;
    uint32_t modifiers;  // ModifierFlag bits: the state before the event
    uint32_t timeMs;     // when it happened, in milliseconds of a clock that may wrap
};

enum class KeyVerdict { pass, drop };

enum class GrabResult {
    grabbed,
    refused,    // another client holds the chord
    noSuchKey,  // the keyboard has no key for it
    failed,     // no display, a missing extension or another error
};

class KeyGrabber {
public:
    virtual ~KeyGrabber() = default;

    // Adds a grab of `chord`: its key pressed while every bit of its modifiers is held,
    // whatever other modifiers are held too (a combination with extra modifiers that
    // another client holds stays that client's). The grabs already held stay. Not
    // `grabbed`: nothing of this chord is grabbed.
    virtual GrabResult grab(const KeyChord& chord) = 0;
    // Undoes the grab of `chord`, leaving the others; harmless when it is not held.
    virtual void release(const KeyChord& chord) = 0;
    // Undoes every grab and drops the events not yet delivered; harmless when none.
    virtual void releaseAll() = 0;

    // Every key event the grabs deliver, on the main thread. It may call grab and release.
    // A backend that can hand an event on applies the verdict; one that cannot (X11
    // grabs) consumes it regardless.
    std::function<KeyVerdict(const KeyEvent&)> onKeyEvent;
};
