#include "TextInjector.h"

#include <QTimer>
#include <utility>
#include <vector>

#include "InjectPlatformFactory.h"

TextInjector::TextInjector() : TextInjector(makeSelectionStore(), makeKeystrokeSender()) {}

TextInjector::TextInjector(std::unique_ptr<SelectionStore> store,
                           std::unique_ptr<KeystrokeSender> sender,
                           std::chrono::milliseconds restoreDelay)
    : store(std::move(store)),
      sender(std::move(sender)),
      restoreDelay(restoreDelay),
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
    std::vector<std::pair<Selection, SelectionItems>> saved;
    for (Selection s : selections) saved.emplace_back(s, store->snapshot(s, deadline));

    // Clipboard managers that honour the hint keep dictated text out of their history.
    for (Selection s : selections)
        store->replaceWithText(s, text, {{"x-kde-passwordManagerHint", "secret"}});

    // A keystroke that could not be posted pastes nothing; the restoration still runs.
    sender->sendPaste(chord);

    QTimer::singleShot(restoreDelay, restorations.get(), [this, saved = std::move(saved)] {
        for (const auto& [selection, items] : saved) restorePasteboard(selection, items);
    });
}

void TextInjector::restorePasteboard(Selection selection, const SelectionItems& items) {
    store->replace(selection, items);
}
