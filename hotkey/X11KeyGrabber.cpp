#include "X11KeyGrabber.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cstdlib>

#include "X11KeySymbols.h"
#include "XcbXkb.h"

namespace {

constexpr uint8_t badAccess = 10;  // another client holds the grab

}  // namespace

X11KeyGrabber::X11KeyGrabber() = default;

X11KeyGrabber::~X11KeyGrabber() {
    releaseAll();
    notifier.reset();
}

bool X11KeyGrabber::connect() {
    if (x11.isOpen()) return true;
    // A lost server took every grab with it.
    notifier.reset();
    held.clear();
    if (!x11.open()) return false;
    if (!enableDetectableAutoRepeat()) {
        x11.close();
        return false;
    }
    root = x11.root();
    notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(x11.get()),
                                                 QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { readEvents(); });
    return true;
}

bool X11KeyGrabber::enableDetectableAutoRepeat() {
    auto useCookie = xcb_xkb_use_extension(x11.get(), XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION);
    auto* use = xcb_xkb_use_extension_reply(x11.get(), useCookie, nullptr);
    bool supported = use && use->supported;
    std::free(use);
    if (!supported) return false;
    // Held keys then give press, press, ..., release instead of press/release pairs.
    const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    auto cookie = xcb_xkb_per_client_flags(x11.get(), XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0);
    auto* reply = xcb_xkb_per_client_flags_reply(x11.get(), cookie, nullptr);
    bool on = reply && (reply->value & flag);
    std::free(reply);
    return on;
}

void X11KeyGrabber::readModifierMasks() {
    if (uint16_t m = keymap->maskFor(Keysym::altL))
        altMask = m;
    else if (uint16_t r = keymap->maskFor(Keysym::altR))
        altMask = r;
    if (uint16_t m = keymap->maskFor(Keysym::superL)) superMask = m;
    if (uint16_t m = keymap->maskFor(Keysym::numLock)) numLockMask = m;
}

uint16_t X11KeyGrabber::xMaskFor(uint32_t flags) const {
    uint16_t mask = 0;
    if (flags & ModifierFlag::shift) mask |= XCB_MOD_MASK_SHIFT;
    if (flags & ModifierFlag::control) mask |= XCB_MOD_MASK_CONTROL;
    if (flags & ModifierFlag::alt) mask |= altMask;
    if (flags & ModifierFlag::super) mask |= superMask;
    return mask;
}

uint32_t X11KeyGrabber::flagsFor(uint16_t state) const {
    uint32_t flags = 0;
    if (state & XCB_MOD_MASK_SHIFT) flags |= ModifierFlag::shift;
    if (state & XCB_MOD_MASK_CONTROL) flags |= ModifierFlag::control;
    if (state & altMask) flags |= ModifierFlag::alt;
    if (state & superMask) flags |= ModifierFlag::super;
    return flags;
}

GrabResult X11KeyGrabber::grab(const KeyChord& chord) {
    for (const Held& h : held)
        if (h.chord == chord) return GrabResult::grabbed;
    if (!connect()) return GrabResult::failed;

    // Read afresh: the layout may have changed since the last grab.
    keymap = std::make_unique<X11Keymap>(x11.get());
    readModifierMasks();
    Held next{chord, {}, {}};
    for (xcb_keysym_t keysym : keysymsFor(chord))
        for (xcb_keycode_t keycode : keymap->keycodesFor(keysym))
            if (std::find(next.keycodes.begin(), next.keycodes.end(), keycode) ==
                next.keycodes.end())
                next.keycodes.push_back(keycode);
    if (next.keycodes.empty()) return GrabResult::noSuchKey;

    const uint16_t required = xMaskFor(chord.modifiers);
    auto distinctBits = [required](std::initializer_list<uint16_t> candidates,
                                   const std::vector<uint16_t>& taken) {
        std::vector<uint16_t> bits;
        for (uint16_t bit : candidates)
            if (bit && !(bit & required) &&
                std::find(bits.begin(), bits.end(), bit) == bits.end() &&
                std::find(taken.begin(), taken.end(), bit) == taken.end())
                bits.push_back(bit);
        return bits;
    };
    const std::vector<uint16_t> locks =
        distinctBits({uint16_t(XCB_MOD_MASK_LOCK), numLockMask}, {});
    const std::vector<uint16_t> extras = distinctBits(
        {uint16_t(XCB_MOD_MASK_SHIFT), uint16_t(XCB_MOD_MASK_CONTROL), altMask, superMask}, locks);
    auto maskOf = [](const std::vector<uint16_t>& bits, uint32_t combo) {
        uint16_t mask = 0;
        for (size_t i = 0; i < bits.size(); ++i)
            if (combo & (1u << i)) mask |= bits[i];
        return mask;
    };

    // One grab per keycode and combination; the chord itself (no extra modifier) is what
    // must not be refused.
    struct Request {
        Grab grab;
        bool exact;
        xcb_void_cookie_t cookie;
    };
    std::vector<Request> requests;
    for (xcb_keycode_t keycode : next.keycodes)
        for (uint32_t extra = 0; extra < (1u << extras.size()); ++extra)
            for (uint32_t lock = 0; lock < (1u << locks.size()); ++lock) {
                const uint16_t mask = required | maskOf(extras, extra) | maskOf(locks, lock);
                auto cookie = xcb_grab_key_checked(x11.get(), 0, root, mask, keycode,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
                requests.push_back({{keycode, mask}, extra == 0, cookie});
            }
    GrabResult result = GrabResult::grabbed;
    for (Request& r : requests) {
        if (xcb_generic_error_t* error = xcb_request_check(x11.get(), r.cookie)) {
            if (r.exact && result == GrabResult::grabbed)
                result = error->error_code == badAccess ? GrabResult::refused : GrabResult::failed;
            std::free(error);
        } else {
            next.grabs.push_back(r.grab);
        }
    }
    if (result != GrabResult::grabbed) {
        ungrab(next.grabs);
        roundTrip();
    } else {
        held.push_back(std::move(next));
    }
    // The replies may have brought events into xcb's queue, where the notifier does not
    // see them.
    readEventsLater();
    return result;
}

void X11KeyGrabber::ungrab(const std::vector<Grab>& grabs) {
    for (const Grab& g : grabs) {
        bool shared = std::any_of(held.begin(), held.end(), [&](const Held& h) {
            return std::find(h.grabs.begin(), h.grabs.end(), g) != h.grabs.end();
        });
        if (!shared) xcb_ungrab_key(x11.get(), g.keycode, root, g.mask);
    }
}

void X11KeyGrabber::roundTrip() {
    // Every request before it is done on the server when this returns.
    std::free(xcb_get_input_focus_reply(x11.get(), xcb_get_input_focus(x11.get()), nullptr));
}

void X11KeyGrabber::release(const KeyChord& chord) {
    auto it =
        std::find_if(held.begin(), held.end(), [&](const Held& h) { return h.chord == chord; });
    if (it == held.end() || !x11.get()) return;
    std::vector<Grab> grabs = std::move(it->grabs);
    held.erase(it);
    ungrab(grabs);
    roundTrip();
    readEventsLater();
}

void X11KeyGrabber::releaseAll() {
    if (!x11.get()) return;
    std::vector<Held> all = std::move(held);
    held.clear();
    for (const Held& h : all)
        for (const Grab& g : h.grabs) xcb_ungrab_key(x11.get(), g.keycode, root, g.mask);
    // A grab that is active (the key still held) ends here too.
    if (!all.empty()) xcb_ungrab_keyboard(x11.get(), XCB_CURRENT_TIME);
    roundTrip();
    // Drop what was delivered before the ungrab: nobody listens any more.
    while (xcb_generic_event_t* event = xcb_poll_for_event(x11.get())) std::free(event);
}

void X11KeyGrabber::readEventsLater() {
    // Not at once: the caller may be inside an event's callback, and the events after it
    // must not arrive before that callback has finished. Dropped with the notifier.
    if (notifier)
        QMetaObject::invokeMethod(
            notifier.get(), [this] { readEvents(); }, Qt::QueuedConnection);
}

void X11KeyGrabber::readEvents() {
    if (reading || !x11.get()) return;  // the outer loop reads what is queued
    reading = true;
    while (xcb_generic_event_t* event = xcb_poll_for_event(x11.get())) {
        uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE)
            handleKeyEvent(reinterpret_cast<xcb_key_press_event_t*>(event), type == XCB_KEY_PRESS);
        std::free(event);
    }
    reading = false;
    // A lost server leaves the socket readable for ever: stop watching it. The grabs died
    // with the connection.
    if (xcb_connection_has_error(x11.get()) && notifier) {
        notifier->setEnabled(false);
        held.clear();
    }
}

void X11KeyGrabber::handleKeyEvent(const xcb_key_press_event_t* event, bool press) {
    if (!onKeyEvent || !keymap) return;
    KeyEvent k{press ? KeyEventType::keyDown : KeyEventType::keyUp, std::nullopt,
               flagsFor(event->state), event->time};
    // The newest grab wins while a new shortcut and the old one are both held.
    for (auto h = held.rbegin(); h != held.rend(); ++h)
        if (std::find(h->keycodes.begin(), h->keycodes.end(), event->detail) != h->keycodes.end()) {
            k.grab = h->chord;
            break;
        }
    if (!k.grab && keymap->isModifierKey(event->detail)) k.type = KeyEventType::flagsChanged;
    // Under an X11 grab every delivered event is consumed whatever the verdict: passing
    // it on is not possible (keys typed during a hold do not reach the application).
    onKeyEvent(k);
}
