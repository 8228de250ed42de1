// Delivers text into the focused application: snapshot of the user's clipboard, the text
// on it, the paste keystroke, and the snapshot put back 0.3 s later. Main thread only.
#pragma once

#include <QObject>
#include <chrono>
#include <memory>
#include <string>

#include "KeystrokeSender.h"
#include "SelectionStore.h"
#include "contracts/AbstractTextInjector.h"

class TextInjector : public AbstractTextInjector {
public:
    // Paste keystroke to the restoration: the target has fetched the text well before.
    static constexpr std::chrono::milliseconds defaultRestoreDelay{300};
    // Longest the snapshot may take: a hung clipboard owner must not freeze the program.
    static constexpr int snapshotBudgetMs = 500;

    // Uses the platform's selections and keystrokes.
    TextInjector();
    TextInjector(std::unique_ptr<SelectionStore> store, std::unique_ptr<KeystrokeSender> sender,
                 std::chrono::milliseconds restoreDelay = defaultRestoreDelay);
    ~TextInjector() override;

    void inject(const std::string& text) override;
    // Empties `selection` and writes the saved items back.
    void restorePasteboard(Selection selection, const SelectionItems& items);

private:
    std::unique_ptr<SelectionStore> store;
    std::unique_ptr<KeystrokeSender> sender;
    std::chrono::milliseconds restoreDelay;
    // Owns the pending restorations: they are dropped with the injector.
    std::unique_ptr<QObject> restorations;
};
