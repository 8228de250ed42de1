#include "TextInjector.h"

#include <QTimer>
#include <algorithm>

#include "InjectPlatformFactory.h"
#include "Log.h"

namespace {
const char* nameOf(Selection s) { return s == Selection::clipboard ? "clipboard" : "primary"; }
}  // namespace

TextInjector::TextInjector() : TextInjector(makeSelectionStore(), makeKeystrokeSender()) {}

TextInjector::TextInjector(std::unique_ptr<SelectionStore> store,
                           std::unique_ptr<KeystrokeSender> sender,
                           std::chrono::milliseconds restoreDelay, size_t snapshotLimit)
    : store(std::move(store)),
      sender(std::move(sender)),
      restoreDelay(restoreDelay),
      snapshotLimit(snapshotLimit),
      restorations(new QObject) {}

TextInjector::~TextInjector() = default;

void TextInjector::inject(const std::string& text) {
    if (text.empty()) return;

    // Terminals that paste with Shift+Insert read the primary selection: it carries the
    // text too and is put back like the clipboard.
    PasteChord chord = sender->pasteChordForFocus();
    std::vector<Selection> selections{Selection::clipboard};
    if (chord == PasteChord::shiftInsert) selections.push_back(Selection::primary);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(snapshotBudgetMs);
    auto restoration = std::make_shared<Restoration>();
    for (Selection s : selections) {
        SelectionSnapshot snap = store->snapshot(s, deadline, snapshotLimit);
        // What cannot be put back whole is not taken over: the user's content stays where it
        // is, with its owner.
        if (!snap.complete()) return typeInstead(text, std::string(nameOf(s)) + ": " + snap.incomplete);
        restoration->saved.emplace_back(s, std::move(snap.items));
    }

    // Clipboard managers that honour the hint keep dictated text out of their history.
    for (Selection s : selections)
        store->replaceWithText(s, text, {{"x-kde-passwordManagerHint", "secret"}});

    // A keystroke that could not be posted pastes nothing; the restoration still runs.
    sender->sendPaste(chord);

    pending.push_back(restoration);
    QTimer::singleShot(restoreDelay, restorations.get(),
                       [this, restoration] { restore(*restoration); });
}

void TextInjector::typeInstead(const std::string& text, const std::string& why) {
    logLine("[Lumvo] Clipboard left as it is (" + why + "); typing the text instead");
    if (sender->typeText(text)) {
        QTimer::singleShot(keymapRestoreDelay, restorations.get(),
                           [this] { sender->restoreKeymap(); });
        return;
    }
    logLine("[Lumvo] The text could not be typed either: nothing was pasted (the text is in "
            "the \"Transcribed\" line)");
}

void TextInjector::restore(Restoration& restoration) {
    if (restoration.done) return;
    restoration.done = true;
    for (const auto& [selection, items] : restoration.saved) restorePasteboard(selection, items);
    std::erase_if(pending, [](const auto& r) { return r->done; });
}

void TextInjector::restorePasteboard(Selection selection, const SelectionItems& items) {
    store->replace(selection, items);
}

void TextInjector::copyToClipboard(const std::string& text) {
    for (auto restoration : std::vector(pending)) restore(*restoration);
    store->replaceWithText(Selection::clipboard, text, {});
}

std::string TextInjector::focusedWindow() { return sender->focusedWindow(); }

void TextInjector::handOverClipboard() {
    // The user's content goes back before anything is handed over.
    for (auto restoration : std::vector(pending)) restore(*restoration);
    sender->restoreKeymap();
    switch (store->handOver(Selection::clipboard,
                            std::chrono::steady_clock::now() + handOverBudget)) {
        case HandOver::notOwned: break;
        case HandOver::toManager:
            logLine("[Lumvo] Clipboard handed to the clipboard manager");
            break;
        case HandOver::toKeeper:
            logLine("[Lumvo] Clipboard handed to lumvo-clipboard-keeper, which serves it until "
                    "something else is copied");
            break;
        case HandOver::stillOwned:
            logLine("[Lumvo] Nothing took over the clipboard: what Lumvo put back on it goes when "
                    "Lumvo quits");
            break;
    }
}
