// GPT-2 byte-to-unicode mapping inverted; added tokens decoded by their content. Encoding
// follows the reference's byte-level BPE: pattern split, then merges by rank within a piece.
#include "Tokenizer.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

#include "../EngineError.h"
#include "../io/BoundedJson.h"
#include "../io/ModelConfig.h"
#include "UnicodeClasses.h"

namespace engine {

namespace {

// Unicode code point of GPT-2's printable stand-in for each byte -> the byte.
std::unordered_map<uint32_t, uint8_t> unicodeToByte() {
    std::unordered_map<uint32_t, uint8_t> map;
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
        const bool printable =
            (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        map[printable ? uint32_t(b) : uint32_t(256 + extra++)] = uint8_t(b);
    }
    return map;
}

// Decodes one UTF-8 code point at s[i]; returns false on malformed input.
bool nextCodePoint(const std::string& s, size_t& i, uint32_t& cp) {
    const auto c = uint8_t(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    for (int k = 1; k < len; ++k) {
        const auto cc = uint8_t(s[i + k]);
        if ((cc & 0xc0) != 0x80) return false;
        cp = (cp << 6) | (cc & 0x3f);
    }
    static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
    return true;
}

}  // namespace

std::string sanitizeUtf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const size_t start = i;
        uint32_t cp;
        if (nextCodePoint(bytes, i, cp)) {
            out.append(bytes, start, i - start);
        } else {
            // Python consumes the longest valid prefix of a broken sequence as one error.
            const auto c = uint8_t(bytes[i]);
            int len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
            size_t j = i + 1;
            for (int k = 1; k < len && j < bytes.size() && (uint8_t(bytes[j]) & 0xc0) == 0x80;
                 ++k) {
                // Second-byte ranges that Python rejects outright end the error after one byte.
                const auto cc = uint8_t(bytes[j]);
                if (k == 1 &&
                    ((c == 0xE0 && cc < 0xA0) || (c == 0xED && cc > 0x9F) ||
                     (c == 0xF0 && cc < 0x90) || (c == 0xF4 && cc > 0x8F) || c > 0xF4 || c < 0xC2))
                    break;
                ++j;
            }
            i = j;
            out += "\xEF\xBF\xBD";
        }
    }
    return out;
}

Tokenizer Tokenizer::load(const std::string& path) {
    return parse(readTextFile(path, "tokenizer", kMaxTokenizerBytes), path);
}

Tokenizer Tokenizer::parse(const std::string& text, const std::string& path) {
    using nlohmann::json;
    auto fail = [&](const std::string& what) -> void { throw TokenizerError(path + ": " + what); };
    json j;
    std::string why;
    if (!parseBoundedJson(text, j, why)) fail("not a JSON object (" + why + ")");
    if (!j.is_object()) fail("not a JSON object");
    auto model = j.find("model");
    if (model == j.end() || !model->is_object()) fail("no \"model\" object");
    auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) fail("no \"model.vocab\" object");

    constexpr int64_t kMaxId = kMaxVocabulary;
    Tokenizer t;
    const auto toByte = unicodeToByte();
    auto place = [&](int64_t id, std::string piece) {
        if (id < 0 || id >= kMaxId)
            fail("token id " + std::to_string(id) + " is outside 0.." + std::to_string(kMaxId));
        if (size_t(id) >= t.pieces_.size()) {
            t.pieces_.resize(size_t(id) + 1);
            t.known_.resize(size_t(id) + 1, false);
        }
        t.pieces_[size_t(id)] = std::move(piece);
        t.known_[size_t(id)] = true;
    };
    for (auto it = vocab->begin(); it != vocab->end(); ++it) {
        if (!it.value().is_number_integer())
            fail("vocab entry \"" + excerpt(it.key()) + "\" has no integer id");
        const std::string& s = it.key();
        std::string bytes;
        size_t i = 0;
        while (i < s.size()) {
            uint32_t cp;
            if (!nextCodePoint(s, i, cp)) fail("vocab entry is not valid UTF-8");
            auto b = toByte.find(cp);
            if (b == toByte.end())
                fail("vocab entry \"" + excerpt(s) +
                     "\" has a character outside the byte-level alphabet");
            bytes.push_back(char(b->second));
        }
        const int64_t id = it.value().get<int64_t>();
        t.idOfBytes_[bytes] = int(id);
        place(id, std::move(bytes));
    }
    std::unordered_map<std::string, int> byText;
    auto added = j.find("added_tokens");
    if (added != j.end()) {
        if (!added->is_array()) fail("\"added_tokens\" is not an array");
        for (const auto& a : *added) {
            if (!a.is_object() || !a.contains("id") || !a["id"].is_number_integer() ||
                !a.contains("content") || !a["content"].is_string())
                fail("an added token lacks an integer id or a content string");
            const int64_t id = a["id"].get<int64_t>();
            const std::string content = a["content"].get<std::string>();
            place(id, content);
            byText[content] = int(id);
        }
    }
    auto find = [&](const char* name) {
        auto it = byText.find(name);
        return it == byText.end() ? -1 : it->second;
    };
    auto require = [&](const char* name) {
        const int id = find(name);
        if (id < 0) fail(std::string("special token ") + name + " is missing from added_tokens");
        return id;
    };
    SpecialTokens& s = t.special_;
    s.endOfText = require("<|endoftext|>");
    s.startOfTranscript = require("<|startoftranscript|>");
    s.transcribe = require("<|transcribe|>");
    s.noTimestamps = require("<|notimestamps|>");
    s.translate = find("<|translate|>");
    s.startOfLm = find("<|startoflm|>");
    s.startOfPrev = find("<|startofprev|>");
    s.noSpeech = find("<|nospeech|>");
    if (s.noSpeech < 0) s.noSpeech = find("<|nocaptions|>");
    s.timestampBegin = find("<|0.00|>");
    if (s.timestampBegin < 0) s.timestampBegin = s.noTimestamps + 1;
    if (s.timestampBegin <= s.noTimestamps)
        fail("<|0.00|> has id " + std::to_string(s.timestampBegin) +
             ", expected it after <|notimestamps|> (" + std::to_string(s.noTimestamps) + ")");
    // Timestamps <|0.00|> .. <|30.00|> (1501 ids) follow, listed in the file or not.
    constexpr int kTimestamps = 1501;
    for (int i = 0; i < kTimestamps; ++i) {
        const int id = s.timestampBegin + i;
        char buf[32];
        std::snprintf(buf, sizeof buf, "<|%.2f|>", i * 0.02);
        if (size_t(id) >= t.pieces_.size() || !t.known_[size_t(id)]) place(id, buf);
    }
    // Special tokens are never produced by encode(), even when spelled in the vocabulary.
    std::erase_if(t.idOfBytes_, [&](const auto& entry) { return entry.second >= s.endOfText; });
    // Merges ("left right" or [left, right]) by rank, looked up by the vocabulary's own spelling
    // of the tokens; one naming a token the vocabulary lacks is left out, as encoding is only
    // for prompts and must not keep a usable model from loading.
    auto merges = model->find("merges");
    if (merges != model->end() && merges->is_array()) {
        std::unordered_map<std::string_view, int> bySpelling;  // views of vocab's keys
        bySpelling.reserve(vocab->size());
        for (auto it = vocab->begin(); it != vocab->end(); ++it)
            if (const int id = it.value().get<int>(); id < s.endOfText)
                bySpelling.emplace(it.key(), id);
        t.merges_.reserve(merges->size());
        int rank = 0;
        std::string joined;
        for (const auto& m : *merges) {
            std::string_view left, right;
            if (m.is_string()) {
                const std::string_view text = m.get_ref<const std::string&>();
                const size_t space = text.find(' ');
                if (space == std::string_view::npos) continue;
                left = text.substr(0, space);
                right = text.substr(space + 1);
            } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
                left = m[0].get_ref<const std::string&>();
                right = m[1].get_ref<const std::string&>();
            } else {
                continue;
            }
            const int r = rank++;
            joined.assign(left).append(right);
            auto a = bySpelling.find(left), b = bySpelling.find(right),
                 ab = bySpelling.find(joined);
            if (a == bySpelling.end() || b == bySpelling.end() || ab == bySpelling.end()) continue;
            // The first (lowest-ranked) entry for a pair wins.
            t.merges_.try_emplace(uint64_t(uint32_t(a->second)) << 32 | uint32_t(b->second),
                                  Merge{r, ab->second});
        }
    }
    for (size_t id = 0; id < t.pieces_.size(); ++id)
        if (!t.known_[id])
            fail("token id " + std::to_string(id) + " is not defined (the ids have a gap)");
    // Language tokens are the "<|code|>" tokens between <|startoftranscript|> and the task
    // tokens, whatever their number (99 before large-v3, 100 with <|yue|>).
    const int languagesEnd = s.translate >= 0 ? std::min(s.translate, s.transcribe) : s.transcribe;
    for (int id = s.startOfTranscript + 1; id < languagesEnd; ++id) {
        const std::string& text = t.pieces_[size_t(id)];
        if (text.size() > 4 && text.compare(0, 2, "<|") == 0 &&
            text.compare(text.size() - 2, 2, "|>") == 0) {
            std::string code = text.substr(2, text.size() - 4);
            if (code == "iw") code = "he";  // older files spell Hebrew with its withdrawn ISO code
            t.languages_.emplace_back(code, id);
            t.codeOfToken_[id] = code;
        }
    }
    return t;
}

std::optional<int> Tokenizer::languageToken(const std::string& code) const {
    for (const auto& [c, id] : languages_)
        if (c == code) return id;
    return std::nullopt;
}

std::optional<std::string> Tokenizer::languageCode(int token) const {
    auto it = codeOfToken_.find(token);
    if (it == codeOfToken_.end()) return std::nullopt;
    return it->second;
}

std::string Tokenizer::tokenText(int id) const {
    if (id < 0 || id >= size())
        throw ArgumentError("token id " + std::to_string(id) + " is outside the vocabulary of " +
                            std::to_string(size()));
    return pieces_[size_t(id)];
}

std::string Tokenizer::decode(const std::vector<int>& ids, bool skipSpecial) const {
    std::string bytes;
    for (int id : ids) {
        if (skipSpecial && isSpecial(id)) continue;
        bytes += tokenText(id);
    }
    return sanitizeUtf8(bytes);
}

namespace {

enum class CharClass { Letter, Number, Space, Other };

CharClass classOf(char32_t cp) {
    if (isUnicodeWhiteSpace(cp)) return CharClass::Space;
    if (isUnicodeLetter(cp)) return CharClass::Letter;
    if (isUnicodeNumber(cp)) return CharClass::Number;
    return CharClass::Other;
}

// Byte ranges of the pieces of the pattern
//   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// matched leftmost-first as a backtracking engine does, over valid UTF-8.
std::vector<std::pair<size_t, size_t>> splitPieces(const std::string& text) {
    std::vector<size_t> offset;  // byte offset of each code point, and the end
    std::vector<CharClass> cls;
    std::vector<char32_t> cps;
    for (size_t i = 0; i < text.size();) {
        offset.push_back(i);
        uint32_t cp = 0;
        nextCodePoint(text, i, cp);  // valid: the caller sanitised it
        cps.push_back(char32_t(cp));
        cls.push_back(classOf(char32_t(cp)));
    }
    const size_t n = cps.size();
    offset.push_back(text.size());

    std::vector<std::pair<size_t, size_t>> pieces;
    size_t i = 0;
    while (i < n) {
        size_t end = i;
        // Contractions: ASCII and lower case only, as the pattern spells them.
        if (cps[i] == '\'' && i + 1 < n) {
            const char32_t a = cps[i + 1], b = i + 2 < n ? cps[i + 2] : 0;
            if (a == 's' || a == 't' || a == 'm' || a == 'd')
                end = i + 2;
            else if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l'))
                end = i + 3;
        }
        // An optional space, then a run of letters, of numbers or of other symbols.
        for (CharClass c : {CharClass::Letter, CharClass::Number, CharClass::Other}) {
            if (end != i) break;
            size_t k = cps[i] == ' ' && i + 1 < n && cls[i + 1] == c ? i + 1 : i;
            if (cls[k] != c) continue;
            while (k < n && cls[k] == c) ++k;
            end = k;
        }
        if (end == i) {
            // Whitespace: the run, less its last character when something other follows it,
            // so that the space goes with the next word.
            size_t k = i;
            while (k < n && cls[k] == CharClass::Space) ++k;
            end = k == n || k - i == 1 ? k : k - 1;
        }
        pieces.emplace_back(offset[i], offset[end]);
        i = end;
    }
    return pieces;
}

}  // namespace

std::vector<int> Tokenizer::encode(const std::string& text) const {
    const std::string clean = sanitizeUtf8(text);
    std::vector<int> ids;
    std::vector<int> symbols;
    for (const auto& [begin, end] : splitPieces(clean)) {
        const std::string piece = clean.substr(begin, end - begin);
        if (auto whole = idOfBytes_.find(piece); whole != idOfBytes_.end()) {
            ids.push_back(whole->second);
            continue;
        }
        symbols.clear();
        for (char byte : piece) {
            auto id = idOfBytes_.find(std::string(1, byte));
            if (id == idOfBytes_.end()) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%02X", unsigned(uint8_t(byte)));
                throw TokenizerError(std::string("the vocabulary has no token for the byte ") +
                                     hex);
            }
            symbols.push_back(id->second);
        }
        // Merge the lowest-ranked adjacent pair (the leftmost among equals) until none merges.
        for (;;) {
            size_t best = symbols.size();
            const Merge* bestMerge = nullptr;
            for (size_t k = 0; k + 1 < symbols.size(); ++k) {
                auto m =
                    merges_.find(uint64_t(uint32_t(symbols[k])) << 32 | uint32_t(symbols[k + 1]));
                if (m != merges_.end() && (!bestMerge || m->second.rank < bestMerge->rank)) {
                    best = k;
                    bestMerge = &m->second;
                }
            }
            if (!bestMerge) break;
            symbols[best] = bestMerge->merged;
            symbols.erase(symbols.begin() + std::ptrdiff_t(best) + 1);
        }
        ids.insert(ids.end(), symbols.begin(), symbols.end());
    }
    return ids;
}

}  // namespace engine
