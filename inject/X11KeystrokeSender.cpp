#include "X11KeystrokeSender.h"

#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "X11Connection.h"
#include "X11Keymap.h"

namespace {

// WM_CLASS of `window` or of its nearest ancestor that has one: (instance, class).
bool windowClassOf(xcb_connection_t* c, xcb_window_t window, std::string& instance,
                   std::string& windowClass) {
    for (int depth = 0; window != XCB_NONE && depth < 32; ++depth) {
        auto cookie = xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
        if (auto* reply = xcb_get_property_reply(c, cookie, nullptr)) {
            int length = xcb_get_property_value_length(reply);
            if (length > 0) {
                // "instance\0class\0"
                const char* value = static_cast<const char*>(xcb_get_property_value(reply));
                instance.assign(value, strnlen(value, length));
                size_t next = instance.size() + 1;
                if (int(next) < length)
                    windowClass.assign(value + next, strnlen(value + next, length - next));
                std::free(reply);
                return true;
            }
            std::free(reply);
        }
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        if (!tree) return false;
        xcb_window_t parent = tree->parent;
        bool atRoot = parent == tree->root;
        std::free(tree);
        if (atRoot) return false;
        window = parent;
    }
    return false;
}

}  // namespace

bool X11KeystrokeSender::connect() {
    if (x11.isOpen()) return true;
    if (!x11.open()) return false;
    root = x11.root();
    return true;
}

PasteChord X11KeystrokeSender::pasteChordForFocus() {
    if (!connect()) return PasteChord::controlV;
    auto* focus = xcb_get_input_focus_reply(x11.get(), xcb_get_input_focus(x11.get()), nullptr);
    if (!focus) return PasteChord::controlV;
    xcb_window_t window = focus->focus;
    std::free(focus);
    if (window == XCB_INPUT_FOCUS_POINTER_ROOT) {
        // Focus follows the pointer: the top-level window under it.
        auto* pointer =
            xcb_query_pointer_reply(x11.get(), xcb_query_pointer(x11.get(), root), nullptr);
        window = pointer ? pointer->child : XCB_NONE;
        std::free(pointer);
    }
    std::string instance, windowClass;
    if (window == XCB_NONE || !windowClassOf(x11.get(), window, instance, windowClass))
        return PasteChord::controlV;
    return pasteChordForWindowClass(instance, windowClass);
}

bool X11KeystrokeSender::sendPaste(PasteChord chord) {
    if (!connect()) return false;
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(x11.get(), &xcb_test_id);
    if (!xtest || !xtest->present) return false;
    X11Keymap keymap(x11.get());

    std::vector<xcb_keysym_t> chordKeysyms;
    switch (chord) {
        case PasteChord::controlV: chordKeysyms = {Keysym::controlL, Keysym::v}; break;
        case PasteChord::controlShiftV:
            chordKeysyms = {Keysym::controlL, Keysym::shiftL, Keysym::v};
            break;
        case PasteChord::shiftInsert: chordKeysyms = {Keysym::shiftL, Keysym::insert}; break;
    }
    std::vector<xcb_keycode_t> chordKeys;
    for (xcb_keysym_t keysym : chordKeysyms) {
        std::vector<xcb_keycode_t> codes = keymap.keycodesFor(keysym);
        if (codes.empty()) return false;
        chordKeys.push_back(codes.front());
    }

    // Modifier keys that are down now (Alt from the hotkey above all) are released
    // first, so that the application sees exactly the chord and nothing stays held.
    auto* keys = xcb_query_keymap_reply(x11.get(), xcb_query_keymap(x11.get()), nullptr);
    if (keys) {
        for (int code = 8; code < 256; ++code)
            if ((keys->keys[code / 8] & (1u << (code % 8))) && keymap.isModifierKey(code))
                xcb_test_fake_input(x11.get(), XCB_KEY_RELEASE, code, XCB_CURRENT_TIME,
                                    XCB_NONE, 0, 0, 0);
        std::free(keys);
    }

    for (xcb_keycode_t code : chordKeys)
        xcb_test_fake_input(x11.get(), XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    for (auto it = chordKeys.rbegin(); it != chordKeys.rend(); ++it)
        xcb_test_fake_input(x11.get(), XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);

    // A round trip: the server has processed the keystroke when this returns.
    auto* sync = xcb_get_input_focus_reply(x11.get(), xcb_get_input_focus(x11.get()), nullptr);
    bool posted = sync != nullptr;
    std::free(sync);
    return posted;
}
