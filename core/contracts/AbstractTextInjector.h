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
};
