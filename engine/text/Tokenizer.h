// Byte-level BPE from tokenizer.json (decoding, and encoding of plain text by the merges), with
// Whisper's special tokens found by text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace engine {

// Every id is looked up by the token's text; timestampBegin follows <|notimestamps|> when the
// file lists no timestamp tokens.
struct SpecialTokens {
    int endOfText = -1;
    int startOfTranscript = -1;
    int translate = -1;
    int transcribe = -1;
    int startOfLm = -1;
    int startOfPrev = -1;
    int noSpeech = -1;  // <|nospeech|> or <|nocaptions|>; -1 when absent
    int noTimestamps = -1;
    int timestampBegin = -1;  // <|0.00|>; timestamp i is timestampBegin + i, 0.02 s apart
};

class Tokenizer {
public:
    // Throws TokenizerError naming the file when it is unreadable or lacks a needed token.
    static Tokenizer load(const std::string& path);
    static Tokenizer parse(const std::string& json, const std::string& path);

    const SpecialTokens& special() const { return special_; }
    // Languages present in the vocabulary, as (code, token id), in id order.
    const std::vector<std::pair<std::string, int>>& languages() const { return languages_; }
    std::optional<int> languageToken(const std::string& code) const;
    std::optional<std::string> languageCode(int token) const;
    // Number of ids the tokenizer knows, timestamps included.
    int size() const { return int(pieces_.size()); }

    bool isSpecial(int id) const { return id >= special_.endOfText; }
    bool isTimestamp(int id) const { return id >= special_.timestampBegin; }
    // Text of one token: bytes for ordinary tokens, "<|...|>" for special ones.
    std::string tokenText(int id) const;
    // UTF-8 text of a sequence; invalid UTF-8 bytes become U+FFFD. With skipSpecial, ids at or
    // above <|endoftext|> are left out. Unknown ids throw ArgumentError.
    std::string decode(const std::vector<int>& ids, bool skipSpecial) const;
    // Ids of plain text, special tokens never among them (a "<|endoftext|>" in the text is
    // encoded as ordinary characters): the GPT-2 pre-tokenisation pattern splits the text, and
    // each piece's bytes are merged by rank. Invalid UTF-8 is read as U+FFFD first. Throws
    // TokenizerError when the vocabulary lacks a byte's token.
    std::vector<int> encode(const std::string& text) const;

private:
    std::vector<std::string> pieces_;  // id -> raw bytes (ordinary) or token text (special)
    std::vector<bool> known_;
    SpecialTokens special_;
    std::vector<std::pair<std::string, int>> languages_;
    std::unordered_map<int, std::string> codeOfToken_;
    std::unordered_map<std::string, int> idOfBytes_;  // ordinary tokens only
    struct Merge {
        int rank;
        int merged;
    };
    std::unordered_map<uint64_t, Merge> merges_;  // (left id << 32 | right id) -> merge
};

// Replaces invalid UTF-8 sequences by U+FFFD (as Python's errors="replace" does).
std::string sanitizeUtf8(const std::string& bytes);

}  // namespace engine
