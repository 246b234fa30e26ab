#include "signet/Uri.h"

#include <array>
#include <charconv>

#include "foundation/HexDigit.h"

namespace signet {
namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
constexpr std::size_t TUID_HEX_LENGTH = 12;
constexpr std::string_view GENERIC_FAILURE = "URI does not match any supported SigNet URI shape";
constexpr std::string_view ENDPOINT_FAILURE = "endpoint segment must be a decimal integer without leading zeroes";

bool is_unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}


// Decimal, digits only, no sign, no leading zero (except "0" itself), at most 65535.
std::optional<std::uint16_t> parse_number(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    if (text.size() > 1 && text[0] == '0') return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool endpoint_segment_malformed(std::string_view segment) {
    if (segment.empty() || (segment.size() > 1 && segment[0] == '0')) return true;
    for (char c : segment) {
        if (c < '0' || c > '9') return true;
    }
    return false;
}

std::string join(std::initializer_list<std::string_view> segments) {
    std::string uri;
    uri.reserve(64);
    for (std::string_view segment : segments) {
        uri.push_back('/');
        uri.append(segment);
    }
    return uri;
}

std::string resource_uri(std::string_view scope, std::string_view resource, const EndpointAddress& address) {
    return join({URI_PREFIX, URI_VERSION, scope, resource, tuid_to_hex(address.tuid), std::to_string(address.endpoint)});
}

}  // namespace

bool is_valid_scope(std::string_view scope) {
    if (scope.empty() || scope.size() > SCOPE_MAX_LENGTH) return false;
    for (char c : scope) {
        if (!is_unreserved(c)) return false;
    }
    return true;
}

std::string tuid_to_hex(const Tuid& tuid) {
    std::string text(TUID_HEX_LENGTH, '0');
    for (std::size_t i = 0; i < tuid.size(); ++i) {
        text[2 * i] = HEX_DIGITS[tuid[i] >> 4];
        text[2 * i + 1] = HEX_DIGITS[tuid[i] & 0x0F];
    }
    return text;
}

std::optional<Tuid> tuid_from_hex(std::string_view text) {
    if (text.size() != TUID_HEX_LENGTH) return std::nullopt;
    Tuid tuid{};
    for (std::size_t i = 0; i < tuid.size(); ++i) {
        const int high = hexDigitValue(text[2 * i]);
        const int low = hexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        tuid[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return tuid;
}

std::vector<std::string_view> split_uri_path(std::string_view uri) {
    std::vector<std::string_view> segments;
    std::size_t pos = 0;
    while (pos < uri.size()) {
        const std::size_t slash = uri.find('/', pos);
        const std::size_t end = slash == std::string_view::npos ? uri.size() : slash;
        if (end > pos) segments.push_back(uri.substr(pos, end - pos));
        pos = end + 1;
    }
    return segments;
}

std::optional<ParsedUri> parse_uri(std::string_view uri) {
    if (uri.size() < 2 || uri.front() != '/' || uri.back() == '/' || uri.find("//") != std::string_view::npos) {
        return std::nullopt;
    }
    // At most 7 segments are meaningful; a longer path is refused below by its count.
    std::array<std::string_view, 7> seg;
    std::size_t count = 0;
    std::size_t pos = 1;
    while (pos <= uri.size()) {
        const std::size_t slash = uri.find('/', pos);
        const std::size_t end = slash == std::string_view::npos ? uri.size() : slash;
        if (count == seg.size()) return std::nullopt;
        seg[count++] = uri.substr(pos, end - pos);
        if (slash == std::string_view::npos) break;
        pos = end + 1;
    }
    if (count < 4 || seg[0] != URI_PREFIX || seg[1] != URI_VERSION || !is_valid_scope(seg[2])) return std::nullopt;
    const std::string_view resource = seg[3];
    if (resource.size() < 3 || resource.size() > 11) return std::nullopt;

    ParsedUri parsed;
    const auto read_tuid = [&](std::string_view text) -> std::optional<Tuid> {
        auto tuid = tuid_from_hex(text);
        if (!tuid) return std::nullopt;
        for (char c : text) {
            if (c >= 'a' && c <= 'f') parsed.canonical = false;
        }
        return tuid;
    };

    if (resource == URI_LEVEL || resource == URI_PREVIEW) {
        if (count != 5) return std::nullopt;
        const auto universe = parse_number(seg[4]);
        if (!universe || *universe < UNIVERSE_MIN || *universe > UNIVERSE_MAX) return std::nullopt;
        parsed.uri_class = resource == URI_LEVEL ? UriClass::Level : UriClass::Preview;
        parsed.universe = universe;
    } else if (resource == URI_TIMECODE) {
        if (count != 5) return std::nullopt;
        const auto stream = parse_number(seg[4]);
        if (!stream || *stream < 1 || *stream > 255) return std::nullopt;
        parsed.uri_class = UriClass::Timecode;
        parsed.timecode_stream = stream;
    } else if (resource == URI_SYNC || resource == URI_POLL) {
        if (count != 4) return std::nullopt;
        parsed.uri_class = resource == URI_SYNC ? UriClass::Sync : UriClass::Poll;
    } else if (resource == URI_AUXILIARY || resource == URI_MANAGER || resource == URI_NODE) {
        if (count != 6) return std::nullopt;
        const auto tuid = read_tuid(seg[4]);
        const auto endpoint = parse_number(seg[5]);
        if (!tuid || !endpoint) return std::nullopt;
        parsed.uri_class = resource == URI_AUXILIARY ? UriClass::Auxiliary
                           : resource == URI_MANAGER ? UriClass::Manager
                                                     : UriClass::Node;
        parsed.endpoint_address = EndpointAddress{*tuid, *endpoint};
    } else if (resource == URI_NODE_BEACON || resource == URI_NODE_LOST) {
        // Both the short form /{tuid} and the form with the root endpoint /{tuid}/0 are in use.
        if (count != 5 && count != 6) return std::nullopt;
        const auto tuid = read_tuid(seg[4]);
        if (!tuid) return std::nullopt;
        std::uint16_t endpoint = 0;
        if (count == 6) {
            const auto number = parse_number(seg[5]);
            if (!number) return std::nullopt;
            endpoint = *number;
        }
        parsed.uri_class = resource == URI_NODE_BEACON ? UriClass::NodeBeacon : UriClass::NodeLost;
        parsed.endpoint_address = EndpointAddress{*tuid, endpoint};
    } else {
        return std::nullopt;
    }
    parsed.scope = std::string(seg[2]);
    parsed.uri = std::string(uri);
    return parsed;
}

std::string build_level_uri(std::uint16_t universe, std::string_view scope) {
    return join({URI_PREFIX, URI_VERSION, scope, URI_LEVEL, std::to_string(universe)});
}
std::string build_priority_uri(std::uint16_t universe, std::string_view scope) {
    return build_level_uri(universe, scope);
}
std::string build_preview_uri(std::uint16_t universe, std::string_view scope) {
    return join({URI_PREFIX, URI_VERSION, scope, URI_PREVIEW, std::to_string(universe)});
}
std::string build_sync_uri(std::string_view scope) { return join({URI_PREFIX, URI_VERSION, scope, URI_SYNC}); }
std::string build_timecode_uri(std::uint8_t stream, std::string_view scope) {
    return join({URI_PREFIX, URI_VERSION, scope, URI_TIMECODE, std::to_string(stream)});
}
std::string build_auxiliary_uri(const EndpointAddress& address, std::string_view scope) {
    return resource_uri(scope, URI_AUXILIARY, address);
}
std::string build_poll_uri(std::string_view scope) { return join({URI_PREFIX, URI_VERSION, scope, URI_POLL}); }
std::string build_manager_uri(const EndpointAddress& address, std::string_view scope) {
    return resource_uri(scope, URI_MANAGER, address);
}
std::string build_node_uri(const EndpointAddress& address, std::string_view scope) {
    return resource_uri(scope, URI_NODE, address);
}
std::string build_node_beacon_uri(const Tuid& tuid) {
    return join({URI_PREFIX, URI_VERSION, URI_SCOPE_DEFAULT, URI_NODE_BEACON, tuid_to_hex(tuid), "0"});
}
std::string build_node_lost_uri(const Tuid& tuid, std::string_view scope) {
    return join({URI_PREFIX, URI_VERSION, scope, URI_NODE_LOST, tuid_to_hex(tuid), "0"});
}

std::string escaped_uri(std::string_view uri) {
    std::string text;
    text.reserve(uri.size());
    for (char ch : uri) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c <= 0x7E) {
            text.push_back(ch);
        } else {
            text += "\\x";
            text.push_back(HEX_DIGITS[c >> 4]);
            text.push_back(HEX_DIGITS[c & 0x0F]);
        }
    }
    return text;
}

std::vector<std::string_view> split_uri_segments_preserving_empty(std::string_view uri) {
    std::vector<std::string_view> segments;
    std::size_t pos = uri.find_first_not_of('/');
    if (pos == std::string_view::npos) return segments;
    while (true) {
        const std::size_t slash = uri.find('/', pos);
        if (slash == std::string_view::npos) {
            if (pos < uri.size()) segments.push_back(uri.substr(pos));
            break;
        }
        segments.push_back(uri.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return segments;
}

std::string diagnose_tuid_segment(std::string_view segment) {
    std::size_t visible = segment.size();
    while (visible > 0 && segment[visible - 1] == '\0') --visible;
    const std::string_view shown = segment.substr(0, visible);

    std::vector<std::string> problems;
    if (segment.size() != TUID_HEX_LENGTH) {
        problems.push_back("length is " + std::to_string(segment.size()) + ", expected 12");
    }
    if (visible != segment.size()) {
        problems.push_back("visible length is " + std::to_string(visible) + " after trailing NUL padding");
    } else if (segment.find('\0') != std::string_view::npos) {
        problems.push_back("contains NUL byte");
    }
    bool nonHex = false;
    bool nonCanonical = false;
    for (char c : shown) {
        if (c == '\0') continue;
        if (hexDigitValue(c) < 0) nonHex = true;
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) nonCanonical = true;
    }
    if (nonHex) problems.push_back("contains non-hex characters");
    if (nonCanonical) problems.push_back("contains lowercase or non-canonical hex characters");
    if (problems.empty()) return {};

    std::string message = "TUID segment is not canonical: ";
    for (std::size_t i = 0; i < problems.size(); ++i) {
        if (i) message += ", ";
        message += problems[i];
    }
    bool allHex = !shown.empty() && visible <= TUID_HEX_LENGTH;
    for (char c : shown) allHex = allHex && hexDigitValue(c) >= 0;
    if (allHex) {
        message += "; canonical form would be ";
        message.append(TUID_HEX_LENGTH - visible, '0');
        for (char c : shown) message.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return message;
}

std::string diagnose_uri_parse_failure(std::string_view uri) {
    const auto seg = split_uri_segments_preserving_empty(uri);
    if (seg.size() < 4) return "expected /sig-net/v1/<scope>/<resource>";
    if (seg[0] != URI_PREFIX) return "prefix must be /sig-net";
    if (seg[1] != URI_VERSION) return "version must be v1";
    if (!is_valid_scope(seg[2])) return "scope is empty, too long, or contains characters outside RFC3986 unreserved set";
    const std::string_view resource = seg[3];
    const std::string name(resource);
    if (resource == URI_NODE || resource == URI_MANAGER) {
        if (seg.size() != 6) {
            return name + " URI must be /sig-net/v1/<scope>/" + name + "/{12-uppercase-hex-tuid}/{endpoint}";
        }
        if (auto tuidProblem = diagnose_tuid_segment(seg[4]); !tuidProblem.empty()) return tuidProblem;
        if (endpoint_segment_malformed(seg[5])) return std::string(ENDPOINT_FAILURE);
        return std::string(GENERIC_FAILURE);
    }
    if (resource == URI_NODE_LOST || resource == URI_NODE_BEACON) {
        if (seg.size() != 5 && seg.size() != 6) {
            return name + " URI must be /sig-net/v1/<scope>/" + name + "/{12-uppercase-hex-tuid}/0";
        }
        if (auto tuidProblem = diagnose_tuid_segment(seg[4]); !tuidProblem.empty()) return tuidProblem;
        if (seg.size() == 6 && endpoint_segment_malformed(seg[5])) return std::string(ENDPOINT_FAILURE);
        return std::string(GENERIC_FAILURE);
    }
    return std::string(GENERIC_FAILURE);
}

}  // namespace signet
