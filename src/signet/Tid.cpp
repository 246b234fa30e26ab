/*
 * Holds the one table that describes each catalogued TID and finds a row in it by binary search.
 * The search is correct only while the rows ascend by TID, so a new row goes in at its numeric
 * place and not at the end of its name group. Lookups return copies and the table is never
 * written, so no locking is needed.
 */
#include "signet/Tid.h"

#include <algorithm>

namespace signet {
namespace {
constexpr auto R = TidScope::Root;
constexpr auto E = TidScope::Endpoint;
constexpr auto A = TidScope::Any;
// One-letter names keep each table row on a single line; they are local to this file.
constexpr bool Q = true, NQ = false;  // queryable or not
constexpr bool C = true, NC = false;  // configuration or not
}  // namespace

// The row count must equal TID_COUNT. Extra rows do not compile, but missing ones do: the array
// would be filled up with default rows of TID 0 at the end, which breaks the ascending order.
const std::array<TidMetadata, TID_COUNT> TID_METADATA = {{
    {TID_POLL, A, NQ, NC, "poll"},
    {TID_POLL_REPLY, A, NQ, NC, "poll_reply"},
    {TID_SET_REPLY, A, NQ, NC, "set_reply"},
    {TID_LEVEL, E, NQ, NC, "level"},
    {TID_PRIORITY, E, NQ, NC, "priority"},
    {TID_PREVIEW, E, NQ, NC, "preview"},
    {TID_SYNC, E, NQ, NC, "sync"},
    {TID_TIMECODE, E, NQ, NC, "timecode"},
    {TID_UNIVERSE, E, NQ, NC, "universe"},
    {TID_OSC, A, NQ, NC, "osc"},
    {TID_RDM_COMMAND, A, NQ, NC, "rdm_command"},
    {TID_RDM_RESPONSE, A, NQ, NC, "rdm_response"},
    {TID_RDM_TOD_CONTROL, E, NQ, NC, "rdm_tod_control"},
    // Sent in blocks after a TOD request, never asked for with a GET.
    {TID_RDM_TOD_DATA, E, NQ, NC, "rdm_tod_data"},
    {TID_RDM_EP_CONFIG, E, Q, C, "rdm_ep_config"},
    {TID_RDM_FLOW_CONTROL, E, Q, NC, "rdm_flow_control"},
    {TID_RT_OFFBOARD, R, NQ, NC, "rt_offboard"},
    {TID_NW_MAC_ADDRESS, R, Q, C, "nw_mac_address"},
    {TID_NW_IPV4_MODE, R, Q, C, "nw_ipv4_mode"},
    {TID_NW_IPV4_ADDRESS, R, Q, C, "nw_ipv4_address"},
    {TID_NW_IPV4_NETMASK, R, Q, C, "nw_ipv4_netmask"},
    {TID_NW_IPV4_GATEWAY, R, Q, C, "nw_ipv4_gateway"},
    {TID_NW_IPV4_CURRENT, R, Q, NC, "nw_ipv4_current"},
    {TID_NW_IPV6_MODE, R, Q, C, "nw_ipv6_mode"},
    {TID_NW_IPV6_ADDRESS, R, Q, C, "nw_ipv6_address"},
    {TID_NW_IPV6_PREFIX, R, Q, C, "nw_ipv6_prefix"},
    {TID_NW_IPV6_GATEWAY, R, Q, C, "nw_ipv6_gateway"},
    {TID_NW_IPV6_CURRENT, R, Q, NC, "nw_ipv6_current"},
    {TID_RT_SUPPORTED_TIDS, R, Q, NC, "rt_supported_tids"},
    {TID_RT_ENDPOINT_COUNT, R, Q, NC, "rt_endpoint_count"},
    {TID_RT_PROTOCOL_VERSION, R, Q, NC, "rt_protocol_version"},
    {TID_RT_FIRMWARE_VERSION, R, Q, NC, "rt_firmware_version"},
    {TID_RT_DEVICE_LABEL, R, Q, C, "rt_device_label"},
    {TID_RT_MULT_OVERRIDE, R, Q, C, "rt_mult_override"},
    {TID_RT_IDENTIFY, R, Q, NC, "rt_identify"},
    {TID_RT_STATUS, R, Q, NC, "rt_status"},
    {TID_RT_ROLE_CAPABILITY, R, Q, NC, "rt_role_capability"},
    {TID_RT_REBOOT, R, NQ, NC, "rt_reboot"},
    {TID_RT_MODEL_NAME, R, Q, NC, "rt_model_name"},
    {TID_RT_OTW_CAPABILITY, R, Q, NC, "rt_otw_capability"},
    {TID_EP_UNIVERSE, E, Q, C, "ep_universe"},
    {TID_EP_LABEL, E, Q, C, "ep_label"},
    {TID_EP_MULT_OVERRIDE, E, Q, C, "ep_mult_override"},
    {TID_EP_CAPABILITY, E, Q, NC, "ep_capability"},
    {TID_EP_DIRECTION, E, Q, C, "ep_direction"},
    {TID_EP_INPUT_PRIORITY, E, Q, C, "ep_input_priority"},
    {TID_EP_STATUS, E, Q, NC, "ep_status"},
    {TID_EP_FAILOVER, E, Q, C, "ep_failover"},
    {TID_EP_DMX_TIMING, E, Q, C, "ep_dmx_timing"},
    {TID_EP_REFRESH_CAPABILITY, E, Q, NC, "ep_refresh_capability"},
    {TID_EP_PROTOCOL, E, Q, C, "ep_protocol"},
    {TID_EP_IDENTIFY, E, Q, NC, "ep_identify"},
    {TID_DG_SECURITY_EVENT, R, Q, NC, "dg_security_event"},
    {TID_DG_MESSAGE, R, Q, NC, "dg_message"},
    {TID_DG_LEVEL_FOLDBACK, E, Q, NC, "dg_level_foldback"},
}};

std::optional<TidMetadata> tid_metadata(std::uint16_t tid) {
    const auto it = std::lower_bound(TID_METADATA.begin(), TID_METADATA.end(), tid,
                                     [](const TidMetadata& entry, std::uint16_t value) { return entry.tid < value; });
    // lower_bound gives the first row not below the TID, which need not be a match: 0x060C lands
    // on 0x060D and yields nothing. A TID above the last row, such as 0xFF04, gives end(), so that
    // test must come before the dereference.
    if (it == TID_METADATA.end() || it->tid != tid) return std::nullopt;
    return *it;
}

}  // namespace signet
