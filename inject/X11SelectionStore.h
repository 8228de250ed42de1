// The CLIPBOARD and PRIMARY selections on X11, on a private xcb connection read on the
// main thread: reading another owner's formats within a deadline (INCR included), and
// owning a selection to serve saved or new formats (TARGETS, TIMESTAMP, INCR for large
// data) for as long as this process runs or until another client takes it.
#pragma once

#include <xcb/xcb.h>

#include <QtGlobal>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "SelectionStore.h"
#include "X11Connection.h"

class QSocketNotifier;

class X11SelectionStore : public SelectionStore {
public:
    // Data above this size is served in INCR chunks of this size.
    static constexpr size_t incrChunkBytes = 256 * 1024;
    // Longest another owner's oversized INCR transfer is let run to its end, unread.
    static constexpr std::chrono::milliseconds incrDrainBudget{3000};

    // Longest the keeper is given to take over a selection.
    static constexpr std::chrono::milliseconds keeperStartBudget{3000};

    // `keeperProgram`: the clipboard keeper that handOver starts when no clipboard manager
    // runs; empty for none.
    explicit X11SelectionStore(std::string keeperProgram = {});
    ~X11SelectionStore() override;

    SelectionSnapshot snapshot(Selection selection, std::chrono::steady_clock::time_point deadline,
                               size_t byteLimit) override;
    void replace(Selection selection, const SelectionItems& items) override;
    void replaceWithText(Selection selection, const std::string& text,
                         const std::vector<std::pair<std::string, std::string>>& extra) override;
    HandOver handOver(Selection selection, std::chrono::steady_clock::time_point deadline) override;

    // The process id of the last keeper started, 0 for none.
    qint64 keeperPid() const { return lastKeeperPid; }
    // Whether this process serves `selection` now.
    bool serves(Selection selection);
    // Called when this process stops serving a selection it served (another client took
    // it) or the display connection breaks.
    std::function<void()> onLost;

private:
    using Clock = std::chrono::steady_clock;
    struct Owned {
        bool owned = false;
        xcb_timestamp_t time = XCB_CURRENT_TIME;
        SelectionItems items;
    };
    // A large item being handed to `requestor` piece by piece.
    struct Transfer {
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t type;
        uint8_t unitBits;
        std::string bytes;
        size_t offset;
    };
    using EventPtr = std::unique_ptr<xcb_generic_event_t, void (*)(void*)>;

    bool connect();
    xcb_atom_t atom(const std::string& name);
    std::string atomName(xcb_atom_t atom);
    xcb_atom_t selectionAtom(Selection selection) {
        return atom(selection == Selection::clipboard ? "CLIPBOARD" : "PRIMARY");
    }
    Owned& ownedFor(xcb_atom_t selection);
    xcb_timestamp_t serverTime();
    void clear(Selection selection);
    // One format of another owner's selection. Null when it is not read: `problem` then says
    // why, or stays empty when the owner refused the format (it then has none to lose).
    // `budget`: bytes the snapshot may still take; reduced by what is read.
    std::optional<SelectionItem> convert(xcb_atom_t selection, xcb_atom_t target,
                                         Clock::time_point deadline, size_t& budget,
                                         std::string& problem);
    // Writes `target` of what we own into `property` of `requestor`; false when we have none.
    bool answer(Owned& own, xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property);
    EventPtr waitFor(const std::function<bool(const xcb_generic_event_t*)>& wanted,
                     Clock::time_point deadline);
    void readEvents();
    void dispatch(const xcb_generic_event_t* event);
    void serve(const xcb_selection_request_event_t* request);
    void continueTransfer(const xcb_property_notify_event_t* event);
    // Starts the keeper with what we serve of `selection` and waits until it owns it.
    bool handToKeeper(xcb_atom_t selection, Owned& own, Clock::time_point deadline);

    std::string keeperProgram;
    qint64 lastKeeperPid = 0;
    X11Connection x11;
    xcb_window_t window = 0;
    std::unique_ptr<QSocketNotifier> notifier;
    std::map<std::string, xcb_atom_t> atoms;
    std::map<xcb_atom_t, std::string> names;
    Owned clipboard, primary;
    std::vector<Transfer> transfers;
};
