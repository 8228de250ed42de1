#include "X11KeystrokeSender.h"

#include <xcb/xtest.h>

#include <QList>
#include <QString>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

#include "X11Connection.h"
#include "X11Keymap.h"
#include "XcbXkb.h"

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

// The keysym of each character of UTF-8 `text`: Latin-1 characters have keysyms of their
// own value, all others the Unicode keysym 0x1000000 + code point.
std::vector<xcb_keysym_t> keysymsOfText(const std::string& text) {
    std::vector<xcb_keysym_t> out;
    const QString decoded = QString::fromUtf8(text.data(), qsizetype(text.size()));
    for (char32_t cp : decoded.toUcs4()) {
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) continue;  // controls have no key
        out.push_back(cp <= 0xFF ? xcb_keysym_t(cp) : xcb_keysym_t(0x1000000 + cp));
    }
    return out;
}

struct XkbLocks {
    int group = 0;  // the effective group, 0 to 3
    bool capsLock = false;
};

// The keyboard's active group and whether Caps Lock is on; group 0 without XKB.
XkbLocks xkbLocks(xcb_connection_t* c) {
    XkbLocks locks;
    auto* use = xcb_xkb_use_extension_reply(
        c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr);
    const bool supported = use && use->supported;
    std::free(use);
    if (!supported) return locks;
    auto* state =
        xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr);
    if (!state) return locks;
    locks.group = state->group;
    locks.capsLock = (state->lockedMods & XCB_MOD_MASK_LOCK) != 0;
    std::free(state);
    return locks;
}

}  // namespace

bool X11KeystrokeSender::connect() {
    if (x11.isOpen()) return true;
    if (!x11.open()) return false;
    root = x11.root();
    return true;
}

xcb_window_t X11KeystrokeSender::focusWindow() {
    if (!connect()) return XCB_NONE;
    auto* focus = xcb_get_input_focus_reply(x11.get(), xcb_get_input_focus(x11.get()), nullptr);
    if (!focus) return XCB_NONE;
    xcb_window_t window = focus->focus;
    std::free(focus);
    if (window == XCB_INPUT_FOCUS_POINTER_ROOT) {
        // Focus follows the pointer: the top-level window under it.
        auto* pointer =
            xcb_query_pointer_reply(x11.get(), xcb_query_pointer(x11.get(), root), nullptr);
        window = pointer ? pointer->child : XCB_NONE;
        std::free(pointer);
    }
    return window;
}

std::string X11KeystrokeSender::focusedWindow() {
    const xcb_window_t window = focusWindow();
    return window == XCB_NONE ? std::string() : "x11:" + std::to_string(window);
}

PasteChord X11KeystrokeSender::pasteChordForFocus() {
    const xcb_window_t window = focusWindow();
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
    releaseHeldModifiers(keymap);

    for (xcb_keycode_t code : chordKeys) key(code, true);
    for (auto it = chordKeys.rbegin(); it != chordKeys.rend(); ++it) key(*it, false);

    // A round trip: the server has processed the keystroke when this returns.
    auto* sync = xcb_get_input_focus_reply(x11.get(), xcb_get_input_focus(x11.get()), nullptr);
    bool posted = sync != nullptr;
    std::free(sync);
    return posted;
}

void X11KeystrokeSender::key(xcb_keycode_t code, bool press) {
    xcb_test_fake_input(x11.get(), press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code,
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

void X11KeystrokeSender::releaseHeldModifiers(const X11Keymap& keymap) {
    auto* keys = xcb_query_keymap_reply(x11.get(), xcb_query_keymap(x11.get()), nullptr);
    if (!keys) return;
    for (int code = 8; code < 256; ++code)
        if ((keys->keys[code / 8] & (1u << (code % 8))) && keymap.isModifierKey(code))
            key(code, false);
    std::free(keys);
}

bool X11KeystrokeSender::typeText(const std::string& text) {
    if (!connect()) return false;
    xcb_connection_t* c = x11.get();
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
    if (!xtest || !xtest->present) return false;
    restoreKeymap();  // a previous typing's spare keys are free again

    const std::vector<xcb_keysym_t> keysyms = keysymsOfText(text);
    if (keysyms.empty()) return false;

    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_keycode_t minKey = setup->min_keycode;
    const int keyCount = setup->max_keycode - setup->min_keycode + 1;
    auto* map = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, minKey, uint8_t(keyCount)), nullptr);
    if (!map) return false;
    const int width = map->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    std::vector<xcb_keysym_t> table(syms, syms + size_t(keyCount) * size_t(width));
    std::free(map);
    X11Keymap keymap(c);

    // Keys are looked up in the active group: its columns are 2 g (plain) and 2 g + 1 (with
    // Shift) for the first two groups; other groups type everything through spare keys.
    const XkbLocks locks = xkbLocks(c);
    const int plainColumn = locks.group < 2 ? 2 * locks.group : -1;

    struct Stroke {
        xcb_keycode_t code;
        bool shift;
    };
    std::map<xcb_keysym_t, Stroke> strokes;
    std::vector<xcb_keysym_t> unbound;
    for (xcb_keysym_t sym : keysyms) {
        if (strokes.count(sym) ||
            std::find(unbound.begin(), unbound.end(), sym) != unbound.end())
            continue;
        std::optional<Stroke> found;
        for (int shift = 0; shift < 2 && !found && plainColumn >= 0; ++shift) {
            const int column = plainColumn + shift;
            if (column >= width) break;
            for (int k = 0; k < keyCount && !found; ++k)
                if (table[size_t(k) * size_t(width) + size_t(column)] == sym)
                    found = Stroke{xcb_keycode_t(minKey + k), shift == 1};
        }
        if (found) {
            strokes[sym] = *found;
        } else {
            unbound.push_back(sym);
        }
    }
    // Spare keys: no keysym at all, and no modifier role.
    std::vector<xcb_keycode_t> spare;
    for (int k = 0; k < keyCount; ++k) {
        const xcb_keycode_t code = xcb_keycode_t(minKey + k);
        const auto* row = table.data() + size_t(k) * size_t(width);
        if (std::all_of(row, row + width, [](xcb_keysym_t s) { return s == 0; }) &&
            !keymap.isModifierKey(code))
            spare.push_back(code);
    }
    if (unbound.size() > spare.size()) return false;
    std::vector<xcb_keycode_t> shiftKeys = keymap.keycodesFor(Keysym::shiftL);
    if (shiftKeys.empty() && std::any_of(strokes.begin(), strokes.end(),
                                         [](const auto& s) { return s.second.shift; }))
        return false;

    // One request per spare key: rewriting a range would also rewrite the keys between them,
    // and the server may then change their key types.
    std::vector<xcb_keysym_t> row(size_t(width), 0);
    for (size_t i = 0; i < unbound.size(); ++i) {
        row[0] = row[1 % size_t(width)] = unbound[i];
        xcb_change_keyboard_mapping(c, 1, spare[i], uint8_t(width), row.data());
        strokes[unbound[i]] = Stroke{spare[i], false};
        boundKeys.push_back(spare[i]);
    }
    boundWidth = width;

    releaseHeldModifiers(keymap);
    // Caps Lock would turn every letter to upper case: off for the typing, then on again.
    std::vector<xcb_keycode_t> capsKeys = keymap.keycodesFor(Keysym::capsLock);
    const bool toggleCaps = locks.capsLock && !capsKeys.empty();
    auto tapCapsLock = [&] {
        key(capsKeys.front(), true);
        key(capsKeys.front(), false);
    };
    if (toggleCaps) tapCapsLock();
    for (xcb_keysym_t sym : keysyms) {
        const Stroke& s = strokes[sym];
        if (s.shift) key(shiftKeys.front(), true);
        key(s.code, true);
        key(s.code, false);
        if (s.shift) key(shiftKeys.front(), false);
    }
    if (toggleCaps) tapCapsLock();

    // A round trip: the server has processed every key when this returns.
    auto* sync = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    bool typed = sync != nullptr;
    std::free(sync);
    return typed;
}

void X11KeystrokeSender::restoreKeymap() {
    if (boundKeys.empty()) return;
    if (x11.isOpen()) {
        std::vector<xcb_keysym_t> empty(size_t(boundWidth), 0);
        for (xcb_keycode_t code : boundKeys)
            xcb_change_keyboard_mapping(x11.get(), 1, code, uint8_t(boundWidth), empty.data());
        xcb_flush(x11.get());
    }
    boundKeys.clear();
}
