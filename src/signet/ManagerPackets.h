#pragma once
// The requests a manager sends to nodes: the poll (to every node of a scope or a TUID range), the query
// (GET of TIDs from one node endpoint) and the command (SET of TLVs on one node endpoint). Each builder
// returns nothing on any refusal; no partial packet is returned. Stateless; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "signet/Datagram.h"
#include "signet/RdmFrame.h"
#include "signet/Tlv.h"
#include "signet/Types.h"

namespace signet {

struct PollRequest {
    Tuid managerTuid{};  // also the first 6 bytes of the sender id
    std::uint16_t manufacturerCode = 0;
    std::uint16_t productVariantId = 0;
    Tuid tuidLow{};
    Tuid tuidHigh{};
    std::uint16_t targetEndpoint = 0xFFFF;  // 0xFFFF: all endpoints
    QueryLevel queryLevel = QueryLevel::Heartbeat;
    std::uint32_t sessionId = 0;
    std::uint32_t sequence = 0;
    std::uint16_t messageId = 0;
    std::string scope{"local"};
    SecurityMode securityMode = SecurityMode::Secure;
};

struct ManagerQueryRequest {
    Tuid managerTuid{};
    std::uint16_t targetEndpoint = 0;  // 0: the root device
    Tuid targetTuid{};
    std::vector<std::uint16_t> tids;
    std::uint32_t sessionId = 0;
    std::uint32_t sequence = 0;
    std::uint16_t messageId = 0;
    std::string scope{"local"};
    SecurityMode securityMode = SecurityMode::Secure;
};

struct ManagerCommandTlv {
    std::uint16_t type = 0;
    std::vector<std::uint8_t> value;  // the encoded value of that TID
};

struct ManagerCommandRequest {
    Tuid managerTuid{};
    std::uint16_t targetEndpoint = 0;
    Tuid targetTuid{};
    std::vector<ManagerCommandTlv> tlvs;
    std::uint32_t sessionId = 0;
    std::uint32_t sequence = 0;
    std::uint16_t messageId = 0;
    std::string scope{"local"};
    SecurityMode securityMode = SecurityMode::Secure;
};

// `key` is the manager-global role key.
std::optional<BuiltPacket> build_poll_packet(const PollRequest& request, const Key32& key);
// `key` is the manager-local role key of the target TUID. The payload asks for poll_reply first, then
// for every other listed TID in list order.
std::optional<BuiltPacket> build_manager_query_packet(const ManagerQueryRequest& request, const Key32& key);
std::optional<BuiltPacket> build_manager_command_packet(const ManagerCommandRequest& request, const Key32& key);

}  // namespace signet
