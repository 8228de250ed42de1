// The tokens of symbols that speech does not produce (brackets, quotes, musical notes, ...):
// what suppressTokens' -1 stands for, as in the reference implementation.
#pragma once

#include <string>
#include <vector>

#include "Tokenizer.h"

namespace engine {

// Sorted token ids: for each symbol (and the symbol after a space) its token when it is one
// token, and for the musical notes their first token either way; plus " -" and " '".
std::vector<int> nonSpeechTokens(const Tokenizer& tokenizer);

// The token ids of `bytes` taken as one piece (no pre-tokenization): byte-level BPE that merges
// the adjacent pair forming the lowest-ranked token first, a token's rank being its id (as in
// Whisper's vocabularies).
std::vector<int> encodePiece(const Tokenizer& tokenizer, const std::string& bytes);

}  // namespace engine
