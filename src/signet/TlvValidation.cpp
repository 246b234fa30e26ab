#include "signet/TlvValidation.h"

#include <algorithm>

#include "signet/DeviceStateTlv.h"
#include "signet/RdmFrame.h"
#include "signet/Tlv.h"

namespace signet {

bool is_valid_tlv_value(std::uint16_t tid, Bytes v) {
    switch (tid) {
        case TID_POLL: return parse_tid_poll(v).has_value();
        case TID_POLL_REPLY: return parse_tid_poll_reply(v).has_value();
        case TID_SET_REPLY: return parse_tid_set_reply(v).has_value();
        case TID_LEVEL:
        case TID_PREVIEW: return parse_tid_level(v).has_value();
        case TID_PRIORITY:
            return !v.empty() && v.size() <= SLOT_COUNT_MAX &&
                   std::all_of(v.begin(), v.end(), [](std::uint8_t p) { return p <= 200; });
        case TID_SYNC: return parse_tid_sync(v);
        case TID_TIMECODE: return parse_tid_timecode(v).has_value();
        case TID_UNIVERSE: return parse_tid_universe(v).has_value();
        case TID_OSC: return parse_tid_osc(v).has_value();
        case TID_RDM_COMMAND:
        case TID_RDM_RESPONSE: return is_valid_rdm_packet(v);
        case TID_RDM_TOD_CONTROL: return parse_tid_rdm_tod_control(v).has_value();
        case TID_RDM_TOD_DATA: return parse_tid_rdm_tod_data(v).has_value();
        case TID_RDM_EP_CONFIG: return parse_tid_rdm_ep_config(v).has_value();
        case TID_RDM_FLOW_CONTROL: return parse_tid_rdm_flow_control(v).has_value();
        case TID_RT_OFFBOARD: return v.size() == OFFBOARD_MAGIC.size();
        case TID_NW_MAC_ADDRESS: return parse_tid_nw_mac_address(v).has_value();
        case TID_NW_IPV4_MODE: return parse_tid_nw_ipv4_mode(v).has_value();
        case TID_NW_IPV4_ADDRESS:
        case TID_NW_IPV4_NETMASK:
        case TID_NW_IPV4_GATEWAY: return parse_tid_nw_ipv4_address(v).has_value();
        case TID_NW_IPV4_CURRENT: return parse_tid_nw_ipv4_current(v).has_value();
        case TID_NW_IPV6_MODE: return parse_tid_nw_ipv6_mode(v).has_value();
        case TID_NW_IPV6_ADDRESS:
        case TID_NW_IPV6_GATEWAY: return parse_tid_nw_ipv6_address(v).has_value();
        case TID_NW_IPV6_PREFIX: return parse_tid_nw_ipv6_prefix(v).has_value();
        case TID_NW_IPV6_CURRENT: return parse_tid_nw_ipv6_current(v).has_value();
        case TID_RT_SUPPORTED_TIDS: return parse_tid_rt_supported_tids(v).has_value();
        case TID_RT_ENDPOINT_COUNT: return parse_tid_rt_endpoint_count(v).has_value();
        case TID_RT_PROTOCOL_VERSION: return parse_tid_rt_protocol_version(v).has_value();
        case TID_RT_FIRMWARE_VERSION: return parse_tid_rt_firmware_version(v).has_value();
        case TID_RT_DEVICE_LABEL:
        case TID_RT_MODEL_NAME:
        case TID_EP_LABEL: return parse_tid_text(v).has_value();
        case TID_RT_MULT_OVERRIDE: return parse_tid_rt_mult_override(v).has_value();
        case TID_RT_IDENTIFY: return parse_tid_rt_identify(v).has_value();
        case TID_RT_STATUS: return parse_tid_rt_status(v).has_value();
        case TID_RT_ROLE_CAPABILITY: return parse_tid_rt_role_capability(v).has_value();
        case TID_RT_REBOOT: return parse_tid_rt_reboot(v).has_value();
        case TID_RT_OTW_CAPABILITY: return parse_tid_rt_otw_capability(v).has_value();
        case TID_EP_UNIVERSE: return parse_tid_ep_universe(v).has_value();
        case TID_EP_MULT_OVERRIDE: return parse_tid_ep_mult_override(v).has_value();
        case TID_EP_CAPABILITY: return parse_tid_ep_capability(v).has_value();
        case TID_EP_DIRECTION: return parse_tid_ep_direction(v).has_value();
        case TID_EP_INPUT_PRIORITY: return parse_tid_ep_input_priority(v).has_value();
        case TID_EP_STATUS: return parse_tid_ep_status(v).has_value();
        case TID_EP_FAILOVER: return parse_tid_ep_failover(v).has_value();
        case TID_EP_DMX_TIMING: return parse_tid_ep_dmx_timing(v).has_value();
        case TID_EP_REFRESH_CAPABILITY: return parse_tid_ep_refresh_capability(v).has_value();
        case TID_EP_PROTOCOL: return parse_tid_ep_protocol(v).has_value();
        case TID_EP_IDENTIFY: return parse_tid_ep_identify(v).has_value();
        case TID_DG_SECURITY_EVENT: return parse_tid_dg_security_event(v).has_value();
        case TID_DG_MESSAGE: return parse_tid_dg_message(v).has_value();
        case TID_DG_LEVEL_FOLDBACK: return parse_tid_dg_level_foldback(v).has_value();
        default: return true;
    }
}

}  // namespace signet
