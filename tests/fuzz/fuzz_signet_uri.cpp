// Fuzzes the Sig-Net URI parser, its diagnostics and the multicast map; a parsed URI must rebuild to the
// same text through the builders.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "signet/Multicast.h"
#include "signet/Uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The view carries its length, so zero bytes and non-ASCII bytes inside the input reach the
    // parser instead of ending the text.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)signet::split_uri_segments_preserving_empty(text);
    (void)signet::split_uri_path(text);
    (void)signet::escaped_uri(text);
    (void)signet::diagnose_tuid_segment(text);
    (void)signet::multicast_ip_for_uri(text);
    const auto uri = signet::parse_uri(text);
    if (!uri) {
        // A refusal without an explanation counts as a failure, so parser and diagnosis must agree
        // on what is unusable.
        if (signet::diagnose_uri_parse_failure(text).empty()) __builtin_trap();
        return 0;
    }
    // The parsed URI must hold the entire input: trimming or rewriting it would trap here.
    if (uri->uri != text || !signet::is_valid_scope(uri->scope)) __builtin_trap();
    // The builders give one spelling per URI, so only a URI marked canonical can be expected to
    // match it.
    if (uri->canonical) {
        std::string rebuilt;
        using signet::UriClass;
        // The optionals are dereferenced unchecked: the parser must have set the universe, stream
        // or endpoint address that goes with the class.
        switch (uri->uri_class) {
            case UriClass::Level: rebuilt = signet::build_level_uri(*uri->universe, uri->scope); break;
            case UriClass::Preview: rebuilt = signet::build_preview_uri(*uri->universe, uri->scope); break;
            case UriClass::Sync: rebuilt = signet::build_sync_uri(uri->scope); break;
            case UriClass::Timecode:
                // The cast keeps the low eight bits, so a stream of 257 would be rebuilt as 1 and
                // fail the comparison below.
                rebuilt = signet::build_timecode_uri(static_cast<uint8_t>(*uri->timecode_stream), uri->scope);
                break;
            case UriClass::Auxiliary: rebuilt = signet::build_auxiliary_uri(*uri->endpoint_address, uri->scope); break;
            case UriClass::Poll: rebuilt = signet::build_poll_uri(uri->scope); break;
            case UriClass::Manager: rebuilt = signet::build_manager_uri(*uri->endpoint_address, uri->scope); break;
            case UriClass::Node: rebuilt = signet::build_node_uri(*uri->endpoint_address, uri->scope); break;
            // Returning here skips the comparison, which would otherwise trap on the still empty
            // rebuilt text.
            default: return 0;  // beacon and node-lost have two accepted forms
        }
        if (rebuilt != text) __builtin_trap();
    }
    return 0;
}
