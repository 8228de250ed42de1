// A small JSON walker: enough to check the whole document and collect weight_map's values.
#include "SafetensorsIndex.h"

#include <algorithm>
#include <cctype>

namespace engine {

namespace {

class Reader {
public:
    explicit Reader(const std::string& text) : text_(text) {}

    std::vector<std::string> shards() {
        skipSpace();
        expect('{');
        bool found = false;
        std::vector<std::string> files;
        if (!consume('}')) {
            do {
                const std::string key = string();
                skipSpace();
                expect(':');
                if (key == "weight_map") {
                    found = true;
                    weightMap(files);
                } else {
                    value(0);
                }
            } while (consume(','));
            expect('}');
        }
        skipSpace();
        if (position_ != text_.size()) fail("text after the end of the document");
        if (!found) throw std::invalid_argument("it has no \"weight_map\"");
        if (files.empty()) throw std::invalid_argument("its \"weight_map\" is empty");
        return files;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw std::invalid_argument("it is not valid JSON (" + what + " at byte " +
                                    std::to_string(position_) + ")");
    }

    void skipSpace() {
        while (position_ < text_.size() &&
               std::isspace(static_cast<unsigned char>(text_[position_])))
            ++position_;
    }

    bool consume(char c) {
        skipSpace();
        if (position_ < text_.size() && text_[position_] == c) {
            ++position_;
            return true;
        }
        return false;
    }

    void expect(char c) {
        if (!consume(c)) fail(std::string("expected '") + c + "'");
    }

    void weightMap(std::vector<std::string>& files) {
        skipSpace();
        expect('{');
        if (consume('}')) return;
        do {
            string();
            expect(':');
            skipSpace();
            if (position_ >= text_.size() || text_[position_] != '"')
                throw std::invalid_argument("a \"weight_map\" value is not a file name");
            std::string file = string();
            if (std::find(files.begin(), files.end(), file) == files.end())
                files.push_back(std::move(file));
        } while (consume(','));
        expect('}');
    }

    // Returns the string's text; escapes other than \" and \\ are kept as written, which is
    // enough to compare names (file names with escapes are refused by the caller anyway).
    std::string string() {
        skipSpace();
        if (position_ >= text_.size() || text_[position_] != '"') fail("expected a string");
        ++position_;
        std::string result;
        while (position_ < text_.size() && text_[position_] != '"') {
            char c = text_[position_++];
            if (c == '\\') {
                if (position_ >= text_.size()) break;
                c = text_[position_++];
                if (c != '"' && c != '\\' && c != '/') result.push_back('\\');
            } else if (static_cast<unsigned char>(c) < 0x20) {
                fail("control character in a string");
            }
            result.push_back(c);
        }
        if (position_ >= text_.size()) fail("unterminated string");
        ++position_;
        return result;
    }

    void value(int depth) {
        if (depth > 64) fail("nesting too deep");
        skipSpace();
        if (position_ >= text_.size()) fail("unexpected end");
        const char c = text_[position_];
        if (c == '"') {
            string();
        } else if (c == '{') {
            ++position_;
            if (consume('}')) return;
            do {
                string();
                expect(':');
                value(depth + 1);
            } while (consume(','));
            expect('}');
        } else if (c == '[') {
            ++position_;
            if (consume(']')) return;
            do value(depth + 1);
            while (consume(','));
            expect(']');
        } else {
            const std::size_t start = position_;
            while (position_ < text_.size() &&
                   (std::isalnum(static_cast<unsigned char>(text_[position_])) ||
                    text_[position_] == '-' || text_[position_] == '+' || text_[position_] == '.'))
                ++position_;
            if (position_ == start) fail("unexpected character");
        }
    }

    const std::string& text_;
    std::size_t position_ = 0;
};

}  // namespace

std::vector<std::string> SafetensorsIndex::shardFiles(const std::string& json) {
    return Reader(json).shards();
}

}  // namespace engine
