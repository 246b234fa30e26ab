// Text helpers shared by the log line builder and the sinks: time stamps, JSON string escaping.
#include <climits>
#include <cstdio>
#include <ctime>

#include "foundation/LogRecord.h"
#include "foundation/NXLogging.h"

namespace NXLogging {

const char* levelName(LogLevel level) noexcept {
    switch (level) {
    case LogLevel::verbose: return "VERB";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARN";
    case LogLevel::error: return "ERROR";
    case LogLevel::fatal: return "FATAL";
    case LogLevel::none: break;
    }
    return "NONE";
}

namespace detail {

std::string formatIsoDateTime(long seconds, int milliseconds) {
    // Converting to local time costs more than the rest of a line; lines come in bursts within a second.
    thread_local long cachedSeconds = LONG_MIN;
    thread_local char cached[48];
    thread_local int cachedLength = 0;
    if (seconds != cachedSeconds) {
        const time_t t = static_cast<time_t>(seconds);
        tm local{};
        localtime_r(&t, &local);
        cachedLength = std::snprintf(cached, sizeof cached, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        if (cachedLength < 0)
            cachedLength = 0;
        cachedSeconds = seconds;
    }
    if (milliseconds < 0)
        milliseconds = 0;
    if (milliseconds > 999)
        milliseconds = 999;
    std::string out(cached, static_cast<std::size_t>(cachedLength));
    out += '.';
    out += static_cast<char>('0' + milliseconds / 100);
    out += static_cast<char>('0' + milliseconds / 10 % 10);
    out += static_cast<char>('0' + milliseconds % 10);
    return out;
}

namespace {

// Length of the UTF-8 sequence at `s` (at least 1 byte available). `valid` tells whether it is a whole,
// well-formed sequence; otherwise the result is the maximal ill-formed part to replace by one U+FFFD,
// the same split as Python's and the W3C decoders make.
std::size_t utf8SequenceLength(const unsigned char* s, std::size_t available, bool& valid) {
    valid = false;
    const unsigned char lead = s[0];
    std::size_t trailing = 0;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the first trailing byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
    } else if (lead == 0xE0) {
        trailing = 2, low = 0xA0; // no overlong forms
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        trailing = 2;
    } else if (lead == 0xED) {
        trailing = 2, high = 0x9F; // no surrogates
    } else if (lead == 0xF0) {
        trailing = 3, low = 0x90; // no overlong forms
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        trailing = 3;
    } else if (lead == 0xF4) {
        trailing = 3, high = 0x8F; // nothing above U+10FFFF
    } else {
        return 1; // a stray trailing byte, C0, C1 or F5-FF
    }
    std::size_t i = 1;
    for (; i <= trailing; ++i) {
        if (i >= available || s[i] < low || s[i] > high)
            return i;
        low = 0x80, high = 0xBF;
    }
    valid = true;
    return i;
}

constexpr char kHex[] = "0123456789abcdef";

} // namespace

void appendEscapedJson(std::string& out, std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const std::size_t runStart = i;
        while (i < size) {
            const unsigned char c = bytes[i];
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80)
                break;
            ++i;
        }
        out.append(text.data() + runStart, i - runStart);
        if (i >= size)
            break;
        const unsigned char c = bytes[i];
        if (c >= 0x80) {
            bool valid = false;
            const std::size_t length = utf8SequenceLength(bytes + i, size - i, valid);
            if (valid)
                out.append(text.data() + i, length);
            else
                out += "\xEF\xBF\xBD";
            i += length;
            continue;
        }
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: {
            const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escape, sizeof escape);
        }
        }
        ++i;
    }
}

std::string escapeJson(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    appendEscapedJson(out, text);
    return out;
}

void appendOptString(std::string& out, bool& first, const char* key, const std::optional<std::string>& value) {
    if (!value)
        return;
    if (!first)
        out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":\"";
    appendEscapedJson(out, *value);
    out += '"';
}

} // namespace detail
} // namespace NXLogging
