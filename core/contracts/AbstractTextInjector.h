// Contract of text delivery into the focused application. Main thread only.
#pragma once

#include <string>

class AbstractTextInjector {
public:
    virtual ~AbstractTextInjector() = default;

    // Returns at once, never fails; the user's clipboard is put back shortly afterwards.
    virtual void inject(const std::string& text) = 0;
};
