// Platform seam of the hotkey listener: a session-wide grab of one key chord whose key
// events are reported on the main thread.
#pragma once

#include <cstdint>
#include <functional>

// Keys in a platform-neutral vocabulary; only what the listener tells apart.
enum class GrabKey { space, modifier, other };

enum class KeyEventType { keyDown, keyUp, flagsChanged };

// Modifier bits carried by a key event (the state before the event).
namespace ModifierFlag {
constexpr uint32_t shift = 1u << 0;
constexpr uint32_t control = 1u << 1;
constexpr uint32_t alt = 1u << 2;
constexpr uint32_t super = 1u << 3;
}  // namespace ModifierFlag

struct KeyEvent {
    KeyEventType type;
    GrabKey key;
    uint32_t modifiers;  // ModifierFlag bits
};

enum class KeyVerdict { pass, drop };

class KeyGrabber {
public:
    virtual ~KeyGrabber() = default;

    // Grabs `key` pressed while every bit of `modifiers` is held, whatever other
    // modifiers are held too. False (and nothing grabbed) when the system refuses.
    virtual bool grab(GrabKey key, uint32_t modifiers) = 0;
    // Undoes every grab; harmless when nothing is grabbed.
    virtual void release() = 0;

    // Every key event the grab delivers, on the main thread. A backend that can hand an
    // event on applies the verdict; one that cannot (X11 grabs) consumes it regardless.
    std::function<KeyVerdict(const KeyEvent&)> onKeyEvent;
};
