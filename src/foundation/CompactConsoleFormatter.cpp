/*
 * Renders a log record as console text: time, padded level, bracketed tags, message, a data block
 * of the remaining fields, duration and payload. The format method drives everything: it pulls
 * each field out of the record's text with the extract functions, which scan independently from
 * the start of the text, so their order does not matter. An extractor that finds nothing returns
 * an empty result, and format leaves out the matching part. The escaping and shortening helpers
 * then prepare values for output. No state is kept between calls; each works on its arguments and
 * on strings of its own.
 */
#include "foundation/CompactConsoleFormatter.h"

#include "foundation/StringFunctions.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace NXLogging {

namespace {

// Tests only the length and the first byte, not whether the text is well formed, so the extractors
// must stay in bounds on truncated or malformed input by themselves.
bool looksLikeJson(const std::string& json) { return json.size() >= 4 && json[0] == '{'; }

// Reads a string body starting at `i` up to the first unescaped quote (or the end).
std::string readEscapedString(const std::string& text, std::size_t i, std::size_t* end = nullptr) {
    std::string value;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            ++i;
            break;
        }
        // A backslash that is the very last byte has no partner to decode; it falls through and is
        // kept as an ordinary character.
        if (c == '\\' && i + 1 < text.size()) {
            const char next = text[i + 1];
            value += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next;
            i += 2;
            continue;
        }
        value += c;
        ++i;
    }
    // The position handed back is just past the closing quote, or the text's size when no quote
    // closed the string, so a caller can continue scanning from it.
    if (end)
        *end = i;
    return value;
}

std::string quoteIfSpaced(const std::string& value) {
    if (value.find(' ') == std::string::npos)
        return value;
    return "\"" + value + "\"";
}

} // namespace

namespace detail {

std::string formatRecordTime(long seconds, int milliseconds) {
    const time_t t = static_cast<time_t>(seconds);
    tm local{};
    localtime_r(&t, &local);
    // A value outside 0 to 999 is shown as 000, which keeps the fraction at three digits.
    if (milliseconds < 0 || milliseconds > 999)
        milliseconds = 0;
    char buffer[32];
    const int n = std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                                local.tm_sec, milliseconds);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

} // namespace detail

std::string CompactConsoleFormatter::extractJsonString(const std::string& json, const char* key) {
    if (!looksLikeJson(json))
        return {};
    // The colon and opening quote belong to the pattern, so a value that merely equals the key is
    // not taken for it. They must follow the key without a space, and a number or a nested object
    // under that key counts as absent.
    const std::string pattern = std::string("\"") + key + "\":\"";
    const std::size_t pos = json.find(pattern);
    if (pos == std::string::npos)
        return {};
    return readEscapedString(json, pos + pattern.size());
}

std::string CompactConsoleFormatter::extractJsonToken(const std::string& json, const char* key) {
    if (!looksLikeJson(json))
        return {};
    const std::string pattern = std::string("\"") + key + "\":";
    const std::size_t pos = json.find(pattern);
    if (pos == std::string::npos)
        return {};
    std::size_t i = pos + pattern.size();
    while (i < json.size() && json[i] == ' ')
        ++i;
    const std::size_t end = json.find_first_of(",}", i);
    // For {"duration_ms":12,"a":1} the value starts at index 15 and the comma is at 17, so two
    // characters, 12, are returned. Without a terminator the token runs to the end of the text.
    return json.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

std::string CompactConsoleFormatter::extractJsonObject(const std::string& json, const char* key) {
    if (!looksLikeJson(json))
        return {};
    const std::string pattern = std::string("\"") + key + "\":{";
    const std::size_t pos = json.find(pattern);
    if (pos == std::string::npos)
        return {};
    // Steps back onto the opening brace that the pattern consumed, so the loop counts it first and
    // depth reaches zero only at its partner. With {"a":{"b":1}} the depth goes 1, 2, 1, 0.
    const std::size_t start = pos + pattern.size() - 1;
    int depth = 0;
    for (std::size_t i = start; i < json.size(); ++i) {
        if (json[i] == '{')
            ++depth;
        else if (json[i] == '}' && --depth == 0)
            return json.substr(start, i - start + 1);
    }
    // The braces never balanced, as in a line cut short: everything from the opening brace on is
    // returned.
    return json.substr(start);
}

std::vector<std::pair<std::string, std::string>> CompactConsoleFormatter::extractMetadataKV(const std::string& json) {
    std::vector<std::pair<std::string, std::string>> pairs;
    const std::string object = extractJsonObject(json, "metadata");
    // Covers both an absent object, which comes back empty, and the bare pair of braces.
    if (object.size() <= 2)
        return pairs;
    std::size_t i = 1;
    for (;;) {
        while (i < object.size() && (object[i] == ',' || object[i] == ' '))
            ++i;
        // The closing brace of the object also ends the walk here, since it is not a quote.
        if (i >= object.size() || object[i] != '"')
            break;
        ++i;
        std::string key;
        while (i < object.size() && object[i] != '"') {
            if (object[i] == '\\' && i + 1 < object.size()) {
                key += object[i + 1];
                i += 2;
            } else {
                key += object[i++];
            }
        }
        // The index rests on the key's closing quote, so a colon inside the key itself cannot be
        // mistaken for the separator.
        const std::size_t colon = object.find(':', i);
        if (colon == std::string::npos)
            break;
        i = colon + 1;
        while (i < object.size() && object[i] == ' ')
            ++i;
        std::string value;
        // Moves the index past the value's closing quote, ready for the comma before the next
        // pair.
        if (i < object.size() && object[i] == '"')
            value = readEscapedString(object, i + 1, &i);
        if (!key.empty())
            pairs.emplace_back(std::move(key), std::move(value));
    }
    return pairs;
}

std::string CompactConsoleFormatter::cleanFunctionName(const std::string& name) {
    // The part from the last @ on is set aside first, so that the suffixes to strip are at the end
    // of the head; it is put back unchanged.
    const std::size_t at = name.rfind('@');
    std::string head = at == std::string::npos ? name : name.substr(0, at);
    const std::string tail = at == std::string::npos ? std::string() : name.substr(at);
    static constexpr std::string_view kCallOperator = "::operator ()";
    if (head.size() >= kCallOperator.size() &&
        std::string_view(head).substr(head.size() - kCallOperator.size()) == kCallOperator)
        head.resize(head.size() - kCallOperator.size());
    // Cuts from the last lambda marker backwards, one nesting level per pass:
    // run::<lambda_1>::<lambda_2> becomes run::<lambda_1>, then run. The marker is nine characters
    // long, so a head of eight or fewer cannot contain it.
    while (head.size() > 8) {
        const std::size_t lambda = head.rfind("::<lambda");
        if (lambda == std::string::npos)
            break;
        head.resize(lambda);
    }
    return head + tail;
}

std::string CompactConsoleFormatter::sanitizeSingleLine(const std::string& text) { return escapeControls(text, false); }

std::string CompactConsoleFormatter::escapeControls(const std::string& text, bool keepLineFeeds) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::string valid = StringFunctions::utf8Safe(text);
    std::string out;
    out.reserve(valid.size());
    for (const char c : valid) {
        // Where char is signed, bytes of multi-byte UTF-8 sequences are negative and would pass
        // the test for less than 0x20; the unsigned value keeps them out of the escaping.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += keepLineFeeds ? "\n" : "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (byte < 0x20 || byte == 0x7F) {
            // High digit first: byte 0x1B is written as \x1b.
            out += "\\x";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0xF];
        } else
            out += c;
    }
    return out;
}

std::string CompactConsoleFormatter::abbreviateForConsole(const std::string& text, std::size_t maxLength) {
    if (text.size() <= maxLength)
        return text;
    // The byte at the cut is the first one dropped. If it is a continuation byte, the sequence
    // began earlier, so the cut moves back to its lead byte. With a limit of 4, "abc" followed by
    // a three-byte character is cut at 3 and gives "abc...". The dots come on top of the limit.
    std::size_t cut = maxLength;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut; // keep whole UTF-8 sequences
    return text.substr(0, cut) + "...";
}

std::string CompactConsoleFormatter::format(const LogRecord& record) {
    const std::string text(record.text);
    const bool json = !text.empty() && text[0] == '{';
    const std::string event = extractJsonString(text, "event");
    const std::string origin = extractJsonString(text, "origin");
    const std::string requestId = extractJsonString(text, "request_id");
    const std::string status = extractJsonString(text, "status");
    const std::string deviceId = extractJsonString(text, "device_id");
    const std::string property = extractJsonString(text, "property");
    const std::string errorMessage = extractJsonString(text, "error_message");
    const std::string payload = extractJsonString(text, "payload");
    const std::string function = cleanFunctionName(extractJsonString(text, "fn"));
    const std::string duration = extractJsonToken(text, "duration_ms");
    auto pairs = extractMetadataKV(text);
    const std::string message = json ? extractJsonString(text, "message") : text;

    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch()).count();
    long seconds = static_cast<long>(sinceEpoch / 1000);
    int milliseconds = static_cast<int>(sinceEpoch % 1000);
    // A time before the epoch leaves a negative remainder: -1 ms gives second 0 and -1, which
    // becomes second -1 and 999 ms.
    if (milliseconds < 0) {
        milliseconds += 1000;
        --seconds;
    }

    std::string out;
    out.reserve(128 + text.size());
    out += detail::formatRecordTime(seconds, milliseconds);
    out += "  ";
    std::string level = levelName(record.level);
    // Pads short level names to five columns so that what follows lines up; the maximum keeps
    // longer names from being cut.
    level.resize(std::max<std::size_t>(level.size(), 5), ' ');
    out += level;
    out += "  ";
    if (!event.empty())
        out += "[" + event + "] ";
    if (!requestId.empty())
        out += "[" + requestId + "] ";
    if (!function.empty())
        out += "[" + function + "] ";
    // A message may quote what a peer sent (a node's name): no control byte of it reaches the terminal.
    out += escapeControls(message, true);

    std::string target;
    bool targetTaken = false;
    std::vector<std::pair<std::string, std::string>> remaining;
    for (auto& pair : pairs) {
        // The first non-empty target gets its own place in the data block. Empty ones before it
        // are dropped, while later ones stay among the ordinary pairs.
        if (!targetTaken && pair.first == "target") {
            target = pair.second;
            targetTaken = !target.empty();
            continue;
        }
        remaining.push_back(std::move(pair));
    }

    std::vector<std::string> items;
    // An origin equal to the event is already shown in the brackets, so it is not repeated.
    if (!origin.empty() && origin != event)
        items.push_back("origin=" + quoteIfSpaced(origin));
    if (!status.empty())
        items.push_back("status=" + quoteIfSpaced(status));
    if (!target.empty())
        items.push_back("target=" + quoteIfSpaced(target));
    if (!deviceId.empty())
        items.push_back("device=" + quoteIfSpaced(deviceId));
    if (!property.empty())
        items.push_back("property=" + quoteIfSpaced(property));
    if (!errorMessage.empty())
        items.push_back("error=" + quoteIfSpaced(sanitizeSingleLine(errorMessage)));
    // The other pairs keep their metadata order. Keys are escaped as well as values, and escaping
    // comes before the check for spaces.
    for (const auto& [key, value] : remaining)
        items.push_back(sanitizeSingleLine(key) + "=" + quoteIfSpaced(sanitizeSingleLine(value)));
    if (!items.empty()) {
        out += " data={ ";
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0)
                out += ", ";
            out += items[i];
        }
        out += " }";
    }
    if (!duration.empty())
        out += "  " + duration + "ms";
    // Escaping runs before shortening, so the 240 bytes are counted on the text as displayed,
    // where one control byte may take up to four.
    if (!payload.empty())
        out += "  payload=" + abbreviateForConsole(sanitizeSingleLine(payload), 240);
    out += '\n';
    return out;
}

} // namespace NXLogging
