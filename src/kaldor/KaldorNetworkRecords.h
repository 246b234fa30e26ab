#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Records of the switch pages of the TK8 gateway model (ports, port status, QoS, VLANs, IGMP and the
// learnt IGMP groups). The rules of KaldorRecords.h apply. New records hold 0, empty texts, empty lists
// and absent optionals.
namespace kaldor {

// One switch port of "/NetPortsSet.json".
struct NetworkPort {
    std::uint8_t active = 0;     // "ptNetPortActive"
    std::string name;            // "ptNetPortName"
    std::uint8_t rate = 0;       // "ptNetPortRate"
    std::uint8_t duplex = 0;     // "ptNetPortDuplex"
    std::uint8_t vlanTag = 0;    // "ptNetVlanTag"
    std::uint8_t pseSupply = 0;  // "ptNetPseSupply"
    std::uint8_t pseMode = 0;    // "ptNetPseMode"
    std::int32_t pseMaxWatt = 0; // "ptNetPseMaxWatt"
};

// Live status of one switch port ("/NetPortsGet.json"). The page comes in two forms: the "gt" form, and
// a link form with "link_status" ("up"), "speed" and "duplex" ("full") that leaves the PoE fields alone.
// Always written in the gt form.
struct NetworkPortStatus {
    std::int32_t enabled = 0;    // "gtNetPortEn" | "link_status" == "up"
    std::int32_t rate = 0;       // "gtNetPortRate" | "speed"
    std::int32_t duplex = 0;     // "gtNetPortDuplex" | "duplex" == "full"
    std::int32_t pseEnabled = 0; // "gtNetPseEn"
    std::int32_t pseMode = 0;    // "gtNetPseMode"
    std::string pseAllowWatts;   // "gtNetPseAllowWatts"
    std::string pseWatts;        // "gtNetPseWatts"
};

// The QoS page "/NetQosSet.json".
struct NetworkQoS {
    std::uint8_t qosMode = 0; // "ptNetQosMode"
};

// One VLAN of "/NetVlanSet.json". Address texts are stored after stripLeadingZeros.
struct NetworkVlan {
    std::optional<std::uint32_t> index; // "idx": absent when missing or null; written only when present
    std::int32_t vlanId = 0;            // "ptNetVlanId"
    std::string name;                   // "ptNetVlanName"
    std::uint8_t color = 0;             // "ptNetVlanColor"
    std::uint8_t dhcpServerEnabled = 0; // "ptNetDhcpServerEn"
    std::string dhcpStartIp;            // "ptNetDhcpStartIP"
    std::string dhcpEndIp;              // "ptNetDhcpEndIP"
    std::string dhcpSubnetMask;         // "ptNetDhcpSubMask"
    std::string dhcpGateway;            // "ptNetDhcpGateWay"
    std::uint8_t igmpQueryEnabled = 0;  // "ptNetIgmpQueryEn"
    std::uint8_t igmpSnoopEnabled = 0;  // "ptNetIgmpSnoopEn"
};

// The IGMP settings of "/NetIgmpSet.json" (and of the defaults page "/NetIgmpDefault.json").
struct NetworkIgmp {
    std::optional<std::uint8_t> autoConfig; // "ptNetIgmpAutoConfig": left as it was when missing
    std::int32_t queryInterval = 0;         // "ptNetQueryInterval"
    std::int32_t queryMaxResponse = 0;      // "ptNetQueryMaxResponse"
    std::int32_t queryLastInterval = 0;     // "ptNetQueryLastInterval"
    std::int32_t queryLastCount = 0;        // "ptNetQueryLastCount"
    std::int32_t queryVersion = 0;          // "ptNetQueryVersion"
    std::string queryIp;                    // "ptNetQueryIP" (stripLeadingZeros)
    std::uint8_t suppressEnabled = 0;       // "ptNetIgmpSuppressEn"
};

// One group of "/NetIgmpGroupGet.json".
struct NetworkIgmpGroup {
    std::string groupIp;             // "gtGroupIp" (stripLeadingZeros)
    std::int32_t vlanId = 0;         // "gtGroupVID"
    std::int32_t portMask = 0;       // "gtGroupPort": bit i set means port i + 1 (bits 0 to 7)
    std::vector<std::int32_t> ports; // derived from portMask on reading; "gtGroupPorts" on writing
};

void from_json(const nlohmann::json& j, NetworkPort& value);
void from_json(const nlohmann::json& j, NetworkPortStatus& value);
void from_json(const nlohmann::json& j, NetworkQoS& value);
void from_json(const nlohmann::json& j, NetworkVlan& value);
void from_json(const nlohmann::json& j, NetworkIgmp& value);
void from_json(const nlohmann::json& j, NetworkIgmpGroup& value);

void to_json(nlohmann::json& j, const NetworkPort& value);
void to_json(nlohmann::json& j, const NetworkPortStatus& value);
void to_json(nlohmann::json& j, const NetworkQoS& value);
void to_json(nlohmann::json& j, const NetworkVlan& value);
void to_json(nlohmann::json& j, const NetworkIgmp& value);
void to_json(nlohmann::json& j, const NetworkIgmpGroup& value);

// Ports 1 to 8 whose bits (0 to 7) are set in `mask`, ascending.
std::vector<std::int32_t> portsFromMask(std::int32_t mask);

} // namespace kaldor
