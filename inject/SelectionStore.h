// Platform seam of the text injector: the user's copy-and-paste selections (the clipboard,
// and the primary selection that some terminals paste), read with a deadline and written.
#pragma once

#include <chrono>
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

class SelectionStore {
public:
    virtual ~SelectionStore() = default;

    // Every format the selection lists with its bytes, in the listed order; what could not
    // be read before `deadline` (a hung owner) is left out. Main thread.
    virtual SelectionItems snapshot(Selection selection,
                                    std::chrono::steady_clock::time_point deadline) = 0;
    // Empties the selection, then (when `items` is not empty) serves exactly `items`.
    virtual void replace(Selection selection, const SelectionItems& items) = 0;
    // Empties the selection, then serves `text` (UTF-8) as plain text in every text format
    // of the platform, plus the `extra` (MIME type, bytes) pairs.
    virtual void replaceWithText(Selection selection, const std::string& text,
                                 const std::vector<std::pair<std::string, std::string>>& extra) = 0;
};
