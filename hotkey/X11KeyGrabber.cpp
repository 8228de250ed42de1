#include "X11KeyGrabber.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cstdlib>

#include "XcbXkb.h"

namespace {

// Every key this listener can grab, as keysyms.
xcb_keysym_t keysymOf(GrabKey key) { return key == GrabKey::space ? Keysym::space : 0; }

}  // namespace

X11KeyGrabber::X11KeyGrabber() = default;

X11KeyGrabber::~X11KeyGrabber() {
    release();
    notifier.reset();
}

bool X11KeyGrabber::connect() {
    if (x11.isOpen()) return true;
    notifier.reset();
    if (!x11.open()) return false;
    root = x11.root();
    return true;
}

bool X11KeyGrabber::enableDetectableAutoRepeat() {
    auto useCookie = xcb_xkb_use_extension(x11.get(), XCB_XKB_MAJOR_VERSION,
                                           XCB_XKB_MINOR_VERSION);
    auto* use = xcb_xkb_use_extension_reply(x11.get(), useCookie, nullptr);
    bool supported = use && use->supported;
    std::free(use);
    if (!supported) return false;
    // Held keys then give press, press, ..., release instead of press/release pairs.
    const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    auto cookie = xcb_xkb_per_client_flags(x11.get(), XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0,
                                           0, 0);
    auto* reply = xcb_xkb_per_client_flags_reply(x11.get(), cookie, nullptr);
    bool on = reply && (reply->value & flag);
    std::free(reply);
    return on;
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

bool X11KeyGrabber::grab(GrabKey key, uint32_t modifiers) {
    release();
    if (!connect() || !enableDetectableAutoRepeat()) return false;

    keymap = std::make_unique<X11Keymap>(x11.get());
    grabbedKey = key;
    grabbedKeycodes = keymap->keycodesFor(keysymOf(key));
    if (grabbedKeycodes.empty()) return false;
    if (uint16_t m = keymap->maskFor(Keysym::altL)) altMask = m;
    else if (uint16_t r = keymap->maskFor(Keysym::altR)) altMask = r;
    if (uint16_t m = keymap->maskFor(Keysym::superL)) superMask = m;
    uint16_t numLockMask = keymap->maskFor(Keysym::numLock);
    if (numLockMask == 0) numLockMask = XCB_MOD_MASK_2;

    const uint16_t required = xMaskFor(modifiers);
    std::vector<uint16_t> ignoredBits;
    for (uint16_t bit : {uint16_t(XCB_MOD_MASK_SHIFT), uint16_t(XCB_MOD_MASK_CONTROL), superMask,
                         uint16_t(XCB_MOD_MASK_LOCK), numLockMask})
        if (!(bit & required) &&
            std::find(ignoredBits.begin(), ignoredBits.end(), bit) == ignoredBits.end())
            ignoredBits.push_back(bit);

    // One grab per keycode and per combination of the ignored modifiers.
    std::vector<std::pair<Grab, xcb_void_cookie_t>> requests;
    for (xcb_keycode_t keycode : grabbedKeycodes)
        for (uint32_t combo = 0; combo < (1u << ignoredBits.size()); ++combo) {
            uint16_t mask = required;
            for (size_t i = 0; i < ignoredBits.size(); ++i)
                if (combo & (1u << i)) mask |= ignoredBits[i];
            auto cookie = xcb_grab_key_checked(x11.get(), 0, root, mask, keycode,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            requests.push_back({{keycode, mask}, cookie});
        }
    bool refused = false;
    for (auto& [g, cookie] : requests) {
        // BadAccess (10): another client holds this chord.
        if (xcb_generic_error_t* error = xcb_request_check(x11.get(), cookie)) {
            refused = true;
            std::free(error);
        } else {
            grabs.push_back(g);
        }
    }
    if (refused) {
        release();
        return false;
    }

    notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(x11.get()),
                                                 QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { readEvents(); });
    // Events may already sit in xcb's queue, where the notifier does not see them.
    readEvents();
    return true;
}

void X11KeyGrabber::release() {
    if (!x11.get()) return;
    notifier.reset();
    for (const Grab& g : grabs) xcb_ungrab_key(x11.get(), g.keycode, root, g.mask);
    // A grab that is active (the key still held) ends here too.
    if (!grabs.empty()) xcb_ungrab_keyboard(x11.get(), XCB_CURRENT_TIME);
    grabs.clear();
    // A round trip: every grab is gone on the server when this returns.
    std::free(xcb_get_input_focus_reply(x11.get(), xcb_get_input_focus(x11.get()), nullptr));
    // Drop what was delivered before the ungrab: nobody listens any more.
    while (xcb_generic_event_t* event = xcb_poll_for_event(x11.get())) std::free(event);
}

void X11KeyGrabber::readEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(x11.get())) {
        uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE)
            handleKeyEvent(reinterpret_cast<xcb_key_press_event_t*>(event), type == XCB_KEY_PRESS);
        std::free(event);
    }
    // A lost server leaves the socket readable for ever: stop watching it. The grabs died
    // with the x11.get().
    if (xcb_connection_has_error(x11.get()) && notifier) {
        notifier->setEnabled(false);
        grabs.clear();
    }
}

void X11KeyGrabber::handleKeyEvent(const xcb_key_press_event_t* event, bool press) {
    if (!onKeyEvent) return;
    KeyEvent k;
    bool hotkeyKey = std::find(grabbedKeycodes.begin(), grabbedKeycodes.end(), event->detail) !=
                     grabbedKeycodes.end();
    if (hotkeyKey) {
        k.key = grabbedKey;
        k.type = press ? KeyEventType::keyDown : KeyEventType::keyUp;
    } else if (keymap->isModifierKey(event->detail)) {
        k.key = GrabKey::modifier;
        k.type = KeyEventType::flagsChanged;
    } else {
        k.key = GrabKey::other;
        k.type = press ? KeyEventType::keyDown : KeyEventType::keyUp;
    }
    k.modifiers = flagsFor(event->state);
    // Under an X11 grab every delivered event is consumed whatever the verdict: passing
    // it on is not possible (keys typed during a hold do not reach the application).
    onKeyEvent(k);
}
