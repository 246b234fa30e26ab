/*
 * Splits a multipart/form-data body that arrives in pieces into its parts, and takes the boundary
 * out of a Content-Type value. feed searches for CRLF, two dashes and the boundary as one needle
 * and hands the bytes between matches to segment, which passes them to headerPush while a part
 * header is open and to emitData otherwise. headerDone closes a header, reads its disposition with
 * the parameter helpers and decides whether the part is reported or skipped. Progress is kept in
 * members, so a piece may end at any byte. The first error or the closing boundary stops the
 * parser for good; finish belongs after the last feed.
 */
#include "web/MultipartParser.h"

#include "foundation/HexDigit.h"
#include "web/detail/TextUtil.h"

#include <algorithm>
#include <cstring>

namespace web {
namespace {

// Character classes of RFC 7230 and RFC 5987 as the header and parameter parsers use them.
bool isToken(unsigned char c) {
    // Blanks, control bytes, separators and bytes from 0x80 up end a token; the parsers below rely
    // on that to find where a name, type or unquoted value stops.
    if (c >= 0x80 || c <= 0x20 || c == 0x7F)
        return false;
    return std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

// Bytes from 0x80 up pass, so raw UTF-8 or Latin-1 text in a header value is kept. CR fails the
// test, which is how headerPush notices the end of a line.
bool isFieldChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// The quote and the backslash are left out because parseQuoted handles both before it asks here.
bool isQdText(unsigned char c) { return c == '\t' || (c >= 0x20 && c != '"' && c != '\\' && c != 0x7F); }

// The apostrophe is left out because it ends the charset in a value such as UTF-8''name.
bool isCharsetChar(unsigned char c) {
    if (c >= 0x80 || c <= 0x20 || c == 0x7F)
        return false;
    return std::strchr("\"'()*,./:;<=>?@[\\]|", c) == nullptr;
}

// The percent sign is left out so that parseParams stops at it and decodes the two hex digits
// after it.
bool isExtendedValueChar(unsigned char c) {
    if (c >= 0x80 || c <= 0x20 || c == 0x7F)
        return false;
    return std::strchr("\"%'()*,/:;<=>?@[\\]{}", c) == nullptr;
}


bool isBlank(char c) { return c == ' ' || c == '\t'; }

using Params = std::vector<std::pair<std::string, std::string>>;

// Names are stored in lower case, so findParam has to be asked in lower case too. filename and
// filename* stay separate entries because the star is part of the name.
void addParam(Params& params, std::string name, std::string value) {
    name = detail::lowerCopy(name);
    for (const auto& entry : params)
        if (entry.first == name)
            return; // the first occurrence wins
    params.emplace_back(std::move(name), std::move(value));
}

// Null means the parameter is absent, which differs from one that is present but empty. The
// pointer refers into params and must not outlive a change to that list.
const std::string* findParam(const Params& params, std::string_view name) {
    for (const auto& entry : params)
        if (entry.first == name)
            return &entry.second;
    return nullptr;
}

// A quoted string starting at str[i] == '"'. Only \\ and \" are escapes; a backslash before any other
// character is kept. Advances i past the closing quote.
bool parseQuoted(std::string_view str, std::size_t& i, std::string& value) {
    // valueStart marks the first byte not yet copied, so text between escapes is appended in runs.
    // For "a\"b" the run a is appended at the backslash, the next run starts at the escaped quote,
    // and the closing quote appends it, giving a"b.
    std::size_t valueStart = ++i;
    bool escaping = false;
    for (; i < str.size(); ++i) {
        const auto c = static_cast<unsigned char>(str[i]);
        if (c == '\\') {
            if (escaping) {
                valueStart = i;
                escaping = false;
            } else {
                value.append(str.substr(valueStart, i - valueStart));
                escaping = true;
            }
            continue;
        }
        if (c == '"') {
            if (escaping) {
                valueStart = i;
                escaping = false;
                continue;
            }
            value.append(str.substr(valueStart, i - valueStart));
            break;
        }
        if (escaping) {
            // The backslash was no escape, so the new run starts one byte back to include it:
            // "C:\dir" yields C:\dir.
            valueStart = i - 1;
            escaping = false;
        }
        if (!isQdText(c))
            return false;
    }
    // The loop leaves i on the closing quote when it finds one; reaching the end means the string
    // was not closed.
    if (i == str.size())
        return false;
    ++i;
    return true;
}

// Takes the longest run of token characters and leaves i just after it. An empty token is refused,
// as in name=;x. The caller must make sure that i is inside str, because at the end the loop does
// not run and the result is true with an empty value.
bool parseToken(std::string_view str, std::size_t& i, std::string& value) {
    const std::size_t valueStart = i;
    for (; i < str.size(); ++i) {
        if (!isToken(static_cast<unsigned char>(str[i]))) {
            if (i == valueStart)
                return false;
            break;
        }
    }
    value = std::string(str.substr(valueStart, i - valueStart));
    return true;
}

// Each Latin-1 byte is also its code point, so bytes from 0x80 up become two UTF-8 bytes: 0xE9
// gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string latin1ToUtf8(std::string_view bytes) {
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// A charset outside these names gives nullopt, which makes parseParams refuse the whole parameter
// list. UTF-8 input is handed back unchanged.
std::optional<std::string> convertCharset(std::string_view value, std::string_view charset) {
    const std::string cs = detail::lowerCopy(charset);
    if (cs == "utf-8" || cs == "utf8")
        return std::string(value);
    static constexpr std::string_view kLatin1[] = {"latin1",     "ascii",          "us-ascii", "iso-8859-1",
                                                   "iso8859-1",  "iso88591",       "iso_8859-1",
                                                   "windows-1252", "iso_8859-1:1987", "cp1252", "x-cp1252"};
    for (const auto name : kLatin1)
        if (cs == name)
            return latin1ToUtf8(value);
    return std::nullopt;
}

// Parameters after a type: (";" name "=" value)*, with RFC 5987 extended values (name*) when allowed.
bool parseParams(std::string_view str, std::size_t i, Params& params, bool allowExtended) {
    // i is a copy, so the caller's own index still marks the end of the type after this call. On
    // entry it points at the first character after the type.
    while (i < str.size()) {
        while (i < str.size() && isBlank(str[i]))
            ++i;
        if (i == str.size())
            break;
        if (str[i++] != ';')
            return false;
        while (i < str.size() && isBlank(str[i]))
            ++i;
        // A semicolon must be followed by a parameter, so "form-data;" is refused, whereas blanks
        // after the last value are accepted by the check above.
        if (i == str.size())
            return false;
        const std::size_t nameStart = i;
        for (; i < str.size(); ++i) {
            // A blank is no token character, so "name =x" is refused; '=' has to follow the name
            // directly.
            if (!isToken(static_cast<unsigned char>(str[i]))) {
                if (str[i] == '=')
                    break;
                return false;
            }
        }
        if (i == str.size())
            return false;
        std::string name(str.substr(nameStart, i - nameStart));
        std::string value;
        // Extended form: charset, apostrophe, language, apostrophe, then percent-encoded bytes.
        // filename*=UTF-8''a%20b has charset UTF-8, an empty language and the value "a b".
        if (allowExtended && !name.empty() && name.back() == '*') {
            const std::size_t charsetStart = ++i;
            for (; i < str.size(); ++i) {
                if (!isCharsetChar(static_cast<unsigned char>(str[i]))) {
                    if (str[i] != '\'')
                        return false;
                    break;
                }
            }
            if (i == str.size())
                return false;
            const std::string_view charset = str.substr(charsetStart, i - charsetStart);
            ++i;
            while (i < str.size() && str[i] != '\'')
                ++i; // language, ignored
            if (i == str.size())
                return false;
            ++i;
            if (i == str.size())
                return false;
            std::size_t valueStart = i;
            for (; i < str.size(); ++i) {
                const auto c = static_cast<unsigned char>(str[i]);
                if (isExtendedValueChar(c))
                    continue;
                if (c != '%')
                    break;
                int hi = -1;
                int lo = -1;
                // Both digits must lie inside str. In a%20b the run a is appended, the byte (2 <<
                // 4) | 0 = 0x20 is pushed, and the next run starts at b.
                if (i + 2 < str.size() && (hi = hexDigitValue(str[i + 1])) != -1 &&
                    (lo = hexDigitValue(str[i + 2])) != -1) {
                    value.append(str.substr(valueStart, i - valueStart));
                    value.push_back(static_cast<char>((hi << 4) | lo));
                    i += 2;
                    valueStart = i + 1;
                    continue;
                }
                return false;
            }
            value.append(str.substr(valueStart, i - valueStart));
            // Conversion waits until the whole value is decoded, because one character can span
            // several escapes: %C3%A9 is a single UTF-8 character.
            auto converted = convertCharset(value, charset);
            if (!converted)
                return false;
            value = std::move(*converted);
        } else {
            ++i; // '='
            if (i == str.size())
                return false;
            if (str[i] == '"') {
                if (!parseQuoted(str, i, value))
                    return false;
            } else if (!parseToken(str, i, value)) {
                return false;
            }
        }
        addParam(params, std::move(name), std::move(value));
    }
    return true;
}

struct Disposition {
    std::string type;
    Params params;
};

// The type is the leading token in lower case, and what follows it must be a valid parameter list.
// A type without parameters is accepted.
std::optional<Disposition> parseDisposition(std::string_view str) {
    if (str.empty())
        return std::nullopt;
    Disposition disposition;
    std::size_t i = 0;
    for (; i < str.size(); ++i) {
        if (!isToken(static_cast<unsigned char>(str[i]))) {
            // One bad parameter discards the whole disposition; headerDone then skips the part and
            // the body goes on without an error.
            if (!parseParams(str, i, disposition.params, true))
                return std::nullopt;
            break;
        }
    }
    disposition.type = detail::lowerCopy(str.substr(0, i));
    return disposition;
}

} // namespace

// For multipart/form-data; boundary=X the first loop stops at the slash, the second at the
// semicolon, and parseParams collects boundary with the value X. Syntax errors, another media type
// and a missing boundary all give nullopt.
std::optional<std::string> MultipartParser::boundaryFromContentType(std::string_view str) {
    std::size_t i = 0;
    for (; i < str.size(); ++i) {
        if (!isToken(static_cast<unsigned char>(str[i]))) {
            if (str[i] != '/' || i == 0)
                return std::nullopt;
            break;
        }
    }
    if (i == str.size())
        return std::nullopt;
    const std::string type = detail::lowerCopy(str.substr(0, i));
    const std::size_t subtypeStart = ++i;
    Params params;
    for (; i < str.size(); ++i) {
        if (!isToken(static_cast<unsigned char>(str[i]))) {
            if (i == subtypeStart)
                return std::nullopt;
            // Extended values are off here, so a name ending in a star is read as an ordinary
            // parameter.
            if (!parseParams(str, i, params, false))
                return std::nullopt;
            break;
        }
    }
    // Catches a value that ends right after the slash, where the loop above never ran.
    if (i == subtypeStart)
        return std::nullopt;
    const auto subtypeEnd = std::min(i, str.size());
    const std::string subtype = detail::lowerCopy(str.substr(subtypeStart, subtypeEnd - subtypeStart));
    if (type != "multipart" || subtype != "form-data")
        return std::nullopt;
    const auto* boundary = findParam(params, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > kMaxBoundaryLength)
        return std::nullopt;
    // feed depends on the needle having its only CR at the start, so a boundary with a line break
    // cannot be used. The explicit length 3 keeps the NUL in the searched set.
    if (boundary->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return std::nullopt;
    return *boundary;
}

// The boundary must not contain CR; see the search in feed. With boundary X the needle is the 5
// bytes CR LF - - X, and feeding CRLF here leaves partial_ at 2, so a body that opens with --X
// completes the match.
MultipartParser::MultipartParser(std::string_view boundary, Callbacks callbacks)
    : needle_("\r\n--" + std::string(boundary)), callbacks_(std::move(callbacks)) {
    // The first boundary may start the body without a line break before it.
    feed("\r\n");
}

// Keeps the first message, and a non-empty error_ is what stops feed and segment. An open part is
// dropped without onPartEnd, so a consumer has to clean up an unfinished part when it learns of
// the error.
void MultipartParser::fail(std::string message) {
    if (error_.empty())
        error_ = std::move(message);
    headerActive_ = false;
    partActive_ = false;
}

// Bytes outside a reported part are dropped here: the preamble, skipped parts and text after a
// malformed boundary line. The view points into the buffer being parsed, so a callback that needs
// the bytes later must copy them.
void MultipartParser::emitData(const char* data, std::size_t length) {
    if (length > 0 && partActive_ && !skipPart_ && callbacks_.onPartData)
        callbacks_.onPartData(std::string_view(data, length));
}

bool MultipartParser::feed(std::string_view input) {
    const char* p = input.data();
    const std::size_t n = input.size();
    std::size_t pos = 0;
    while (pos < n && error_.empty() && !complete_) {
        // The last input ended in the middle of a possible boundary. Those partial_ bytes equal
        // the start of needle_, so they need no buffer of their own.
        if (partial_ > 0) {
            const std::size_t need = needle_.size() - partial_;
            const std::size_t m = std::min(need, n - pos);
            if (std::memcmp(needle_.data() + partial_, p + pos, m) == 0) {
                if (m == need) {
                    // Cleared before segment runs, since the match is used up. The data before the
                    // boundary went out when the partial match was first seen, so there is nothing
                    // to pass but the match itself.
                    partial_ = 0;
                    pos += m;
                    segment(nullptr, 0, 0, true);
                    continue;
                }
                // Still undecided: this input agreed with the needle to its end but was too short
                // to finish it.
                partial_ += m;
                return true;
            }
            // The held bytes were ordinary data after all. The needle holds CR only at its start, so no
            // match can begin inside them.
            const std::size_t held = partial_;
            // The held bytes are replayed from needle_, and pos stays put so that the current
            // input is then searched from its start. This also carries the CRLF after a boundary:
            // held as a possible new match, it is replayed as soon as the header's first byte
            // differs.
            partial_ = 0;
            segment(needle_.data(), 0, held, false);
            continue;
        }
        // pos stays at the start of the unsent data while searchFrom moves past each CR that
        // begins no boundary, so content with stray line breaks still goes out as one chunk.
        std::size_t searchFrom = pos;
        while (true) {
            const void* cr = std::memchr(p + searchFrom, '\r', n - searchFrom);
            if (!cr) {
                segment(p, pos, n, false);
                pos = n;
                break;
            }
            const auto at = static_cast<std::size_t>(static_cast<const char*>(cr) - p);
            // Near the end of the input only the bytes at hand are compared. If they agree, the
            // match is open and continues with the next feed.
            const std::size_t compare = std::min(n - at, needle_.size());
            if (std::memcmp(p + at, needle_.data(), compare) == 0) {
                if (compare == needle_.size()) {
                    segment(p, pos, at, true);
                    pos = at + needle_.size();
                } else {
                    // Data before the possible boundary goes out now; the matched tail is
                    // remembered only as a count.
                    segment(p, pos, at, false);
                    partial_ = compare;
                    pos = n;
                }
                break;
            }
            searchFrom = at + 1;
        }
    }
    return error_.empty();
}

// One piece of the body between boundary matches; isMatch says a boundary follows it.
void MultipartParser::segment(const char* data, std::size_t start, std::size_t end, bool isMatch) {
    // data is null when a match was completed across two inputs; then just the boundary handling
    // after the loop applies.
    while (data && start < end && error_.empty() && !complete_) {
        if (headerActive_) {
            // headerPush returns the position where it stopped. If the header ended before end,
            // headerActive_ is now false and the rest of this piece falls through as content.
            const long ret = headerPush(data, start, end);
            if (ret < 0) {
                fail("Malformed part header");
                return;
            }
            start = static_cast<std::size_t>(ret);
        }
        if (start >= end)
            break;
        if (postBoundary_ != 0) {
            // The one or two bytes after a boundary may arrive in separate segments, so
            // postBoundary_ remembers how far they were read.
            if (postBoundary_ == 1) {
                switch (data[start]) {
                case '-':
                    postBoundary_ = 2;
                    ++start;
                    break;
                case '\r':
                    postBoundary_ = 3;
                    ++start;
                    break;
                default:
                    // Neither a dash nor CR follows. partActive_ is still false, so emitData drops
                    // everything up to the next boundary.
                    postBoundary_ = 0;
                }
                // (busboy returns here without taking a boundary that follows at once, which makes its
                // result depend on how the body was split; we take it, so any split gives the same parts.)
                if (start == end)
                    break;
            }
            if (postBoundary_ == 2) {
                postBoundary_ = 0;
                if (data[start] == '-') {
                    complete_ = true; // closing boundary; the epilogue is ignored
                    return;
                }
            } else if (postBoundary_ == 3) {
                postBoundary_ = 0;
                if (data[start] == '\n') {
                    ++start;
                    headerActive_ = true;
                    continue;
                }
            }
        }
        emitData(data + start, end - start);
        break;
    }
    // The end of a part is reported when the next boundary is found, even if the part had no
    // content. Skipped parts get no onPartEnd, just as they got no onPartBegin.
    if (isMatch && error_.empty() && !complete_) {
        postBoundary_ = 1;
        if (partActive_) {
            partActive_ = false;
            if (!skipPart_ && callbacks_.onPartEnd)
                callbacks_.onPartEnd();
        }
    }
}

// Part header lines up to the empty line. Returns the position after what it consumed, or -1 when the
// header is malformed or too long.
long MultipartParser::headerPush(const char* data, std::size_t pos, std::size_t end) {
    // start marks the first byte of the current name or value not yet copied. When the input ends
    // inside one, the run is appended to hName_ or hValue_ and the next call carries on from the
    // saved state.
    std::size_t start = pos;
    // Tested before a byte is counted, so hBytes_ stops at the limit. The count covers the whole
    // header of a part and is reset in headerDone.
    auto overLimit = [this] { return hBytes_ == kMaxPartHeaderBytes; };
    while (pos < end) {
        switch (hState_) {
        case 0: { // name
            bool done = false;
            for (; pos < end; ++pos) {
                if (overLimit())
                    return -1;
                ++hBytes_;
                const auto c = static_cast<unsigned char>(data[pos]);
                if (!isToken(c)) {
                    if (c != ':')
                        return -1;
                    hName_.append(data + start, pos - start);
                    // A line that starts with a colon has no name and is malformed.
                    if (hName_.empty())
                        return -1;
                    ++pos;
                    done = true;
                    hState_ = 1;
                    break;
                }
            }
            if (!done) {
                hName_.append(data + start, pos - start);
                break;
            }
            [[fallthrough]];
        }
        case 1: { // optional whitespace
            bool done = false;
            for (; pos < end; ++pos) {
                if (overLimit())
                    return -1;
                ++hBytes_;
                const char c = data[pos];
                if (c != ' ' && c != '\t') {
                    // The first byte that is not a blank belongs to the value, so pos is not
                    // advanced past it.
                    start = pos;
                    done = true;
                    hState_ = 2;
                    break;
                }
            }
            if (!done)
                break;
            [[fallthrough]];
        }
        case 2: // value
            // hCrlf_ counts how much of CR LF CR LF has been seen: 0 inside a value, 1 after CR, 2
            // after the line break, 3 after the second CR.
            switch (hCrlf_) {
            case 0:
                for (; pos < end; ++pos) {
                    if (overLimit())
                        return -1;
                    ++hBytes_;
                    const auto c = static_cast<unsigned char>(data[pos]);
                    if (!isFieldChar(c)) {
                        if (c != '\r')
                            return -1;
                        ++hCrlf_;
                        break;
                    }
                }
                hValue_.append(data + start, pos - start);
                if (pos < end)
                    ++pos; // the CR
                break;
            case 1:
                if (overLimit())
                    return -1;
                ++hBytes_;
                if (data[pos++] != '\n')
                    return -1;
                ++hCrlf_;
                break;
            // The first byte of the next line decides whether the value continues, the header ends
            // or another name begins, so the entry cannot be stored before this point.
            case 2: {
                if (overLimit())
                    return -1;
                ++hBytes_;
                const char c = data[pos];
                if (c == ' ' || c == '\t') {
                    // The line break is dropped but the blank is kept: a value "a" followed by a
                    // line " b" becomes "a b".
                    start = pos; // folded line: the value goes on
                    hCrlf_ = 0;
                } else {
                    hHeaders_.emplace_back(detail::lowerCopy(hName_), std::move(hValue_));
                    if (c == '\r') {
                        ++hCrlf_;
                        ++pos;
                    } else {
                        // This byte is the first of the next name, so it is left for state 0 to
                        // read.
                        start = pos;
                        hCrlf_ = 0;
                        hState_ = 0;
                    }
                    hName_.clear();
                    hValue_.clear();
                }
                break;
            }
            case 3:
                if (overLimit())
                    return -1;
                ++hBytes_;
                if (data[pos++] != '\n')
                    return -1;
                // Returning at once leaves the bytes after the empty line to segment, which treats
                // them as content.
                headerDone();
                return static_cast<long>(pos);
            }
            break;
        }
    }
    return static_cast<long>(pos);
}

void MultipartParser::headerDone() {
    // The parser state is reset before anything can return early, so the next part starts clean
    // even when this one is skipped.
    auto headers = std::move(hHeaders_);
    hHeaders_.clear();
    hState_ = 0;
    hCrlf_ = 0;
    hBytes_ = 0;
    hName_.clear();
    hValue_.clear();
    headerActive_ = false;

    // A part counts as skipped until its disposition proves to be form-data; the early returns
    // below depend on this.
    skipPart_ = true;
    partActive_ = false;
    const std::string* dispositionText = nullptr;
    const std::string* contentType = nullptr;
    // With repeated headers the first one counts.
    for (const auto& [name, value] : headers) {
        if (!dispositionText && name == "content-disposition")
            dispositionText = &value;
        if (!contentType && name == "content-type")
            contentType = &value;
    }
    if (!dispositionText)
        return;
    const auto disposition = parseDisposition(*dispositionText);
    if (!disposition || disposition->type != "form-data")
        return;

    MultipartHeader header;
    if (const auto* name = findParam(disposition->params, "name"))
        header.name = *name;
    const auto* extended = findParam(disposition->params, "filename*");
    // An empty filename* does not hide a plain filename.
    if (extended && !extended->empty())
        header.filename = *extended;
    else if (const auto* plain = findParam(disposition->params, "filename"))
        header.filename = *plain;
    if (contentType)
        header.contentType = *contentType;
    // Moved last, because dispositionText and contentType point at strings inside headers.
    header.headers = std::move(headers);

    // Set before the callback, so that the content and the next boundary are reported for this
    // part.
    skipPart_ = false;
    partActive_ = true;
    if (callbacks_.onPartBegin)
        callbacks_.onPartBegin(header);
}

std::optional<std::string> MultipartParser::finish() {
    if (!error_.empty())
        return error_;
    // Without the closing boundary the body was cut short, even if the last part looked whole.
    if (!complete_) {
        fail("Unexpected end of form");
        return error_;
    }
    if (headerActive_) {
        fail("Malformed part header");
        return error_;
    }
    return std::nullopt;
}

} // namespace web
