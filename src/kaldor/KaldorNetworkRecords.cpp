#include "kaldor/KaldorNetworkRecords.h"

#include "kaldor/KaldorJsonRead.h"
#include "kaldor/KaldorRecords.h"

namespace kaldor {

using json_read::readNumber;
using json_read::readText;
using nlohmann::json;

std::vector<std::int32_t> portsFromMask(std::int32_t mask) {
    std::vector<std::int32_t> ports;
    for (int bit = 0; bit < 8; ++bit)
        if ((static_cast<std::uint32_t>(mask) >> bit) & 1u)
            ports.push_back(bit + 1);
    return ports;
}

const json_read::Field<NetworkPort> kNetworkPortFields[] = {
    {"ptNetPortActive", &NetworkPort::active, 0},
    {"ptNetPortName", &NetworkPort::name},
    {"ptNetPortRate", &NetworkPort::rate, 0},
    {"ptNetPortDuplex", &NetworkPort::duplex, 0},
    {"ptNetVlanTag", &NetworkPort::vlanTag, 0},
    {"ptNetPseSupply", &NetworkPort::pseSupply, 0},
    {"ptNetPseMode", &NetworkPort::pseMode, 0},
    {"ptNetPseMaxWatt", &NetworkPort::pseMaxWatt, 0},
};

void from_json(const json& j, NetworkPort& value) { json_read::readFields(j, value, kNetworkPortFields); }

void to_json(json& j, const NetworkPort& value) { json_read::writeFields(j, value, kNetworkPortFields); }

void from_json(const json& j, NetworkPortStatus& value) {
    if (j.is_object() && (j.contains("link_status") || j.contains("speed") || j.contains("duplex"))) {
        std::string text;
        readText(j, "link_status", text);
        value.enabled = text == "up" ? 1 : 0;
        readNumber<std::int32_t>(j, "speed", value.rate, 0);
        readText(j, "duplex", text);
        value.duplex = text == "full" ? 1 : 0;
        return;
    }
    readNumber<std::int32_t>(j, "gtNetPortEn", value.enabled, 0);
    readNumber<std::int32_t>(j, "gtNetPortRate", value.rate, 0);
    readNumber<std::int32_t>(j, "gtNetPortDuplex", value.duplex, 0);
    readNumber<std::int32_t>(j, "gtNetPseEn", value.pseEnabled, 0);
    readNumber<std::int32_t>(j, "gtNetPseMode", value.pseMode, 0);
    readText(j, "gtNetPseAllowWatts", value.pseAllowWatts);
    readText(j, "gtNetPseWatts", value.pseWatts);
}

void to_json(json& j, const NetworkPortStatus& value) {
    j = json::object();
    j["gtNetPortDuplex"] = value.duplex;
    j["gtNetPortEn"] = value.enabled;
    j["gtNetPortRate"] = value.rate;
    j["gtNetPseAllowWatts"] = value.pseAllowWatts;
    j["gtNetPseEn"] = value.pseEnabled;
    j["gtNetPseMode"] = value.pseMode;
    j["gtNetPseWatts"] = value.pseWatts;
}

const json_read::Field<NetworkQoS> kNetworkQosFields[] = {
    {"ptNetQosMode", &NetworkQoS::qosMode, 0},
};

void from_json(const json& j, NetworkQoS& value) { json_read::readFields(j, value, kNetworkQosFields); }

void to_json(json& j, const NetworkQoS& value) { json_read::writeFields(j, value, kNetworkQosFields); }

void from_json(const json& j, NetworkVlan& value) {
    json_read::requireObject(j);
    const json* idx = json_read::member(j, "idx");
    if (idx != nullptr && !idx->is_null()) {
        std::int64_t index = -1;
        readNumber<std::int64_t>(j, "idx", index, -1);
        if (index < 0 || index > static_cast<std::int64_t>(UINT32_MAX)) {
            json_read::warnOutOfRange("idx", *idx, -1);
            value.index.reset();
        } else {
            value.index = static_cast<std::uint32_t>(index);
        }
    } else {
        value.index.reset();
    }
    readNumber<std::int32_t>(j, "ptNetVlanId", value.vlanId, 0);
    readText(j, "ptNetVlanName", value.name);
    readNumber<std::uint8_t>(j, "ptNetVlanColor", value.color, 0);
    readNumber<std::uint8_t>(j, "ptNetDhcpServerEn", value.dhcpServerEnabled, 0);
    std::string text;
    readText(j, "ptNetDhcpStartIP", text);
    value.dhcpStartIp = stripLeadingZeros(text);
    readText(j, "ptNetDhcpEndIP", text);
    value.dhcpEndIp = stripLeadingZeros(text);
    readText(j, "ptNetDhcpSubMask", text);
    value.dhcpSubnetMask = stripLeadingZeros(text);
    readText(j, "ptNetDhcpGateWay", text);
    value.dhcpGateway = stripLeadingZeros(text);
    readNumber<std::uint8_t>(j, "ptNetIgmpQueryEn", value.igmpQueryEnabled, 0);
    readNumber<std::uint8_t>(j, "ptNetIgmpSnoopEn", value.igmpSnoopEnabled, 0);
}

void to_json(json& j, const NetworkVlan& value) {
    j = json::object();
    if (value.index)
        j["idx"] = *value.index;
    j["ptNetDhcpEndIP"] = value.dhcpEndIp;
    j["ptNetDhcpGateWay"] = value.dhcpGateway;
    j["ptNetDhcpServerEn"] = value.dhcpServerEnabled;
    j["ptNetDhcpStartIP"] = value.dhcpStartIp;
    j["ptNetDhcpSubMask"] = value.dhcpSubnetMask;
    j["ptNetIgmpQueryEn"] = value.igmpQueryEnabled;
    j["ptNetIgmpSnoopEn"] = value.igmpSnoopEnabled;
    j["ptNetVlanColor"] = value.color;
    j["ptNetVlanId"] = value.vlanId;
    j["ptNetVlanName"] = value.name;
}

void from_json(const json& j, NetworkIgmp& value) {
    json_read::requireObject(j);
    if (json_read::member(j, "ptNetIgmpAutoConfig") != nullptr) {
        // Out of range: the member counts as missing, so the value stays as it was.
        std::int64_t autoConfig = -1;
        readNumber<std::int64_t>(j, "ptNetIgmpAutoConfig", autoConfig, -1);
        if (autoConfig >= 0 && autoConfig <= 255)
            value.autoConfig = static_cast<std::uint8_t>(autoConfig);
        else
            json_read::warnOutOfRange("ptNetIgmpAutoConfig", j.at("ptNetIgmpAutoConfig"), -1);
    }
    readNumber<std::int32_t>(j, "ptNetQueryInterval", value.queryInterval, 0);
    readNumber<std::int32_t>(j, "ptNetQueryMaxResponse", value.queryMaxResponse, 0);
    readNumber<std::int32_t>(j, "ptNetQueryLastInterval", value.queryLastInterval, 0);
    readNumber<std::int32_t>(j, "ptNetQueryLastCount", value.queryLastCount, 0);
    readNumber<std::int32_t>(j, "ptNetQueryVersion", value.queryVersion, 0);
    std::string text;
    readText(j, "ptNetQueryIP", text);
    value.queryIp = stripLeadingZeros(text);
    readNumber<std::uint8_t>(j, "ptNetIgmpSuppressEn", value.suppressEnabled, 0);
}

void to_json(json& j, const NetworkIgmp& value) {
    j = json::object();
    if (value.autoConfig)
        j["ptNetIgmpAutoConfig"] = *value.autoConfig;
    j["ptNetIgmpSuppressEn"] = value.suppressEnabled;
    j["ptNetQueryIP"] = value.queryIp;
    j["ptNetQueryInterval"] = value.queryInterval;
    j["ptNetQueryLastCount"] = value.queryLastCount;
    j["ptNetQueryLastInterval"] = value.queryLastInterval;
    j["ptNetQueryMaxResponse"] = value.queryMaxResponse;
    j["ptNetQueryVersion"] = value.queryVersion;
}

void from_json(const json& j, NetworkIgmpGroup& value) {
    std::string text;
    readText(j, "gtGroupIp", text);
    value.groupIp = stripLeadingZeros(text);
    readNumber<std::int32_t>(j, "gtGroupVID", value.vlanId, 0);
    readNumber<std::int32_t>(j, "gtGroupPort", value.portMask, 0);
    value.ports = portsFromMask(value.portMask);
}

void to_json(json& j, const NetworkIgmpGroup& value) {
    j = json::object();
    j["gtGroupIp"] = value.groupIp;
    j["gtGroupPort"] = value.portMask;
    j["gtGroupPorts"] = value.ports.empty() ? portsFromMask(value.portMask) : value.ports;
    j["gtGroupVID"] = value.vlanId;
}

} // namespace kaldor
