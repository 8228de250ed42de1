// Delivers text into the focused application: snapshot of the user's clipboard, the text
// on it, the paste keystroke, and the snapshot put back 0.3 s later. A clipboard whose
// snapshot cannot hold all of it is left alone and the text is typed instead. Main thread
// only.
#pragma once

#include <QObject>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KeystrokeSender.h"
#include "SelectionStore.h"
#include "contracts/AbstractTextInjector.h"

class TextInjector : public AbstractTextInjector {
public:
    // Paste keystroke to the restoration: the target has fetched the text well before.
    static constexpr std::chrono::milliseconds defaultRestoreDelay{300};
    // Longest the snapshot may take: a hung clipboard owner must not freeze the program.
    static constexpr int snapshotBudgetMs = 500;
    // Most bytes a snapshot holds, all formats together. A clipboard holding more (a large
    // image in several encodings, say) is not taken over: the text is typed instead.
    static constexpr size_t defaultSnapshotLimit = size_t(32) << 20;
    // Typed text to giving the spare keys back: the application has read the keys before.
    static constexpr std::chrono::milliseconds keymapRestoreDelay{1000};
    // Longest a clipboard manager is given at quit to copy what this process serves.
    static constexpr std::chrono::milliseconds handOverBudget{3000};

    // Uses the platform's selections and keystrokes.
    TextInjector();
    TextInjector(std::unique_ptr<SelectionStore> store, std::unique_ptr<KeystrokeSender> sender,
                 std::chrono::milliseconds restoreDelay = defaultRestoreDelay,
                 size_t snapshotLimit = defaultSnapshotLimit);
    ~TextInjector() override;

    void inject(const std::string& text) override;
    // Runs the restorations still pending, then hands the clipboard this process serves to
    // a clipboard manager when one runs, else to the clipboard keeper. Logs what became of it.
    void handOverClipboard() override;
    // Pending restorations run first, so that the copy is not overwritten by one of them.
    void copyToClipboard(const std::string& text) override;
    std::string focusedWindow() override;
    // Empties `selection` and writes the saved items back.
    void restorePasteboard(Selection selection, const SelectionItems& items);

private:
    struct Restoration {
        std::vector<std::pair<Selection, SelectionItems>> saved;
        bool done = false;
    };
    void restore(Restoration& restoration);
    // The clipboard is left as it is (`why`); the text goes in as key presses.
    void typeInstead(const std::string& text, const std::string& why);

    std::unique_ptr<SelectionStore> store;
    std::unique_ptr<KeystrokeSender> sender;
    std::chrono::milliseconds restoreDelay;
    size_t snapshotLimit;
    std::vector<std::shared_ptr<Restoration>> pending;  // in the order they come due
    // Owns the timers of the pending restorations: they are dropped with the injector.
    std::unique_ptr<QObject> restorations;
};
