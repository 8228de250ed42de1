// Contract of text delivery into the focused application. Main thread only.
#pragma once

#include <string>

class AbstractTextInjector {
public:
    virtual ~AbstractTextInjector() = default;

    // Returns at once, never fails; the user's clipboard is put back shortly afterwards.
    virtual void inject(const std::string& text) = 0;
    // At quit: puts back what inject() has yet to, and hands the clipboard this process
    // serves to a clipboard manager when one runs, so that it outlives the process.
    virtual void handOverClipboard() {}
    // Puts `text` on the clipboard and leaves it there: nothing is pasted or put back.
    virtual void copyToClipboard(const std::string& text) { (void)text; }
    // Names the window that has the keyboard focus now, to tell whether two pastes went into
    // the same one; empty when the platform cannot tell.
    virtual std::string focusedWindow() { return {}; }
};
