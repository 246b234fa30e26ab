#include "mvr/CompactText.h"

#include <cstddef>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

namespace ks::mvr {

namespace {

// An output of the library's serializer that only counts what it is given.
class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    void write_character(char) override { ++count; }
    void write_characters(const char*, std::size_t length) override { count += length; }
    std::size_t count = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

int lowerHexValue(char c) { return isDigit(c) ? c - '0' : c - 'a' + 10; }

// The text starting at the opening quote at `pos`, checked against the dump's escaping; `pos` ends past
// the closing quote. Keys (`isKey`) may hold no escape at all, so that they compare as stored.
bool scanText(std::string_view text, std::size_t& pos, bool isKey) {
    ++pos;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c == '"') {
            ++pos;
            return true;
        }
        if (c < 0x20) {
            return false;
        }
        if (c != '\\') {
            ++pos;
            continue;
        }
        if (isKey || pos + 1 >= text.size()) {
            return false;
        }
        const char e = text[pos + 1];
        if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
            pos += 2;
            continue;
        }
        // The dump writes \u only for the control characters that have no short form, in lower case.
        if (e != 'u' || pos + 6 > text.size() || text.substr(pos + 2, 2) != "00" || !isLowerHex(text[pos + 4]) ||
            !isLowerHex(text[pos + 5])) {
            return false;
        }
        const int code = lowerHexValue(text[pos + 4]) * 16 + lowerHexValue(text[pos + 5]);
        if (code >= 0x20 || code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C || code == 0x0D) {
            return false;
        }
        pos += 6;
    }
    return false;
}

// A number token; plain integers of up to 18 digits are the dump's spelling when they have no leading
// zero and are not "-0". Anything else (fractions, exponents, longer integers) is rare in stored data
// and is checked by a round trip of that token alone.
bool scanNumber(std::string_view text, std::size_t& pos) {
    const std::size_t start = pos;
    if (text[pos] == '-') {
        ++pos;
    }
    while (pos < text.size() && (isDigit(text[pos]) || text[pos] == '.' || text[pos] == 'e' || text[pos] == 'E' ||
                                 text[pos] == '+' || text[pos] == '-')) {
        ++pos;
    }
    const std::string_view token = text.substr(start, pos - start);
    const std::string_view digits = token.front() == '-' ? token.substr(1) : token;
    bool plain = !digits.empty() && digits.size() <= 18;
    for (const char c : digits) {
        plain = plain && isDigit(c);
    }
    if (plain) {
        return (digits.size() == 1 || digits.front() != '0') && token != "-0";
    }
    try {
        return nlohmann::json::parse(token).dump() == token;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

struct Level {
    bool object;
    bool first = true;
    std::string_view lastKey;
};

} // namespace

bool isCompactDump(std::string_view text) {
    std::vector<Level> levels;
    std::size_t pos = 0;
    // Each turn reads one value at `pos`, then the separators and closings that follow it.
    while (true) {
        if (!levels.empty() && levels.back().object) {
            Level& level = levels.back();
            if (pos >= text.size() || text[pos] != '"') {
                return false;
            }
            const std::size_t keyStart = pos + 1;
            if (!scanText(text, pos, true)) {
                return false;
            }
            const std::string_view key = text.substr(keyStart, pos - 1 - keyStart);
            // The library's objects keep their keys in byte order, each once.
            if (!level.first && !(level.lastKey < key)) {
                return false;
            }
            level.lastKey = key;
            if (pos >= text.size() || text[pos] != ':') {
                return false;
            }
            ++pos;
        }
        if (pos >= text.size()) {
            return false;
        }
        const char c = text[pos];
        if (c == '{' || c == '[') {
            ++pos;
            const char close = c == '{' ? '}' : ']';
            if (pos < text.size() && text[pos] == close) {
                ++pos;
            } else {
                levels.push_back(Level{c == '{', true, {}});
                continue;
            }
        } else if (c == '"') {
            if (!scanText(text, pos, false)) {
                return false;
            }
        } else if (c == '-' || isDigit(c)) {
            if (!scanNumber(text, pos)) {
                return false;
            }
        } else {
            bool literal = false;
            for (const std::string_view word : {std::string_view("true"), std::string_view("false"),
                                                std::string_view("null")}) {
                if (text.substr(pos, word.size()) == word) {
                    pos += word.size();
                    literal = true;
                    break;
                }
            }
            if (!literal) {
                return false;
            }
        }
        // After a value: a comma continues the innermost container, closings end containers.
        while (true) {
            if (levels.empty()) {
                return pos == text.size();
            }
            if (pos >= text.size()) {
                return false;
            }
            Level& level = levels.back();
            if (text[pos] == ',') {
                ++pos;
                level.first = false;
                break;
            }
            if (text[pos] != (level.object ? '}' : ']')) {
                return false;
            }
            ++pos;
            levels.pop_back();
        }
    }
}

std::size_t compactSize(const nlohmann::json& value) {
    auto output = std::make_shared<CountingOutput>();
    nlohmann::detail::serializer<nlohmann::json> serializer(output, ' ', nlohmann::json::error_handler_t::strict);
    serializer.dump(value, false, false, 0);
    return output->count;
}

} // namespace ks::mvr
