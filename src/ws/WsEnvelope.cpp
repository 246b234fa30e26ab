#include "ws/WsEnvelope.h"

#include "foundation/BoundedJson.h"

#include <nlohmann/json.hpp>

namespace ks::ws::detail {
namespace {

// Reads the common envelope, plain ASCII texts, whole numbers and payload objects whose members are
// already in name order, in one pass without building a JSON value. Whatever it is not sure of (escapes,
// non-ASCII text, fractions and exponents, members out of order, repeated envelope members, and every
// kind of invalid input) it leaves to the JSON library, so both ways give the same envelope.
class DirectEnvelopeReader {
public:
    explicit DirectEnvelopeReader(std::string_view text) : text_(text) {}

    bool read(WsEnvelope& envelope)
    {
        skipSpace();
        if (!take('{'))
            return false;
        bool haveId = false, haveType = false, haveOp = false, havePayload = false;
        skipSpace();
        if (!take('}')) {
            for (;;) {
                std::string_view name;
                if (!readString(name))
                    return false;
                skipSpace();
                if (!take(':'))
                    return false;
                skipSpace();
                if (name == "payload") {
                    if (havePayload)
                        return false;
                    havePayload = true;
                    envelope.payload.clear();
                    if (!readValue(2, &envelope.payload))
                        return false;
                } else if (name == "id" || name == "type" || name == "op") {
                    bool& seen = name == "id" ? haveId : name == "type" ? haveType : haveOp;
                    if (seen)
                        return false;
                    seen = true;
                    std::string_view value;
                    if (peek() == '"') {
                        if (!readString(value))
                            return false;
                        (name == "id" ? envelope.id : name == "type" ? envelope.type : envelope.op).assign(value);
                    } else if (name != "id" || text_.substr(at_, 4) != "null") {
                        // A type or op that is no text is no envelope, nor is an id that is no text (a
                        // reply could not carry it back); the library reading says so.
                        return false;
                    } else {
                        at_ += 4; // null: no id
                    }
                } else if (!readValue(2, nullptr)) {
                    return false;
                }
                skipSpace();
                if (take('}'))
                    break;
                if (!take(','))
                    return false;
                skipSpace();
            }
        }
        skipSpace();
        return at_ == text_.size() && haveType && haveOp;
    }

private:
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

    bool take(char c)
    {
        if (peek() != c || at_ >= text_.size())
            return false;
        ++at_;
        return true;
    }

    void skipSpace()
    {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    // A string of printable ASCII without escapes, whose dump is the text as it stands.
    bool readString(std::string_view& out)
    {
        if (!take('"'))
            return false;
        const std::size_t start = at_;
        for (; at_ < text_.size(); ++at_) {
            const char c = text_[at_];
            if (c == '"') {
                out = text_.substr(start, at_ - start);
                ++at_;
                return true;
            }
            if (c < 0x20 || c > 0x7e || c == '\\')
                return false;
        }
        return false;
    }

    // One value at nesting level `depth` (of the containers it opens), appended to `out` as the
    // library's compact dump would write it.
    bool readValue(std::size_t depth, std::string* out)
    {
        const char c = peek();
        if (c == '"') {
            const std::size_t start = at_;
            std::string_view ignored;
            if (!readString(ignored))
                return false;
            append(out, start);
            return true;
        }
        if (c == '{' || c == '[')
            return depth <= ks::json::kMaxNestingDepth && (c == '{' ? readObject(depth, out) : readArray(depth, out));
        if (c == '-' || (c >= '0' && c <= '9'))
            return readInteger(out);
        for (std::string_view literal : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
            if (text_.substr(at_, literal.size()) == literal) {
                const std::size_t start = at_;
                at_ += literal.size();
                append(out, start);
                return true;
            }
        }
        return false;
    }

    // A whole number the library keeps as a 64-bit integer and writes back unchanged: no leading zero,
    // no "-0", at most 18 digits, no fraction or exponent.
    bool readInteger(std::string* out)
    {
        const std::size_t start = at_;
        take('-');
        const std::size_t digits = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
            ++at_;
        const std::size_t count = at_ - digits;
        if (count == 0 || count > 18 || (text_[digits] == '0' && (count > 1 || digits != start)))
            return false;
        const char next = peek();
        if (next == '.' || next == 'e' || next == 'E')
            return false;
        append(out, start);
        return true;
    }

    bool readObject(std::size_t depth, std::string* out)
    {
        ++at_;
        if (out != nullptr)
            *out += '{';
        skipSpace();
        if (!take('}')) {
            std::string_view previous;
            bool first = true;
            for (;;) {
                const std::size_t start = at_;
                std::string_view name;
                if (!readString(name))
                    return false;
                // The dump writes members in name order, each name once.
                if (out != nullptr && !first && !(previous < name))
                    return false;
                append(out, start);
                previous = name;
                first = false;
                skipSpace();
                if (!take(':'))
                    return false;
                if (out != nullptr)
                    *out += ':';
                skipSpace();
                if (!readValue(depth + 1, out))
                    return false;
                skipSpace();
                if (take('}'))
                    break;
                if (!take(','))
                    return false;
                if (out != nullptr)
                    *out += ',';
                skipSpace();
            }
        }
        if (out != nullptr)
            *out += '}';
        return true;
    }

    bool readArray(std::size_t depth, std::string* out)
    {
        ++at_;
        if (out != nullptr)
            *out += '[';
        skipSpace();
        if (!take(']')) {
            for (;;) {
                if (!readValue(depth + 1, out))
                    return false;
                skipSpace();
                if (take(']'))
                    break;
                if (!take(','))
                    return false;
                if (out != nullptr)
                    *out += ',';
                skipSpace();
            }
        }
        if (out != nullptr)
            *out += ']';
        return true;
    }

    void append(std::string* out, std::size_t start) const
    {
        if (out != nullptr)
            out->append(text_.data() + start, at_ - start);
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

std::optional<WsEnvelope> parseWithLibrary(std::string_view text)
{
    nlohmann::json value;
    if (!ks::json::parseBounded(text, value) || !value.is_object())
        return std::nullopt;
    const auto op = value.find("op");
    const auto type = value.find("type");
    if (op == value.end() || !op->is_string() || type == value.end() || !type->is_string())
        return std::nullopt;
    WsEnvelope envelope;
    if (const auto id = value.find("id"); id != value.end() && !id->is_null()) {
        if (!id->is_string())
            return std::nullopt; // a reply could not carry it back
        envelope.id = id->get_ref<const std::string&>();
    }
    envelope.type = type->get_ref<const std::string&>();
    envelope.op = op->get_ref<const std::string&>();
    if (const auto payload = value.find("payload"); payload != value.end()) {
        try {
            envelope.payload = payload->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        } catch (const nlohmann::json::exception&) {
            return std::nullopt; // cannot happen for parsed text, which is valid UTF-8
        }
    }
    return envelope;
}

} // namespace

std::optional<WsEnvelope> parseEnvelope(std::string_view text)
{
    std::optional<WsEnvelope> envelope(std::in_place);
    if (DirectEnvelopeReader(text).read(*envelope))
        return envelope;
    return parseWithLibrary(text);
}

} // namespace ks::ws::detail
