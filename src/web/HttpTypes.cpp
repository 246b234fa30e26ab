/*
 * Converts between method tokens and HttpMethod, and maps status codes to reason phrases. Both
 * directions use constant tables or string literals, so the returned views stay valid for the
 * whole program and calls from several threads share no mutable state. statusText and
 * isKnownStatus go through the same lookup, so they agree on which codes exist.
 */
#include "web/HttpTypes.h"

#include <algorithm>
#include <array>
#include <utility>

namespace web {

std::string_view methodName(HttpMethod method) {
    // Other, and a value outside the enumerators, leave the switch and reach the final return. The
    // original token is lost on the way: TRACE becomes Other and then "OTHER".
    switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Delete: return "DELETE";
    case HttpMethod::Patch: return "PATCH";
    case HttpMethod::Head: return "HEAD";
    case HttpMethod::Options: return "OPTIONS";
    case HttpMethod::Other: break;
    }
    return "OTHER";
}

HttpMethod methodFromName(std::string_view name) {
    // The array size must equal the number of rows. With too large a size, the spare entries would
    // hold an empty text and the enum's zero value, Get, so an empty name would be taken for GET.
    static constexpr std::array<std::pair<std::string_view, HttpMethod>, 7> kMethods{{
        {"GET", HttpMethod::Get},
        {"POST", HttpMethod::Post},
        {"PUT", HttpMethod::Put},
        {"DELETE", HttpMethod::Delete},
        {"PATCH", HttpMethod::Patch},
        {"HEAD", HttpMethod::Head},
        {"OPTIONS", HttpMethod::Options},
    }};
    // The comparison is by exact bytes, so "get" matches no row and gives Other.
    for (const auto& [text, method] : kMethods)
        if (text == name)
            return method;
    return HttpMethod::Other;
}

namespace {

// text views a string literal, so an entry owns nothing and the table can be constexpr.
struct StatusEntry {
    int code;
    std::string_view text;
};

// Sorted by code (looked up by binary search).
constexpr std::array kStatusTexts{
    StatusEntry{100, "Continue"},
    StatusEntry{101, "Switching Protocols"},
    StatusEntry{102, "Processing"},
    StatusEntry{103, "Early Hints"},
    StatusEntry{200, "OK"},
    StatusEntry{201, "Created"},
    StatusEntry{202, "Accepted"},
    StatusEntry{203, "Non-Authoritative Information"},
    StatusEntry{204, "No Content"},
    StatusEntry{205, "Reset Content"},
    StatusEntry{206, "Partial Content"},
    StatusEntry{207, "Multi-Status"},
    StatusEntry{208, "Already Reported"},
    StatusEntry{226, "IM Used"},
    StatusEntry{300, "Multiple Choices"},
    StatusEntry{301, "Moved Permanently"},
    StatusEntry{302, "Found"},
    StatusEntry{303, "See Other"},
    StatusEntry{304, "Not Modified"},
    StatusEntry{305, "Use Proxy"},
    StatusEntry{306, "(Unused)"},
    StatusEntry{307, "Temporary Redirect"},
    StatusEntry{308, "Permanent Redirect"},
    StatusEntry{400, "Bad Request"},
    StatusEntry{401, "Unauthorized"},
    StatusEntry{402, "Payment Required"},
    StatusEntry{403, "Forbidden"},
    StatusEntry{404, "Not Found"},
    StatusEntry{405, "Method Not Allowed"},
    StatusEntry{406, "Not Acceptable"},
    StatusEntry{407, "Proxy Authentication Required"},
    StatusEntry{408, "Request Timeout"},
    StatusEntry{409, "Conflict"},
    StatusEntry{410, "Gone"},
    StatusEntry{411, "Length Required"},
    StatusEntry{412, "Precondition Failed"},
    StatusEntry{413, "Content Too Large"},
    StatusEntry{414, "URI Too Long"},
    StatusEntry{415, "Unsupported Media Type"},
    StatusEntry{416, "Range Not Satisfiable"},
    StatusEntry{417, "Expectation Failed"},
    StatusEntry{418, "I'm a teapot"},
    StatusEntry{421, "Misdirected Request"},
    StatusEntry{422, "Unprocessable Content"},
    StatusEntry{423, "Locked"},
    StatusEntry{424, "Failed Dependency"},
    StatusEntry{425, "Too Early"},
    StatusEntry{426, "Upgrade Required"},
    StatusEntry{428, "Precondition Required"},
    StatusEntry{429, "Too Many Requests"},
    StatusEntry{431, "Request Header Fields Too Large"},
    StatusEntry{451, "Unavailable For Legal Reasons"},
    StatusEntry{500, "Internal Server Error"},
    StatusEntry{501, "Not Implemented"},
    StatusEntry{502, "Bad Gateway"},
    StatusEntry{503, "Service Unavailable"},
    StatusEntry{504, "Gateway Timeout"},
    StatusEntry{505, "HTTP Version Not Supported"},
    StatusEntry{506, "Variant Also Negotiates"},
    StatusEntry{507, "Insufficient Storage"},
    StatusEntry{508, "Loop Detected"},
    StatusEntry{510, "Not Extended"},
    StatusEntry{511, "Network Authentication Required"},
};

// Returns a pointer into the constant table, or null for a code without a row. A new row has to go
// in at its numeric place, since a code out of order could be missed by the search.
const StatusEntry* findStatus(int status) {
    const auto it = std::lower_bound(kStatusTexts.begin(), kStatusTexts.end(), status,
                                     [](const StatusEntry& e, int code) { return e.code < code; });
    // lower_bound gives the first row whose code is not below status, which need not be a match.
    // For 419 it stops at 421, the codes differ and the result is null. For 600 it gives end(),
    // which must be ruled out before the row is read.
    return (it != kStatusTexts.end() && it->code == status) ? &*it : nullptr;
}

} // namespace

std::string_view statusText(int status) {
    const auto* entry = findStatus(status);
    return entry ? entry->text : std::string_view("Unknown");
}

// Tells a missing code from a listed one without comparing phrases; 306 counts as known although
// its text is "(Unused)".
bool isKnownStatus(int status) { return findStatus(status) != nullptr; }

} // namespace web
