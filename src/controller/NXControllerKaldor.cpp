#include "controller/NXController.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "devicemodel/NameTables.h"
#include "foundation/NXLogging.h"
#include "kaldor/IKaldorManager.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"

// The gateway family: enabling and refreshing the gateway manager, telling a device of the family by
// its makers, and the probe that registers the family's devices on a host subnet.

// ---------------------------------------------------------------- gateway family

bool NXController::isKaldorEnabled() const { return !kaldorDisabled(); }

void NXController::setKaldorEnabled(bool enabled) {
    if (!kaldorManager_) return;
    const TickLock lock = lockTickExecution();
    discoveryCoordinator_.setProtocolMode(UnifiedDevice::KALDOR, enabled ? ProtocolMode::Active : ProtocolMode::Disabled);
    // Clearing destroys the gateway records, which readers use under the tick lock.
    if (!enabled) kaldorManager_->clearRemoteDevices();
}

void NXController::refreshKaldorDevices(const std::string& requestContext) {
    if (!kaldorDisabled()) kaldorManager_->refreshDevices(requestContext);
}

std::string NXController::toLowerCopy(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

namespace {

// The maker codes of a device's records in the order isKaldorBrandUnifiedDevice asks them.
struct MakerCodes {
    std::optional<uint16_t> artNet, rdm, llrp;
};

MakerCodes makerCodes(const UnifiedDevice& device) {
    MakerCodes codes;
    auto& mutableDevice = const_cast<UnifiedDevice&>(device);
    if (device.supportsProtocol(UnifiedDevice::ARTNET)) {
        if (auto* info = dynamic_cast<ArtNetDeviceInfo*>(mutableDevice.getDeviceInfo(UnifiedDevice::ARTNET)))
            codes.artNet = info->estaManufacturer;
        else if (auto* remote = dynamic_cast<ArtNetRemoteDeviceInfo*>(mutableDevice.getDeviceInfo(UnifiedDevice::ARTNET)))
            codes.artNet = remote->info.estaManufacturer;
    }
    if (device.supportsProtocol(UnifiedDevice::RDM)) {
        if (auto* info = dynamic_cast<RdmDevice*>(mutableDevice.getDeviceInfo(UnifiedDevice::RDM)))
            codes.rdm = info->uid.manufacturerId;
    }
    if (device.supportsProtocol(UnifiedDevice::LLRP)) {
        if (auto* info = dynamic_cast<NX::LLRP::LlrpTargetRecord*>(mutableDevice.getDeviceInfo(UnifiedDevice::LLRP)))
            codes.llrp = info->info.uid.manufacturerId;
    }
    return codes;
}

bool isBrandByCodes(const MakerCodes& codes, NXController::ManufacturerNameLookup names) {
    if (!names) names = &EstaManId::to_string;
    std::string name;
    if (codes.artNet) name = names(*codes.artNet);
    if (name.empty() && codes.rdm) name = names(*codes.rdm);
    if (name.empty() && codes.llrp) name = names(*codes.llrp);
    return NXController::isKaldorBrandName(name);
}

constexpr size_t kGatewayMakerKeysKept = 4096;

// 17 bits a record: bit 16 tells that the record is there, so that equal keys give equal answers.
uint64_t packMakerCodes(const MakerCodes& codes) {
    const auto part = [](const std::optional<uint16_t>& code) -> uint64_t { return code ? (0x10000U | *code) : 0U; };
    return part(codes.artNet) | (part(codes.rdm) << 17) | (part(codes.llrp) << 34);
}

} // namespace

bool NXController::isKaldorBrandUnifiedDevice(const UnifiedDevice& device, ManufacturerNameLookup names) {
    return isBrandByCodes(makerCodes(device), names);
}

bool NXController::isKaldorBrandName(const std::string& manufacturerName) {
    const std::string lower = toLowerCopy(manufacturerName);
    return lower.find("kaldor") != std::string::npos || lower.find("brasken lighting") != std::string::npos;
}

bool NXController::kaldorActive() const { return kaldorManager_ && kaldorManager_->mode() == ProtocolMode::Active; }

std::optional<NXController::GatewayProbeMark> NXController::gatewayProbeMark(
    std::vector<NXNetworkLinkInterface*>& hostLinks) const {
    NXNetworkLinkManagerInterface* links = NXNetworkLinkManagerInterface::instance();
    hostLinks.clear();
    if (links) hostLinks = links->snapshotNetworkLinks();
    const std::optional<uint64_t> gateways = kaldorManager_->trackedSetVersion();
    if (!gateways) return std::nullopt;
    GatewayProbeMark mark{unifiedDeviceManager_.changeVersion(), *gateways, links != nullptr, {}};
    mark.links.reserve(hostLinks.size());
    for (NXNetworkLinkInterface* link : hostLinks)
        if (link) mark.links.emplace_back(link->getIpAddress().value, link->getSubnetMask().value);
    return mark;
}

bool NXController::gatewayProbeSeenUnchanged() const {
    if (!gatewayProbeSeen_) return false;
    const GatewayProbeMark& seen = *gatewayProbeSeen_;
    const std::optional<uint64_t> gateways = kaldorManager_->trackedSetVersion();
    NXNetworkLinkManagerInterface* links = NXNetworkLinkManagerInterface::instance();
    if (!gateways || *gateways != seen.gateways || unifiedDeviceManager_.changeVersion() != seen.devices ||
        seen.hasLinkManager != (links != nullptr))
        return false;
    if (!links) return seen.links.empty();
    if (const uint64_t version = links->linksVersion(); version != 0 && version == gatewayProbeSeenLinksVersion_)
        return true;
    size_t matched = 0;
    for (NXNetworkLinkInterface* link : links->snapshotNetworkLinks()) {
        if (!link) continue;
        if (matched == seen.links.size() ||
            seen.links[matched] != std::pair{link->getIpAddress().value, link->getSubnetMask().value})
            return false;
        ++matched;
    }
    return matched == seen.links.size();
}

bool NXController::gatewayProbePending() const {
    if (!kaldorActive()) return false;
    // Without a version of the gateway table the probe walks at every pass it is given, and asks for none.
    return kaldorManager_->trackedSetVersion() && !gatewayProbeSeenUnchanged();
}

void NXController::probeKaldorForNewIpDevices() {
    if (kaldorDisabled()) {
        gatewayProbeSeen_.reset();
        return;
    }
    // Nothing it goes by has changed since its last walk: every device is as that walk left it.
    if (gatewayProbeSeenUnchanged()) return;
    NXNetworkLinkManagerInterface* links = NXNetworkLinkManagerInterface::instance();
    // Before the links are read: a change while they are moves it again.
    const uint64_t linksVersion = links ? links->linksVersion() : 0;
    std::vector<NXNetworkLinkInterface*> hostLinks;
    std::optional<GatewayProbeMark> mark = gatewayProbeMark(hostLinks);
    if (mark && gatewayProbeSeen_ == mark) {
        gatewayProbeSeenLinksVersion_ = linksVersion;
        return;
    }
    // The candidates are picked in place, without copying every device, and a maker is named once per
    // set of maker codes, not once per device and walk.
    std::vector<IPv4> candidates;
    unifiedDeviceManager_.visitDevices([&](const UnifiedDevice& device) {
        const IPv4 address = device.getId().getIp();
        if (address.value == 0) return true;
        const MakerCodes codes = makerCodes(device);
        const uint64_t key = packMakerCodes(codes);
        auto known = gatewayMakerByKey_.find(key);
        if (known == gatewayMakerByKey_.end()) {
            // Made-up maker codes on the wire must not grow it without end: it starts afresh instead.
            if (gatewayMakerByKey_.size() >= kGatewayMakerKeysKept) gatewayMakerByKey_.clear();
            known = gatewayMakerByKey_.emplace(key, isBrandByCodes(codes, manufacturerName_)).first;
        }
        if (known->second) candidates.push_back(address);
        return true;
    });
    for (const IPv4& address : candidates) {
        if (links) {
            const bool covered = std::any_of(hostLinks.begin(), hostLinks.end(), [&](NXNetworkLinkInterface* link) {
                if (!link) return false;
                const uint32_t linkAddress = link->getIpAddress().value;
                const uint32_t mask = link->getSubnetMask().value;
                return linkAddress != 0 && mask != 0 && ((linkAddress ^ address.value) & mask) == 0;
            });
            if (!covered) continue;
        }
        const std::string text = address.toString();
        if (kaldorManager_->hasDevice(text)) continue;
        if (kaldorManager_->addDevice(text, 80, std::string())) {
            NXLOG_DEBUG().event("protocol.kaldor.probe").kv("ip", text).message("");
        }
    }
    // The gateways this walk registered are part of what it saw; one refused (the table full) is looked
    // at again once the table changes.
    if (mark) mark->gateways = kaldorManager_->trackedSetVersion().value_or(mark->gateways);
    gatewayProbeSeen_ = std::move(mark);
    gatewayProbeSeenLinksVersion_ = linksVersion;
}
