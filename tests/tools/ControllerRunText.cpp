/*
 * Turns pieces of command-line text into fields, numbers and IPv4 values, and prints whole lines.
 * The parsers report bad input through an empty optional or false instead of throwing, and build
 * on one another: addressAndMask uses address and number, count16 uses number.
 */
#include "ControllerRunText.h"

#include <iostream>
#include <mutex>

#include <cstdint>
#include <cstdlib>

#include "foundation/StringFunctions.h"

namespace controllerrun {

// There is always at least one field: empty text gives one empty field. With limit 2, "a,b,c"
// gives "a" and "b,c".
std::vector<std::string> splitFields(const std::string& text, size_t limit) {
    std::vector<std::string> fields;
    size_t from = 0;
    while (fields.size() + 1 < limit) {
        const size_t comma = text.find(',', from);
        if (comma == std::string::npos) break;
        fields.push_back(text.substr(from, comma - from));
        from = comma + 1;
    }
    fields.push_back(text.substr(from));
    return fields;
}

std::optional<long> number(const std::string& text) {
    // Nine characters, a 0x prefix included, keep the value within a 32-bit long: at most
    // 999999999 or 0xFFFFFFF.
    if (text.empty() || text.size() > 9) return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (*end != '\0' || value < 0) return std::nullopt;
    return value;
}

bool count16(const std::string& text, long& out, std::string& error) {
    const auto parsed = number(text);
    if (!parsed || *parsed > 0xFFFF) {
        error = "bad number \"" + text + "\"";
        return false;
    }
    out = *parsed;
    return true;
}

std::optional<IPv4> address(const std::string& text) {
    if (!StringFunctions::isValidIpString(text)) return std::nullopt;
    return StringFunctions::strToIp(text);
}

bool addressAndMask(const std::string& text, IPv4& ip, IPv4& mask) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return false;
    const auto parsedIp = address(text.substr(0, slash));
    if (!parsedIp) return false;
    // `ip` is written before the mask is parsed, so it may have changed even when the result is
    // false.
    ip = *parsedIp;
    const std::string rest = text.substr(slash + 1);
    if (const auto parsedMask = address(rest)) {
        mask = *parsedMask;
        return true;
    }
    const auto prefix = number(rest);
    if (!prefix || *prefix > 32) return false;
    // Prefix 24 shifts by 8 and gives 0xFFFFFF00, 255.255.255.0. Prefix 0 is handled apart because
    // shifting a 32-bit value by 32 is undefined.
    const uint32_t bits = *prefix == 0 ? 0 : uint32_t(0xFFFFFFFFu << (32 - *prefix));
    mask = IPv4::fromOctets(uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits));
    return true;
}

const char* groupStatusName(RequestCompletionResult::Status status) {
    switch (status) {
        case RequestCompletionResult::Succeeded: return "Succeeded";
        case RequestCompletionResult::PartiallySucceeded: return "PartiallySucceeded";
        case RequestCompletionResult::Failed: return "Failed";
        case RequestCompletionResult::TimedOut: return "TimedOut";
    }
    return "Unknown";
}

void printLine(const std::string& text) {
    // One mutex for all callers in the process; output that bypasses printLine is not covered by
    // it.
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    std::cout << text << '\n' << std::flush;
}

}  // namespace controllerrun
