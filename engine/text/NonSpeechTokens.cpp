// The reference's symbol lists, encoded piece by piece through the vocabulary's ranks.
#include "NonSpeechTokens.h"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

#include "../EngineError.h"

namespace engine {

namespace {

// Ordinary tokens' bytes -> id.
std::unordered_map<std::string, int> ranks(const Tokenizer& tokenizer) {
    // Only ids below endOfText (or below size, if smaller) are entered, so special tokens never
    // take part in merging; for duplicate bytes, emplace keeps the first, lowest id.
    std::unordered_map<std::string, int> byBytes;
    const int ordinary = std::min(tokenizer.special().endOfText, tokenizer.size());
    for (int id = 0; id < ordinary; ++id) byBytes.emplace(tokenizer.tokenText(id), id);
    return byBytes;
}

std::vector<int> encodeWith(const std::unordered_map<std::string, int>& rank,
                            const std::string& bytes) {
    // Every piece starts as single bytes, e.g. "ab" -> ["a", "b"].
    std::vector<std::string> parts;
    for (char c : bytes) parts.emplace_back(1, c);
    // Each pass scans all adjacent pairs and merges the pair whose concatenation has the lowest
    // id, the leftmost among equals; e.g. if "ab" is id 5, ["a", "b"] becomes ["ab"].
    for (;;) {
        size_t best = parts.size();
        int bestRank = std::numeric_limits<int>::max();
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            const auto found = rank.find(parts[i] + parts[i + 1]);
            if (found != rank.end() && found->second < bestRank) {
                bestRank = found->second;
                best = i;
            }
        }
        // Stops once no adjacent pair concatenates to a known token.
        if (best == parts.size()) break;
        parts[best] += parts[best + 1];
        parts.erase(parts.begin() + std::ptrdiff_t(best) + 1);
    }
    std::vector<int> ids;
    for (const auto& part : parts) {
        const auto found = rank.find(part);
        // Only a single byte lacking its own token can be left unmatched here.
        if (found == rank.end())
            throw TokenizerError("the vocabulary lacks the byte-level token of \"" + part + "\"");
        ids.push_back(found->second);
    }
    return ids;
}

}  // namespace

std::vector<int> encodePiece(const Tokenizer& tokenizer, const std::string& bytes) {
    // The rank map is rebuilt on each call.
    return encodeWith(ranks(tokenizer), bytes);
}

std::vector<int> nonSpeechTokens(const Tokenizer& tokenizer) {
    const auto rank = ranks(tokenizer);
    std::vector<std::string> symbols;
    for (const char* s :
         {"\"",  "#",  "(",  ")",   "*",   "+",   "/",   ":",  ";",   "<",  "=",  ">",
          "@",   "[",  "\\", "]",   "^",   "_",   "`",   "{",  "|",   "}",  "~",  "「",
          "」",  "『", "』", "<<",  ">>",  "<<<", ">>>", "--", "---", "-(", "-[", "('",
          "(\"", "((", "))", "(((", ")))", "[[",  "]]",  "{{", "}}",  "♪♪", "♪♪♪"})
        symbols.emplace_back(s);
    const char* const notes[] = {"♩", "♪", "♫", "♬", "♭", "♮", "♯"};
    // The first token of " -" and " '" is taken whether or not they encode to one token.
    std::set<int> ids = {encodeWith(rank, " -")[0], encodeWith(rank, " '")[0]};
    // A symbol counts only when the text, bare or after a space, encodes to exactly one token.
    for (const std::string& symbol : symbols)
        for (const std::string& text : {symbol, " " + symbol})
            if (const auto tokens = encodeWith(rank, text); tokens.size() == 1)
                ids.insert(tokens[0]);
    // Notes contribute their first token even when they split into several.
    for (const std::string note : notes)
        for (const std::string& text : {note, " " + note}) ids.insert(encodeWith(rank, text)[0]);
    return {ids.begin(), ids.end()};
}

}  // namespace engine
