/*
 * Turns a node's Sig-Net record into the name, maker, model, address and detail lines of a
 * snapshot. The overload taking a UnifiedDevice finds the record and hands it to the one taking
 * the record, which fills the single values and then has detailLines build the text list. Number
 * codes become words through constant tables, read either by value with nameOf or bit by bit with
 * bitNames. An empty name, a zero address or a zero universe is left unset, so that values from
 * other protocols can stand in. Nothing is kept between calls.
 */
#include "catalogue/SignetDataExtraction.h"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "devicemodel/NameTables.h"
#include "devicemodel/UnifiedDevice.h"
#include "foundation/StringFunctions.h"
#include "signet/DeviceInfo.h"

using org::openapitools::server::model::NodeType;

namespace ks::device {

namespace {

// The name of `value` in `names`, or "Unknown (n)" outside the table.
template <size_t N>
std::string nameOf(const std::array<const char*, N>& names, unsigned value) {
    // The null test covers a hole inside a table, such as entry 3 of kFailoverModes. With those
    // five entries, 4 gives its name, while 3 and 5 give "Unknown (3)" and "Unknown (5)".
    if (value < N && names[value] != nullptr)
        return names[value];
    return fmt::format("Unknown ({})", value);
}

// The names of the set bits that have one, in bit order.
template <size_t N>
std::vector<std::string> bitNames(const std::array<const char*, N>& names, uint32_t bits) {
    std::vector<std::string> out;
    // Set bits at position N and above are dropped, so a caller that must show them adds them
    // itself, as the endpoint status does. The entries may not be null, since a string is built
    // from each one hit, and N may not exceed 32, the width of the bits. With kRoles, 0x05 gives
    // Node and Manager.
    for (size_t bit = 0; bit < N; ++bit) {
        if (bits & (1u << bit))
            out.emplace_back(names[bit]);
    }
    return out;
}

// In kRoles, kEndpointCapabilities and kEndpointStatus the position of a name is its bit number;
// in the other tables it is the value of the code. Inserting or reordering entries therefore
// changes what the later codes print as.
constexpr std::array<const char*, 4> kRoles = {"Node", "Sender", "Manager", "Visualiser"};
constexpr std::array<const char*, 5> kEndpointCapabilities = {"Consumes Level", "Supplies Level", "Consumes RDM",
                                                               "Supplies RDM", "Virtual Endpoint"};
constexpr std::array<const char*, 4> kDirections = {"Disabled", "Consumer", "Supplier", "Fallback"};
constexpr std::array<const char*, 7> kEndpointStatus = {"Active",
                                                         "Hardware Fault",
                                                         "Locally Locked",
                                                         "Receiving Sig-Net Level",
                                                         "Multiple Sig-Net Streams",
                                                         "Fallback Active",
                                                         "Failover Active"};
// Mode 3 has no plain name because detailLines prints it with its scene number; the null keeps
// "Stop DMX" at index 4.
constexpr std::array<const char*, 5> kFailoverModes = {"Hold Last", "Blackout", "Full", nullptr, "Stop DMX"};
constexpr std::array<const char*, 2> kTimingModes = {"Continuous", "Change-Only"};
constexpr std::array<const char*, 3> kTimingLevels = {"Maximum", "Medium", "Minimum"};
constexpr std::array<const char*, 3> kEndpointProtocols = {"Sig-Net", "Art-Net 4", "sACN"};
constexpr std::array<const char*, 3> kIdentifyModes = {"Off", "Subtle", "Full"};
constexpr std::array<const char*, 3> kIpv6Modes = {"Static", "SLAAC", "DHCPv6"};

std::string ipv6Text(const signet::Ipv6Bytes& bytes) {
    std::string out;
    // 39 characters are eight groups of four digits and seven colons. Zero groups are written out
    // in full, not shortened to "::". The loop takes the bytes in pairs, so their number must be
    // even.
    out.reserve(39);
    for (size_t i = 0; i < bytes.size(); i += 2) {
        if (i != 0)
            out.push_back(':');
        out += fmt::format("{:02X}{:02X}", bytes[i], bytes[i + 1]);
    }
    return out;
}

std::string ip(const IPv4& address) { return StringFunctions::ipToStr(address); }

std::vector<std::string> detailLines(const signet::DeviceInfo& n) {
    using StringFunctions::sanitize_utf8;
    // The order of the blocks is the order of the lines shown. Apart from the TUID and SOEM, which
    // always come first, a plain field is skipped when zero or empty, whereas an optional one is
    // printed whenever it is set: a data endpoint count of 0 still gives "Data Endpoints 0".
    std::vector<std::string> lines;
    lines.reserve(24);

    const auto& t = n.tuid;
    lines.push_back(fmt::format("TUID {:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", t[0], t[1], t[2], t[3], t[4], t[5]));
    lines.push_back(fmt::format("SOEM 0x{:08X}", n.soem));
    if (std::string scope = sanitize_utf8(n.scope); !scope.empty())
        lines.push_back("Scope " + scope);
    if (std::string uri = sanitize_utf8(n.uri); !uri.empty())
        lines.push_back("URI " + uri);
    if (n.protocolVersion != 0)
        lines.push_back(fmt::format("SigNet v{}", n.protocolVersion));
    // The label replaces the number, so a labelled endpoint 3 shows only its label; endpoint 0
    // without a label gives no line.
    if (std::string label = sanitize_utf8(n.endpointLabel); !label.empty())
        lines.push_back("Endpoint " + label);
    else if (n.endpoint != 0)
        lines.push_back(fmt::format("Endpoint {}", n.endpoint));
    if (n.universe != 0)
        lines.push_back(fmt::format("Universe {}", n.universe));
    if (auto roles = bitNames(kRoles, n.roleCapabilities); !roles.empty())
        lines.push_back("Roles " + joinCapabilities(roles));
    if (n.dataEndpointCount)
        lines.push_back(fmt::format("Data Endpoints {}", *n.dataEndpointCount));
    if (n.rootMulticastOverride)
        lines.push_back(std::string("Root Multicast ") + (*n.rootMulticastOverride == 0 ? "Default" : "Custom"));
    if (n.otwCapability)
        lines.push_back(fmt::format("OTW Port {} Protocols 0x{:02X}", n.otwCapability->port, n.otwCapability->protocols));
    if (auto caps = bitNames(kEndpointCapabilities, n.endpointCapabilities); !caps.empty())
        lines.push_back("Endpoint Capabilities " + joinCapabilities(caps));
    if (n.rootIdentify)
        lines.push_back(fmt::format("Root Identify {}", *n.rootIdentify));
    if (n.rootStatus)
        lines.push_back(fmt::format("Root Status 0x{:08X}", *n.rootStatus));
    if (n.endpointDirection) {
        // The low two bits pick the direction and bit 2 adds RDM: 0x06 gives "Supplier + RDM". The
        // mask keeps the index within the four names, so "Unknown" cannot appear here.
        std::string line = "Endpoint Direction " + nameOf(kDirections, *n.endpointDirection & 0x03u);
        if (*n.endpointDirection & 0x04)
            line += " + RDM";
        lines.push_back(std::move(line));
    }
    if (n.endpointMulticast)
        lines.push_back("Endpoint Multicast " + ip(*n.endpointMulticast));
    if (n.inputPriorities) {
        const auto& p = *n.inputPriorities;
        // One number stands for the whole list only if all slots agree. The empty test is needed
        // because all_of is true for an empty list, and front() would then be read where there is
        // no element.
        const bool common = !p.empty() && std::all_of(p.begin(), p.end(), [&](uint8_t v) { return v == p.front(); });
        lines.push_back(common ? fmt::format("Input Priority {}", p.front()) : "Input Priorities per slot");
    }
    if (n.endpointStatus) {
        const uint32_t status = *n.endpointStatus;
        std::vector<std::string> names = bitNames(kEndpointStatus, status);
        // 0x7F covers the seven names in kEndpointStatus, so the two must change together. Higher
        // bits are shown as one hex value: 0x81 gives "Active/Unknown 0x00000080", and 0 gives
        // "Idle".
        if (const uint32_t rest = status & ~0x7Fu; rest != 0)
            names.push_back(fmt::format("Unknown 0x{:08X}", rest));
        lines.push_back("Endpoint Status " + (names.empty() ? std::string("Idle") : joinCapabilities(names)));
    }
    if (n.failover) {
        if (n.failover->mode == 3)
            lines.push_back(fmt::format("Endpoint Failover Scene {}", n.failover->scene));
        else
            lines.push_back("Endpoint Failover " + nameOf(kFailoverModes, n.failover->mode));
    }
    if (n.dmxTiming)
        lines.push_back("DMX Timing " + nameOf(kTimingModes, n.dmxTiming->mode) + " " +
                        nameOf(kTimingLevels, n.dmxTiming->level));
    if (n.maxRefreshRate)
        lines.push_back(fmt::format("Maximum Refresh {} Hz", *n.maxRefreshRate));
    if (n.endpointProtocol)
        lines.push_back("Endpoint Protocol " + nameOf(kEndpointProtocols, *n.endpointProtocol));
    if (n.endpointIdentifyMode)
        lines.push_back("Endpoint Identify " + nameOf(kIdentifyModes, *n.endpointIdentifyMode));
    if (n.rdmConfig)
        lines.push_back(fmt::format("RDM Config 0x{:02X}", *n.rdmConfig));
    if (n.rdmQueueAvailable && n.rdmQueueSize)
        lines.push_back(fmt::format("RDM FIFO {}/{} available", *n.rdmQueueAvailable, *n.rdmQueueSize));
    if (n.diagnosticMessage)
        lines.push_back("Diagnostic " + sanitize_utf8(*n.diagnosticMessage));
    if (n.levelFoldbackSlots)
        lines.push_back(fmt::format("Level Foldback {} slots", n.levelFoldbackSlots->size()));
    if (!n.supportedTids.empty()) {
        std::string line = "Supported TIDs";
        for (uint16_t tid : n.supportedTids)
            line += fmt::format(" 0x{:04X}", tid);
        lines.push_back(std::move(line));
    }
    for (const auto& event : n.securityEvents)
        lines.push_back(fmt::format("Security Event 0x{:04X} count {}", event.code, event.count));
    if (n.network) {
        const signet::NetworkBlock& w = *n.network;
        // A field of the network block counts only if its presence bit is set. The values
        // themselves are not tested, so a zero gateway still gets its line when it is marked
        // present.
        if (w.presence & signet::NetworkBlock::kMac)
            lines.push_back("MAC " + StringFunctions::macToStr(w.mac));
        if (w.presence & signet::NetworkBlock::kIpv4Mode)
            lines.push_back(std::string("IPv4 Mode ") + (w.ipv4Mode == 0 ? "Static" : "DHCP"));
        if (w.presence & signet::NetworkBlock::kIpv4Current) {
            lines.push_back("Active IPv4 " + ip(w.ipv4Address));
            lines.push_back("IPv4 Netmask " + ip(w.ipv4Netmask));
            lines.push_back("IPv4 Gateway " + ip(w.ipv4Gateway));
        }
        if (w.presence & signet::NetworkBlock::kIpv6Mode)
            lines.push_back("IPv6 Mode " + std::string(w.ipv6Mode < kIpv6Modes.size() ? kIpv6Modes[w.ipv6Mode] : "Unknown"));
        if (w.presence & signet::NetworkBlock::kIpv6Current) {
            lines.push_back(fmt::format("Active IPv6 {}/{}", ipv6Text(w.ipv6Address), w.ipv6PrefixLength));
            lines.push_back("IPv6 Gateway " + ipv6Text(w.ipv6Gateway));
        }
    }
    return lines;
}

}  // namespace

std::string joinCapabilities(const std::vector<std::string>& names) { return StringFunctions::join(names, "/"); }

SignetData extractSignetData(const UnifiedDevice& device) {
    if (!device.supportsProtocol(UnifiedDevice::Protocol::SIGNET))
        return {};
    // The cast gives null when there is no record or it has another type; the result is then the
    // same empty section as for a device without Sig-Net.
    const auto* node = dynamic_cast<const signet::DeviceInfo*>(device.getDeviceInfo(UnifiedDevice::Protocol::SIGNET));
    if (node == nullptr)
        return {};
    return extractSignetData(*node);
}

SignetData extractSignetData(const signet::DeviceInfo& n) {
    using StringFunctions::sanitize_utf8;
    SignetData out;
    if (std::string name = sanitize_utf8(n.deviceLabel); !name.empty())
        out.name = std::move(name);
    // The upper 16 bits of the SOEM are the maker id and the lower 16 the product variant:
    // 0x12340005 gives maker 0x1234 and model id "0x0005". Below 0x10000 the maker half is zero
    // and no label is set.
    if (n.soem >= 0x10000)
        out.manufacturerLabel = sanitize_utf8(EstaManId::to_string(static_cast<uint16_t>(n.soem >> 16)));
    // Set even when the lower half is zero, so a Sig-Net record always supplies a model id, which
    // applySnapshot uses where RDM has none.
    out.modelId = fmt::format("0x{:04X}", n.soem & 0xFFFFu);
    if (std::string model = sanitize_utf8(n.modelName); !model.empty())
        out.modelDescription = std::move(model);
    if (std::string firmware = sanitize_utf8(n.firmwareVersion); !firmware.empty())
        out.softwareLabel = std::move(firmware);
    if (n.ipAddress.value != 0)
        out.ipAddress = ip(n.ipAddress);
    if (n.universe != 0)
        out.dmxUniverse = n.universe;
    // Bits 0 and 2 are Node and Manager in kRoles. Node wins when both are set (0x05 gives NODE);
    // a pure Sender or Visualiser leaves the type empty.
    if (n.roleCapabilities & 0x01) {
        NodeType node;
        node.setValue(NodeType::eNodeType::NODE);
        out.nodeType = node;
    } else if (n.roleCapabilities & 0x04) {
        NodeType controller;
        controller.setValue(NodeType::eNodeType::CONTROLLER);
        out.nodeType = controller;
    }
    // This list is never empty, since the TUID and SOEM lines are always written.
    out.productDetails = detailLines(n);
    return out;
}

}  // namespace ks::device
