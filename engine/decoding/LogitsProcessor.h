// Rules that mask logits before a token is chosen; each rule is one small class.
#pragma once

#include <vector>

namespace engine {

class LogitsProcessor {
public:
    virtual ~LogitsProcessor() = default;
    // tokens: the whole sequence so far (prompt included); sampleBegin: index of the first
    // generated token. logits: (vocab), modified in place (masked entries set to -inf).
    virtual void apply(const std::vector<int>& tokens, int sampleBegin, std::vector<float>& logits) = 0;
};

// Whisper's timestamp rules: timestamps come in pairs, never decrease, open the text, and win
// when their total probability exceeds that of every single text token.
class TimestampRules : public LogitsProcessor {
public:
    // maxInitialTimestampIndex < 0: no limit on the first timestamp.
    TimestampRules(int endOfText, int noTimestamps, int timestampBegin,
                   int maxInitialTimestampIndex = -1)
        : endOfText_(endOfText),
          noTimestamps_(noTimestamps),
          timestampBegin_(timestampBegin),
          maxInitialTimestampIndex_(maxInitialTimestampIndex) {}
    void apply(const std::vector<int>& tokens, int sampleBegin, std::vector<float>& logits) override;

private:
    int endOfText_, noTimestamps_, timestampBegin_, maxInitialTimestampIndex_;
};

// Masks a fixed list of token ids at every step.
class SuppressTokens : public LogitsProcessor {
public:
    explicit SuppressTokens(std::vector<int> ids) : ids_(std::move(ids)) {}
    void apply(const std::vector<int>& tokens, int sampleBegin, std::vector<float>& logits) override;

private:
    std::vector<int> ids_;
};

// At the first generated position, masks the blank token and end-of-text.
class SuppressBlank : public LogitsProcessor {
public:
    SuppressBlank(std::vector<int> blankIds, int endOfText)
        : blankIds_(std::move(blankIds)), endOfText_(endOfText) {}
    void apply(const std::vector<int>& tokens, int sampleBegin, std::vector<float>& logits) override;

private:
    std::vector<int> blankIds_;
    int endOfText_;
};

// log-softmax of a logits row into `out` (same size), in double for the sums.
void logSoftmax(const std::vector<float>& logits, std::vector<float>& out);

}  // namespace engine
