#include "X11SelectionStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryFile>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <poll.h>

#include "SelectionItemsFile.h"

namespace {

// Targets that describe the selection rather than hold its data; restoring them as data
// would list them twice.
constexpr std::array metaTargets = {"TARGETS",          "MULTIPLE",       "TIMESTAMP",
                                    "SAVE_TARGETS",     "DELETE",         "INSERT_SELECTION",
                                    "INSERT_PROPERTY"};
// Types that name server resources of the owner: meaningless once it has gone.
constexpr std::array resourceTypes = {"PIXMAP", "DRAWABLE", "WINDOW", "BITMAP", "COLORMAP"};

constexpr const char* kTooLarge = "more data than a snapshot may hold";

template <size_t N>
bool listed(const std::array<const char*, N>& names, const std::string& name) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

uint8_t eventType(const xcb_generic_event_t* e) { return e->response_type & 0x7f; }

}  // namespace

X11SelectionStore::X11SelectionStore(std::string keeperProgram)
    : keeperProgram(std::move(keeperProgram)) {}

X11SelectionStore::~X11SelectionStore() {
    notifier.reset();
}

bool X11SelectionStore::connect() {
    if (x11.isOpen()) return true;
    notifier.reset();
    atoms.clear();
    names.clear();
    clipboard = {};
    primary = {};
    transfers.clear();
    if (!x11.open()) return false;
    // An unmapped input-only window: requestor of conversions and owner of selections.
    window = xcb_generate_id(x11.get());
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(x11.get(), XCB_COPY_FROM_PARENT, window, x11.root(), -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x11.get());
    notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(x11.get()),
                                                 QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { readEvents(); });
    return true;
}

xcb_atom_t X11SelectionStore::atom(const std::string& name) {
    if (auto it = atoms.find(name); it != atoms.end()) return it->second;
    const xcb_atom_t a = x11::internAtom(x11.get(), name);
    if (a != XCB_ATOM_NONE) {
        atoms[name] = a;
        names[a] = name;
    }
    return a;
}

std::string X11SelectionStore::atomName(xcb_atom_t a) {
    if (auto it = names.find(a); it != names.end()) return it->second;
    auto* reply = xcb_get_atom_name_reply(x11.get(), xcb_get_atom_name(x11.get(), a), nullptr);
    if (!reply) return {};
    std::string name(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
    std::free(reply);
    names[a] = name;
    atoms[name] = a;
    return name;
}

X11SelectionStore::Owned& X11SelectionStore::ownedFor(xcb_atom_t selection) {
    return selection == atom("PRIMARY") ? primary : clipboard;
}

xcb_timestamp_t X11SelectionStore::serverTime() {
    // A zero-length append to our own window: its PropertyNotify carries the server time.
    xcb_atom_t probe = atom("_LUMVO_TIME");
    xcb_change_property(x11.get(), XCB_PROP_MODE_APPEND, window, probe, XCB_ATOM_STRING, 8, 0,
                        nullptr);
    xcb_flush(x11.get());
    EventPtr e = waitFor(
        [&](const xcb_generic_event_t* e) {
            if (eventType(e) != XCB_PROPERTY_NOTIFY) return false;
            auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
            return p->window == window && p->atom == probe;
        },
        Clock::now() + std::chrono::milliseconds(200));
    if (!e) return XCB_CURRENT_TIME;
    return reinterpret_cast<xcb_property_notify_event_t*>(e.get())->time;
}

X11SelectionStore::EventPtr X11SelectionStore::waitFor(
    const std::function<bool(const xcb_generic_event_t*)>& wanted, Clock::time_point deadline) {
    for (;;) {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(x11.get())) {
            EventPtr e(raw, std::free);
            if (wanted(e.get())) return e;
            // Others keep being served while this waits (we may own the other selection).
            dispatch(e.get());
        }
        if (xcb_connection_has_error(x11.get())) return EventPtr(nullptr, std::free);
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return EventPtr(nullptr, std::free);
        pollfd fd{xcb_get_file_descriptor(x11.get()), POLLIN, 0};
        ::poll(&fd, 1, int(left));
    }
}

std::optional<SelectionItem> X11SelectionStore::convert(xcb_atom_t selection, xcb_atom_t target,
                                                        Clock::time_point deadline,
                                                        size_t& budget, std::string& problem) {
    const std::string tooLarge = kTooLarge;
    const std::string tooSlow = "its owner did not hand it over in time";
    xcb_atom_t property = atom("_LUMVO_SELECTION");
    xcb_delete_property(x11.get(), window, property);
    xcb_convert_selection(x11.get(), window, selection, target, property, XCB_CURRENT_TIME);
    xcb_flush(x11.get());
    EventPtr e = waitFor(
        [&](const xcb_generic_event_t* e) {
            if (eventType(e) != XCB_SELECTION_NOTIFY) return false;
            auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e);
            return n->requestor == window && n->selection == selection && n->target == target;
        },
        deadline);
    if (!e) {
        problem = tooSlow;
        return std::nullopt;
    }
    if (reinterpret_cast<xcb_selection_notify_event_t*>(e.get())->property == XCB_ATOM_NONE)
        return std::nullopt;  // refused: the owner has no such data to lose

    // Reads (and deletes) the property when it fits the budget; -1 on an error, -2 when too
    // large. Its size is asked first, so that oversized data never reaches this process.
    auto read = [&](SelectionItem& item, xcb_atom_t& type) {
        auto* head = xcb_get_property_reply(
            x11.get(),
            xcb_get_property(x11.get(), 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
            nullptr);
        if (!head) return -1;
        const size_t size = head->bytes_after;
        std::free(head);
        if (size > budget) {
            xcb_delete_property(x11.get(), window, property);
            return -2;
        }
        auto cookie = xcb_get_property(x11.get(), 1, window, property, XCB_GET_PROPERTY_TYPE_ANY,
                                       0, UINT32_MAX / 4);
        auto* reply = xcb_get_property_reply(x11.get(), cookie, nullptr);
        if (!reply) return -1;
        type = reply->type;
        int length = xcb_get_property_value_length(reply);
        if (reply->format != 0) item.unitBits = reply->format;
        item.bytes.append(static_cast<const char*>(xcb_get_property_value(reply)), length);
        std::free(reply);
        budget -= std::min(budget, size_t(length));
        return length;
    };
    auto failed = [&](int result) {
        problem = result == -2 ? tooLarge : "its owner's data could not be read";
        return std::nullopt;
    };

    SelectionItem item;
    xcb_atom_t type = XCB_ATOM_NONE;
    if (int result = read(item, type); result < 0) return failed(result);
    if (type == XCB_ATOM_NONE) return failed(-1);
    if (type == atom("INCR")) {
        // The INCR value is a lower bound of the whole size.
        uint32_t announced = 0;
        if (item.bytes.size() >= 4) std::memcpy(&announced, item.bytes.data(), 4);
        budget += std::min<size_t>(item.bytes.size(), 4);
        // Reading (and deleting) the INCR property asked for the first piece; the owner
        // writes each next piece once the last one is deleted, ending with an empty one.
        auto nextPiece = [&](Clock::time_point until) {
            return waitFor(
                [&](const xcb_generic_event_t* e) {
                    if (eventType(e) != XCB_PROPERTY_NOTIFY) return false;
                    auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
                    return p->window == window && p->atom == property &&
                           p->state == XCB_PROPERTY_NEW_VALUE;
                },
                until);
        };
        // A transfer given up half-way leaves some owners (xclip) waiting for the next
        // deletion and answering no one else: the rest is let through, unread, for a while.
        auto drain = [&] {
            const Clock::time_point until = Clock::now() + incrDrainBudget;
            for (;;) {
                xcb_delete_property(x11.get(), window, property);
                xcb_flush(x11.get());
                EventPtr piece = nextPiece(until);
                if (!piece) return;
                auto* size = xcb_get_property_reply(
                    x11.get(),
                    xcb_get_property(x11.get(), 0, window, property, XCB_GET_PROPERTY_TYPE_ANY,
                                     0, 0),
                    nullptr);
                const bool last = !size || size->bytes_after == 0;
                std::free(size);
                if (last) {
                    xcb_delete_property(x11.get(), window, property);
                    xcb_flush(x11.get());
                    return;
                }
            }
        };
        if (announced > budget) {
            drain();
            return failed(-2);
        }
        item.bytes.clear();
        for (;;) {
            EventPtr piece = nextPiece(deadline);
            if (!piece) {
                problem = tooSlow;
                return std::nullopt;
            }
            xcb_atom_t pieceType = XCB_ATOM_NONE;
            int length = read(item, pieceType);
            if (length == -2) drain();
            if (length < 0) return failed(length);
            if (length == 0) break;
            type = pieceType;
        }
    }
    item.target = atomName(target);
    item.type = atomName(type);
    return item;
}

SelectionSnapshot X11SelectionStore::snapshot(Selection which, Clock::time_point deadline,
                                              size_t byteLimit) {
    SelectionSnapshot snap;
    if (!connect()) return snap;
    xcb_atom_t selection = selectionAtom(which);
    auto* owner = xcb_get_selection_owner_reply(
        x11.get(), xcb_get_selection_owner(x11.get(), selection), nullptr);
    xcb_window_t ownerWindow = owner ? owner->owner : XCB_NONE;
    std::free(owner);
    if (ownerWindow == XCB_NONE) return snap;
    // Our own entry (an injection 0.1 s ago): asking ourselves would only wait.
    Owned& own = ownedFor(selection);
    if (ownerWindow == window) {
        if (own.owned) snap.items = own.items;
        return snap;
    }

    size_t budget = byteLimit;
    std::string problem;
    std::optional<SelectionItem> targets = convert(selection, atom("TARGETS"), deadline, budget,
                                                   problem);
    if (!targets || targets->unitBits != 32) {
        snap.incomplete = problem.empty() ? "its owner lists no formats" : problem;
        return snap;
    }
    budget = byteLimit;
    std::vector<xcb_atom_t> listed(targets->bytes.size() / 4);
    std::memcpy(listed.data(), targets->bytes.data(), listed.size() * 4);
    for (xcb_atom_t target : listed) {
        std::string name = atomName(target);
        if (name.empty() || ::listed(metaTargets, name)) continue;
        if (std::any_of(snap.items.begin(), snap.items.end(),
                        [&](auto& i) { return i.target == name; }))
            continue;
        std::optional<SelectionItem> item = convert(selection, target, deadline, budget, problem);
        if (!problem.empty()) {
            snap.incomplete = name + ": " + problem;
            if (problem == kTooLarge)
                snap.incomplete += " (" +
                                   (byteLimit >= (1 << 20) ? std::to_string(byteLimit >> 20) + " MB"
                                                           : std::to_string(byteLimit >> 10) + " KB") +
                                   ")";
            break;
        }
        if (item && !::listed(resourceTypes, item->type)) snap.items.push_back(std::move(*item));
    }
    QTimer::singleShot(0, notifier.get(), [this] { readEvents(); });
    return snap;
}

void X11SelectionStore::clear(Selection which) {
    xcb_atom_t selection = selectionAtom(which);
    Owned& own = ownedFor(selection);
    own = {};
    xcb_set_selection_owner(x11.get(), XCB_NONE, selection, serverTime());
}

void X11SelectionStore::replace(Selection which, const SelectionItems& items) {
    if (!connect()) return;
    clear(which);
    if (!items.empty()) {
        xcb_atom_t selection = selectionAtom(which);
        Owned& own = ownedFor(selection);
        own.time = serverTime();
        own.items = items;
        xcb_set_selection_owner(x11.get(), window, selection, own.time);
        // A round trip: the server has made us the owner before anyone is told to paste.
        auto* owner = xcb_get_selection_owner_reply(
            x11.get(), xcb_get_selection_owner(x11.get(), selection), nullptr);
        own.owned = owner && owner->owner == window;
        std::free(owner);
        if (!own.owned) own.items.clear();
    }
    xcb_flush(x11.get());
    QTimer::singleShot(0, notifier.get(), [this] { readEvents(); });
}

void X11SelectionStore::replaceWithText(
    Selection which, const std::string& text,
    const std::vector<std::pair<std::string, std::string>>& extra) {
    // STRING is Latin-1; characters outside it become '?'.
    QByteArray latin1Bytes = QString::fromUtf8(text.data(), qsizetype(text.size())).toLatin1();
    std::string latin1(latin1Bytes.constData(), latin1Bytes.size());
    SelectionItems items = {{"UTF8_STRING", "UTF8_STRING", 8, text},
                            {"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, text},
                            {"text/plain", "text/plain", 8, text},
                            {"TEXT", "UTF8_STRING", 8, text},
                            {"STRING", "STRING", 8, latin1}};
    for (const auto& [mime, bytes] : extra) items.push_back({mime, mime, 8, bytes});
    replace(which, items);
}

void X11SelectionStore::readEvents() {
    if (!x11.get()) return;
    while (xcb_generic_event_t* raw = xcb_poll_for_event(x11.get())) {
        EventPtr e(raw, std::free);
        dispatch(e.get());
    }
    // A lost server leaves the socket readable for ever: stop watching it; the next call
    // connects again.
    if (xcb_connection_has_error(x11.get()) && notifier) {
        notifier->setEnabled(false);
        if (onLost) onLost();
    }
}

void X11SelectionStore::dispatch(const xcb_generic_event_t* e) {
    switch (eventType(e)) {
        case XCB_SELECTION_REQUEST:
            serve(reinterpret_cast<const xcb_selection_request_event_t*>(e));
            break;
        case XCB_SELECTION_CLEAR: {
            auto* c = reinterpret_cast<const xcb_selection_clear_event_t*>(e);
            // A clear may come from our own clear-then-write: keep what we own now.
            auto* owner = xcb_get_selection_owner_reply(
                x11.get(), xcb_get_selection_owner(x11.get(), c->selection), nullptr);
            bool stillOurs = owner && owner->owner == window;
            std::free(owner);
            if (!stillOurs && ownedFor(c->selection).owned) {
                ownedFor(c->selection) = {};
                if (onLost) onLost();
            }
            break;
        }
        case XCB_PROPERTY_NOTIFY:
            continueTransfer(reinterpret_cast<const xcb_property_notify_event_t*>(e));
            break;
        default: break;
    }
}

bool X11SelectionStore::answer(Owned& own, xcb_window_t requestor, xcb_atom_t target,
                               xcb_atom_t property) {
    if (target == atom("TARGETS")) {
        // MULTIPLE is served but not listed: Qt applications listing it paste nothing.
        std::vector<xcb_atom_t> list{atom("TARGETS"), atom("TIMESTAMP")};
        for (const SelectionItem& item : own.items) list.push_back(atom(item.target));
        xcb_change_property(x11.get(), XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM,
                            32, list.size(), list.data());
        return true;
    }
    if (target == atom("TIMESTAMP")) {
        xcb_change_property(x11.get(), XCB_PROP_MODE_REPLACE, requestor, property,
                            XCB_ATOM_INTEGER, 32, 1, &own.time);
        return true;
    }
    std::string name = atomName(target);
    auto it = std::find_if(own.items.begin(), own.items.end(),
                           [&](const SelectionItem& i) { return i.target == name; });
    if (it == own.items.end()) return false;
    const uint8_t unitBytes = std::max<uint8_t>(it->unitBits / 8, 1);
    if (it->bytes.size() > incrChunkBytes) {
        uint32_t size = it->bytes.size();
        uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(x11.get(), requestor, XCB_CW_EVENT_MASK, &mask);
        xcb_change_property(x11.get(), XCB_PROP_MODE_REPLACE, requestor, property, atom("INCR"),
                            32, 1, &size);
        std::erase_if(transfers, [&](const Transfer& t) {
            return t.requestor == requestor && t.property == property;
        });
        transfers.push_back({requestor, property, atom(it->type), it->unitBits, it->bytes, 0});
    } else {
        xcb_change_property(x11.get(), XCB_PROP_MODE_REPLACE, requestor, property, atom(it->type),
                            it->unitBits, it->bytes.size() / unitBytes, it->bytes.data());
    }
    return true;
}

void X11SelectionStore::serve(const xcb_selection_request_event_t* request) {
    xcb_atom_t property = request->property != XCB_ATOM_NONE ? request->property : request->target;
    Owned& own = ownedFor(request->selection);
    bool answered = false;
    if (own.owned && request->owner == window) {
        if (request->target == atom("MULTIPLE")) {
            // (target, property) pairs in the requestor's property; a pair whose target we
            // cannot give gets None as its property. Clipboard managers read this way.
            auto* pairs = xcb_get_property_reply(
                x11.get(),
                xcb_get_property(x11.get(), 0, request->requestor, request->property,
                                 XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
                nullptr);
            if (request->property != XCB_ATOM_NONE && pairs && pairs->format == 32) {
                const int count = xcb_get_property_value_length(pairs) / 4;
                std::vector<xcb_atom_t> list(static_cast<const xcb_atom_t*>(
                                                 xcb_get_property_value(pairs)),
                                             static_cast<const xcb_atom_t*>(
                                                 xcb_get_property_value(pairs)) +
                                                 count);
                for (int i = 0; i + 1 < count; i += 2)
                    if (!answer(own, request->requestor, list[i], list[i + 1]))
                        list[i + 1] = XCB_ATOM_NONE;
                xcb_change_property(x11.get(), XCB_PROP_MODE_REPLACE, request->requestor,
                                    request->property, pairs->type, 32, list.size(), list.data());
                answered = true;
            }
            std::free(pairs);
        } else {
            answered = answer(own, request->requestor, request->target, property);
        }
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request->time;
    notify.requestor = request->requestor;
    notify.selection = request->selection;
    notify.target = request->target;
    notify.property = answered ? property : xcb_atom_t(XCB_ATOM_NONE);
    xcb_send_event(x11.get(), 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
    xcb_flush(x11.get());
}

HandOver X11SelectionStore::handOver(Selection which, Clock::time_point deadline) {
    if (!x11.isOpen()) return HandOver::notOwned;
    readEvents();  // a pending SelectionClear: someone else owns it now
    xcb_atom_t selection = selectionAtom(which);
    Owned& own = ownedFor(selection);
    if (!own.owned) return HandOver::notOwned;
    const xcb_atom_t manager = atom("CLIPBOARD_MANAGER");
    auto* managerOwner = xcb_get_selection_owner_reply(
        x11.get(), xcb_get_selection_owner(x11.get(), manager), nullptr);
    const bool managed = managerOwner && managerOwner->owner != XCB_NONE;
    std::free(managerOwner);
    // Clipboard managers save the clipboard only (freedesktop ClipboardManager protocol).
    if (!managed || which != Selection::clipboard)
        return handToKeeper(selection, own, deadline) ? HandOver::toKeeper : HandOver::stillOwned;

    // The targets to save go in a property of ours; the manager then reads them from us as
    // any requestor would and answers SAVE_TARGETS once it has them.
    const xcb_atom_t property = atom("_LUMVO_SAVE_TARGETS");
    std::vector<xcb_atom_t> targets;
    for (const SelectionItem& item : own.items) targets.push_back(atom(item.target));
    xcb_change_property(x11.get(), XCB_PROP_MODE_REPLACE, window, property, XCB_ATOM_ATOM, 32,
                        targets.size(), targets.data());
    const xcb_atom_t saveTargets = atom("SAVE_TARGETS");
    xcb_convert_selection(x11.get(), window, manager, saveTargets, property, own.time);
    xcb_flush(x11.get());
    EventPtr e = waitFor(
        [&](const xcb_generic_event_t* e) {
            if (eventType(e) != XCB_SELECTION_NOTIFY) return false;
            auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e);
            return n->requestor == window && n->selection == manager && n->target == saveTargets;
        },
        deadline);
    if (e && reinterpret_cast<xcb_selection_notify_event_t*>(e.get())->property != XCB_ATOM_NONE)
        return HandOver::toManager;
    return handToKeeper(selection, own, deadline) ? HandOver::toKeeper : HandOver::stillOwned;
}

bool X11SelectionStore::serves(Selection which) {
    if (!x11.isOpen()) return false;
    readEvents();
    return ownedFor(selectionAtom(which)).owned;
}

bool X11SelectionStore::handToKeeper(xcb_atom_t selection, Owned& own,
                                     Clock::time_point deadline) {
    if (keeperProgram.empty() || own.items.empty() || !QFileInfo(QString::fromStdString(keeperProgram)).isExecutable())
        return false;
    // The items go through a private file that the keeper removes once it has read it.
    QTemporaryFile file(QDir::tempPath() + "/lumvo-clipboard-XXXXXX");
    file.setAutoRemove(false);
    if (!file.open()) return false;
    const std::string bytes = encodeSelectionItems(own.items);
    const bool written = file.write(bytes.data(), qint64(bytes.size())) == qint64(bytes.size());
    file.close();
    QStringList arguments{file.fileName(), atomName(selection) == "PRIMARY" ? "primary" : "clipboard"};
    if (!written || !QProcess::startDetached(QString::fromStdString(keeperProgram), arguments,
                                             QString(), &lastKeeperPid)) {
        QFile::remove(file.fileName());
        return false;
    }
    // Served until the keeper owns it, so that the selection is never empty in between.
    const Clock::time_point until = std::min(deadline, Clock::now() + keeperStartBudget);
    EventPtr e = waitFor(
        [&](const xcb_generic_event_t* e) {
            return eventType(e) == XCB_SELECTION_CLEAR &&
                   reinterpret_cast<const xcb_selection_clear_event_t*>(e)->selection == selection;
        },
        until);
    if (!e) return false;
    own = {};
    // The keeper empties the selection before it takes it: served again once it owns it.
    for (;;) {
        auto* owner = xcb_get_selection_owner_reply(
            x11.get(), xcb_get_selection_owner(x11.get(), selection), nullptr);
        const bool taken = owner && owner->owner != XCB_NONE;
        std::free(owner);
        if (taken) return true;
        if (Clock::now() >= until) return false;
        ::poll(nullptr, 0, 10);
    }
}

void X11SelectionStore::continueTransfer(const xcb_property_notify_event_t* event) {
    if (event->state != XCB_PROPERTY_DELETE) return;
    auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) {
        return t.requestor == event->window && t.property == event->atom;
    });
    if (it == transfers.end()) return;
    const uint8_t unitBytes = std::max<uint8_t>(it->unitBits / 8, 1);
    size_t length = std::min(incrChunkBytes, it->bytes.size() - it->offset);
    // The last piece is empty and ends the transfer.
    xcb_change_property(x11.get(), XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type,
                        it->unitBits, length / unitBytes, it->bytes.data() + it->offset);
    it->offset += length;
    if (length == 0) {
        uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(x11.get(), it->requestor, XCB_CW_EVENT_MASK, &none);
        transfers.erase(it);
    }
    xcb_flush(x11.get());
}
