#pragma once
// Sig-Net URIs: /sig-net/v1/<scope>/<resource path>. Parsing, building and the diagnostics that explain
// a refused URI. Stateless; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signet/Types.h"

namespace signet {

inline constexpr std::string_view URI_PREFIX = "sig-net";
inline constexpr std::string_view URI_VERSION = "v1";
inline constexpr std::string_view URI_SCOPE_DEFAULT = "local";
inline constexpr std::string_view URI_LEVEL = "level";
inline constexpr std::string_view URI_PREVIEW = "preview";
inline constexpr std::string_view URI_SYNC = "sync";
inline constexpr std::string_view URI_TIMECODE = "timecode";
inline constexpr std::string_view URI_AUXILIARY = "aux";
inline constexpr std::string_view URI_POLL = "poll";
inline constexpr std::string_view URI_MANAGER = "manager";
inline constexpr std::string_view URI_NODE = "node";
inline constexpr std::string_view URI_NODE_BEACON = "node_beacon";
inline constexpr std::string_view URI_NODE_LOST = "node_lost";

inline constexpr std::size_t SCOPE_MAX_LENGTH = 32;
inline constexpr std::uint16_t UNIVERSE_MIN = 1;
inline constexpr std::uint16_t UNIVERSE_MAX = 63999;

enum class UriClass : std::uint8_t {
    Unknown = 0,  // never produced by parse_uri
    Level = 1,
    Priority = 2,  // a priority stream uses the level URI; parse_uri never yields this class
    Preview = 3,
    Sync = 4,
    Timecode = 5,
    Auxiliary = 6,
    Poll = 7,
    Manager = 8,
    Node = 9,
    NodeBeacon = 10,
    NodeLost = 11,
};

struct EndpointAddress {
    Tuid tuid{};
    std::uint16_t endpoint = 0;  // 0 is the root device

    friend bool operator==(const EndpointAddress&, const EndpointAddress&) = default;
};

struct ParsedUri {
    UriClass uri_class = UriClass::Unknown;
    bool canonical = true;  // false when a TUID segment holds lower-case hex digits
    std::string scope;
    std::optional<std::uint16_t> universe;         // Level, Preview
    std::optional<std::uint16_t> timecode_stream;  // Timecode
    std::optional<EndpointAddress> endpoint_address;  // Auxiliary, Manager, Node, NodeBeacon, NodeLost
    std::string uri;
};

// 1..32 characters, each an RFC 3986 unreserved character.
bool is_valid_scope(std::string_view scope);
// 12 upper-case hex digits.
std::string tuid_to_hex(const Tuid& tuid);
// 12 hex digits of either case; nothing otherwise.
std::optional<Tuid> tuid_from_hex(std::string_view text);

// Nothing when the text breaks any rule of the grammar. Node-beacon and node-lost URIs are accepted
// with or without the trailing endpoint segment (/{tuid} or /{tuid}/{endpoint}).
std::optional<ParsedUri> parse_uri(std::string_view uri);

// Builders format what they are given without validating it (callers check scope and numbers first).
std::string build_level_uri(std::uint16_t universe, std::string_view scope);
std::string build_priority_uri(std::uint16_t universe, std::string_view scope);  // same text as level
std::string build_preview_uri(std::uint16_t universe, std::string_view scope);
std::string build_sync_uri(std::string_view scope);
std::string build_timecode_uri(std::uint8_t stream, std::string_view scope);
std::string build_auxiliary_uri(const EndpointAddress& address, std::string_view scope);
std::string build_poll_uri(std::string_view scope);
std::string build_manager_uri(const EndpointAddress& address, std::string_view scope);
std::string build_node_uri(const EndpointAddress& address, std::string_view scope);
// Always in the default scope "local"; ends in the root endpoint: /sig-net/v1/local/node_beacon/{tuid}/0.
std::string build_node_beacon_uri(const Tuid& tuid);
// /sig-net/v1/<scope>/node_lost/{tuid}/0.
std::string build_node_lost_uri(const Tuid& tuid, std::string_view scope);

// Splits a URI text at "/" for the packet writer: leading "/" skipped, empty pieces dropped.
std::vector<std::string_view> split_uri_path(std::string_view uri);

// Diagnostics for log lines.
std::string escaped_uri(std::string_view uri);  // bytes outside 0x20..0x7E as \xHH
std::string diagnose_uri_parse_failure(std::string_view uri);
std::vector<std::string_view> split_uri_segments_preserving_empty(std::string_view uri);
std::string diagnose_tuid_segment(std::string_view segment);  // empty when canonical

}  // namespace signet
