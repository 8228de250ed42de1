// Platform seam of the text injector: the user's copy-and-paste selections (the clipboard,
// and the primary selection that some terminals paste), read with a deadline and written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

enum class Selection { clipboard, primary };

// One format of a selection: its name (a MIME type or a platform target such as
// UTF8_STRING), the platform's type tag for the bytes, the bits per unit, and the bytes.
struct SelectionItem {
    std::string target;
    std::string type;
    uint8_t unitBits = 8;
    std::string bytes;

    bool operator==(const SelectionItem&) const = default;
};
using SelectionItems = std::vector<SelectionItem>;

// A selection's formats as read, and whether that is all of it.
struct SelectionSnapshot {
    SelectionItems items;
    // Empty when every listed format was read; otherwise why not (its owner did not answer
    // in time, it holds more than the limit, ...): putting back `items` would lose the rest.
    std::string incomplete;
    bool complete() const { return incomplete.empty(); }
};

// What became of a selection at quit.
enum class HandOver {
    notOwned,        // this process did not serve it
    toManager,       // a clipboard manager copied it and keeps it once this process is gone
    toKeeper,        // a helper process serves it until another client takes the selection
    stillOwned,      // nobody took it: it goes when this process does
};

class SelectionStore {
public:
    virtual ~SelectionStore() = default;

    // Every format the selection lists with its bytes, in the listed order, read before
    // `deadline` (a hung owner must not freeze the caller) and `byteLimit` bytes in all; stops
    // at the first format that cannot be read whole within them. Main thread.
    virtual SelectionSnapshot snapshot(Selection selection,
                                       std::chrono::steady_clock::time_point deadline,
                                       size_t byteLimit) = 0;
    // Empties the selection, then (when `items` is not empty) serves exactly `items`.
    virtual void replace(Selection selection, const SelectionItems& items) = 0;
    // Empties the selection, then serves `text` (UTF-8) as plain text in every text format
    // of the platform, plus the `extra` (MIME type, bytes) pairs.
    virtual void replaceWithText(Selection selection, const std::string& text,
                                 const std::vector<std::pair<std::string, std::string>>& extra) = 0;
    // At quit: when this process serves `selection`, hands it over so that it outlives the
    // process: to a clipboard manager when one runs (it copies what is served before
    // `deadline`), else to a helper process that serves it until another client takes it.
    virtual HandOver handOver(Selection selection,
                              std::chrono::steady_clock::time_point deadline) = 0;
};
