/*
 * Builds and refreshes the device objects the user interface shows, in two steps. extractSnapshot
 * reads the protocol records of a UnifiedDevice into a UIDeviceSnapshot with one section per
 * protocol; applySnapshot then merges the sections into a UIDevice, choosing for each value which
 * protocol comes first. The create and update methods are combinations of these two. A value the
 * snapshot lacks mostly leaves the earlier one on the device, so a new device gets its defaults
 * before the merge. The firmware catalogue and the sensor history sampler are shared through two
 * global pointers that may be null.
 */
#include "catalogue/UIDeviceFactory.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "catalogue/FirmwareVersionLookup.h"
#include "catalogue/KaldorDataExtraction.h"
#include "catalogue/RdmDataExtraction.h"
#include "catalogue/SignetDataExtraction.h"
#include "db/SensorHistorySampler.h"
#include "devicemodel/NameTables.h"
#include "devicemodel/StableDeviceId.h"
#include "devicemodel/UnifiedDevice.h"
#include "foundation/DeviceMacAddress.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/StringFunctions.h"
#include "llrp/LlrpDeviceInfo.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "rest/UIDevice.h"
#include "rest/model/KaldorDeviceSettings.h"
#include "rest/model/KaldorIpConfig.h"
#include "rest/model/ProtocolStatus.h"
#include "signet/DeviceInfo.h"

namespace {

namespace model = org::openapitools::server::model;
using model::NodeType;

// The pointers are not owned here: whoever registers an object must keep it alive until no call
// can still be using it. The atomics protect the pointer only, not the object behind it.
std::atomic<const IFirmwareVersionLookup*> gFirmwareCatalog{nullptr};
std::atomic<SensorHistorySampler*> gSensorHistorySampler{nullptr};

// The limits formatTimestamp accepts: not before 2000-01-01 UTC, and not more than one day ahead
// of the current clock.
constexpr int64_t kYear2000Micros = 946684800000000;
constexpr int64_t kOneDayMicros = 86400000000;

NodeType nodeType(NodeType::eNodeType value) {
    NodeType type;
    type.setValue(value);
    return type;
}

// The Art-Net entry may be a remote record that wraps the info or the info itself, so both types
// are tried. The result points into the device's own record and lives no longer than it; null
// means there is no Art-Net record.
const ArtNetDeviceInfo* factoryArtNetRecordOf(const UnifiedDevice& device) {
    const auto* base = device.getDeviceInfo(UnifiedDevice::ARTNET);
    if (const auto* remote = dynamic_cast<const ArtNetRemoteDeviceInfo*>(base))
        return &remote->info;
    return dynamic_cast<const ArtNetDeviceInfo*>(base);
}

// As with Art-Net, the entry is either a target record that wraps the info or the bare info, and
// the returned pointer refers to the device's record.
const NX::LLRP::LlrpRemoteDeviceInfo* llrpRecordOf(const UnifiedDevice& device) {
    const auto* base = device.getDeviceInfo(UnifiedDevice::LLRP);
    if (const auto* target = dynamic_cast<const NX::LLRP::LlrpTargetRecord*>(base))
        return &target->info;
    return dynamic_cast<const NX::LLRP::LlrpRemoteDeviceInfo*>(base);
}

ProtocolData extractArtNet(const ArtNetDeviceInfo& node, const UnifiedDevice& device) {
    ProtocolData out;
    if (node.style == 0)
        out.nodeType = nodeType(NodeType::eNodeType::NODE);
    else if (node.style == 1)
        out.nodeType = nodeType(NodeType::eNodeType::EXTERNAL_CONTROLLER);
    // The top two bits of status1 form one number, and only 01 means identify: 0x40 sets the flag,
    // 0x80 and 0xC0 do not. Otherwise the member stays unset, which applySnapshot reads as not
    // identifying.
    if (((node.status1 >> 6) & 0x3) == 0x1)
        out.identifying = true;
    out.artnetLongName = StringFunctions::spanToStr(std::span<const char>(node.longName, sizeof(node.longName)));
    out.manufacturerLabel = StringFunctions::sanitize_utf8(EstaManId::to_string(node.estaManufacturer));
    if (auto product = ArtNetOemCode::to_product_name(node.oemCode))
        out.modelDescription = StringFunctions::sanitize_utf8(*product);
    // The address the node reports comes first; the one in the device id fills in when the node
    // reports zero.
    if (node.networkIp.value != 0)
        out.ipAddress = StringFunctions::ipToStr(node.networkIp);
    else if (device.getId().getIp().value != 0)
        out.ipAddress = StringFunctions::ipToStr(device.getId().getIp());
    if (node.networkMask.value != 0)
        out.subnetMask = StringFunctions::ipToStr(node.networkMask);
    if (node.gatewayIpAddress.value != 0)
        out.defaultGateway = StringFunctions::ipToStr(node.gatewayIpAddress);
    // Bit 1 of status2 says that DHCP is in use and bit 2 that the node is capable of it: 0x04
    // means capable but not in use. Both members are set for every Art-Net record, so a false here
    // is a statement, not a gap.
    out.ipConfig = StringFunctions::ipConfigToStr((node.status2 & 0x02) != 0);
    out.dhcpCapable = (node.status2 & 0x04) != 0;
    // An address that cannot be normalized leaves the member unset, so the RDM or gateway address
    // gets its turn in applySnapshot.
    if (auto mac = DeviceMacAddress::normalize(StringFunctions::macToStr(node.macAddress.bytes)))
        out.macAddress = std::move(*mac);
    return out;
}

ProtocolData extractLlrp(const NX::LLRP::LlrpRemoteDeviceInfo& target) {
    ProtocolData out;
    if (target.identify)
        out.identifying = true;
    if (target.ipv4.value != 0)
        out.ipAddress = StringFunctions::ipToStr(target.ipv4);
    out.manufacturerLabel = StringFunctions::sanitize_utf8(EstaManId::to_string(target.uid.manufacturerId));
    // Set for every LLRP target without asking the record. As applySnapshot looks at this section
    // before Art-Net, a device with an LLRP record is shown as DHCP capable whatever its Art-Net
    // status bits say.
    out.dhcpCapable = true;
    return out;
}

// State 0 reads "unknown", like every value other than 1 and 2.
const char* connectionStateText(uint8_t state) {
    return state == 1 ? "connected" : state == 2 ? "disconnected" : "unknown";
}

// An empty text is blank too, because all_of is true for an empty range.
bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// The first of the values that is set and not empty.
template <class... Opts>
const std::string* firstNonEmpty(const Opts&... values) {
    // The fold runs from left to right, so the order of the arguments is the order of preference.
    // The result points into one of the caller's optionals: pass named std::optional<std::string>
    // objects, since a temporary, or a plain string converted to one, would be gone before the
    // pointer is used.
    const std::string* found = nullptr;
    auto consider = [&](const std::optional<std::string>& value) {
        if (!found && value && !value->empty())
            found = &*value;
    };
    (consider(values), ...);
    return found;
}

template <class... Opts>
const std::string* firstNamedMaker(const Opts&... values) {
    // The first pass skips "Unknown" texts; only if nothing else is found does firstNonEmpty take
    // one of them. With an unknown Art-Net maker and a named RDM maker the RDM name wins, although
    // Art-Net comes first. The rule on temporaries in firstNonEmpty holds here as well.
    const std::string* found = nullptr;
    auto consider = [&](const std::optional<std::string>& value) {
        if (!found && value && !value->empty() && !EstaManId::isUnknownText(*value))
            found = &*value;
    };
    (consider(values), ...);
    return found ? found : firstNonEmpty(values...);
}

bool onRightSubnet(IPv4 address, IPv4 mask, const NXNetworkLinkInterface& link) {
    const IPv4 linkAddress = link.getIpAddress();
    return linkAddress.value != 0 && link.getSubnetMask() == mask &&
           ((address.value ^ linkAddress.value) & mask.value) == 0;
}

// Gives true only on evidence: without an address or a usable mask, or when the address is shared
// with the parent, the answer is false. The mask is read from the device and not from the
// snapshot, so applySnapshot must have set it before.
bool computeWrongSubnet(const UIDevice& device, const UIDeviceSnapshot& snapshot) {
    if (snapshot.ipv4.value == 0 || snapshot.sharesParentIp)
        return false;
    const std::string maskText = device.getSubnetMask();
    if (maskText.empty())
        return false;
    IPv4 mask;
    try {
        // The mask is text that came from a device or a gateway; one that cannot be parsed counts
        // as no mask and must not stop the update.
        mask = StringFunctions::strToIp(maskText);
    } catch (const std::exception&) {
        return false;
    }
    if (mask.value == 0)
        return false;
    // A known link is judged alone. Otherwise one matching link among the enabled ones clears the
    // device, and if none matches, or the list is empty, it is marked.
    if (snapshot.networkLink)
        return !onRightSubnet(snapshot.ipv4, mask, *snapshot.networkLink);
    auto* links = NXNetworkLinkManagerInterface::instance();
    if (!links)
        return false;
    for (const auto* link : links->snapshotEnabledNetworkLinks())
        if (link && onRightSubnet(snapshot.ipv4, mask, *link))
            return false;
    return true;
}

// Needs a positive time, which formatTimestamp ensures; a negative remainder would spoil the three
// digits. The milliseconds are cut, not rounded: a time ending in 123999 microseconds gives
// ".123". The text carries no zone offset. localtime_r fills a local buffer instead of one shared
// between threads.
std::string localTimeText(int64_t wallMicros) {
    const std::time_t seconds = std::time_t(wallMicros / 1000000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local);
    return fmt::format("{}.{:03d}", text, int((wallMicros / 1000) % 1000));
}

}  // namespace

// --- hooks

void UIDeviceFactory::setFirmwareCatalog(const IFirmwareVersionLookup* catalog) { gFirmwareCatalog.store(catalog); }

const IFirmwareVersionLookup* UIDeviceFactory::firmwareCatalog() { return gFirmwareCatalog.load(); }

void UIDeviceFactory::setSensorHistorySampler(SensorHistorySampler* sampler) { gSensorHistorySampler.store(sampler); }

void UIDeviceFactory::flushSensorHistory() {
    // Loaded once into a local, so that the test and the call see the same pointer even if another
    // thread replaces it in between.
    if (SensorHistorySampler* sampler = gSensorHistorySampler.load()) sampler->flush();
}

// --- time texts

std::string formatTimestamp(int64_t wallMicros) {
    // Zero or less is taken as no time given and passes silently; only a positive time outside the
    // limits is logged. A value of 1000000, one second after the epoch, is thus logged and gives
    // an empty text.
    if (wallMicros <= 0)
        return {};
    const int64_t now = NXSystemTimeInterface::current().getCurrentTimeInMicroseconds();
    if (wallMicros < kYear2000Micros || wallMicros > now + kOneDayMicros) {
        NXLOG_WARNING()
            .event("catalogue.snapshot.invalid_timestamp")
            .kv("timestampUs", wallMicros)
            .message("Ignoring invalid protocol timestamp");
        return {};
    }
    return localTimeText(wallMicros);
}

std::string formatLastSeen(int64_t monotonicMicros) {
    // Tested before the conversion, because a missing monotonic time would otherwise turn into a
    // plausible wall time.
    if (monotonicMicros <= 0)
        return {};
    return formatTimestamp(NXSystemTimeInterface::current().wallTimeAtMonotonic(monotonicMicros));
}

void populateSignetStatusInfo(const UnifiedDevice& device, model::ProtocolStatus& status) {
    const auto* node = dynamic_cast<const signet::DeviceInfo*>(device.getDeviceInfo(UnifiedDevice::SIGNET));
    if (!node)
        return;
    // Indexed by the number of the reject reason, so the order must follow that enumeration:
    // reason 3 gives "invalid_hmac". The limit of 8 in the test below is the last index and must
    // grow with the table.
    static constexpr const char* kReasons[] = {"offboarded",   "beacon_identity_conflict", "security_mode_mismatch",
                                               "invalid_hmac", "replay_rejected",          "unexpected_scope",
                                               "unsupported_version", "noncanonical_uri",  "invalid_payload"};
    // The first test that applies decides, so the order matters: a reject reason hides all the
    // rest, and an open node reads "open" before its authentication is looked at. "valid" remains
    // only when none of the others applies. A reason above 8 has no text and falls through to the
    // flags.
    std::string trust;
    if (node->lastRejectReason && uint8_t(*node->lastRejectReason) <= 8)
        trust = kReasons[uint8_t(*node->lastRejectReason)];
    else if (node->offboarded)
        trust = "offboarded";
    else if (node->open)
        trust = "open";
    else if (!node->authenticationVerified)
        trust = "invalid_hmac";
    else if (!node->scopeAccepted)
        trust = "unexpected_scope";
    else
        trust = "valid";
    status.setSignetTrustState(trust);
    if (!node->keySetName.empty())
        status.setSignetKeySetName(StringFunctions::sanitize_utf8(node->keySetName));
    // The node's own scope comes first, then the fallback scope; if both are empty the status
    // carries no scope.
    const std::string& scope = node->scope.empty() ? node->fallbackScope : node->scope;
    if (!scope.empty())
        status.setSignetScope(StringFunctions::sanitize_utf8(scope));
}

// --- extraction

UIDeviceSnapshot UIDeviceFactory::extractSnapshot(const UnifiedDevice& device) {
    // Computes the stable id itself; a caller that already has one passes it to the other
    // overload.
    return extractSnapshot(device, StableDeviceId::compute(device));
}

namespace {

// The most recently seen record of each protocol, by name (byte-wise order).
std::map<std::string, std::pair<model::ProtocolStatus, int64_t>> latestProtocolStatuses(const UnifiedDevice& device) {
    std::map<std::string, std::pair<model::ProtocolStatus, int64_t>> statuses;
    for (const auto& [protocol, record] : device.getDevicesMap()) {
        if (!record)
            continue;
        const std::string name = protocolStreamName(protocol);
        // Several records can share a protocol name, and the one with the larger lastSeen stays;
        // on a tie the first one met does. The test comes before the status is built, so an older
        // record met later is neither formatted nor logged.
        auto it = statuses.find(name);
        if (it != statuses.end() && it->second.second >= record->lastSeen)
            continue;
        model::ProtocolStatus status;
        status.setProtocol(name);
        status.setConnectionState(connectionStateText(record->state));
        // A time that is missing or outside the limits gives an empty text, and the timestamp then
        // stays unset.
        if (auto seen = formatLastSeen(record->lastSeen); !seen.empty())
            status.setLastSeenTimestamp(seen);
        if (protocol == UnifiedDevice::SIGNET)
            populateSignetStatusInfo(device, status);
        statuses[name] = {std::move(status), record->lastSeen};
    }
    return statuses;
}

}  // namespace

std::vector<model::ProtocolStatus> UIDeviceFactory::extractProtocolStatuses(const UnifiedDevice& device) {
    auto statuses = latestProtocolStatuses(device);
    std::vector<model::ProtocolStatus> out;
    // The map is sorted by name, so the list has the same order on each call; the times were
    // needed only to pick the records and are dropped.
    out.reserve(statuses.size());
    for (auto& [name, entry] : statuses)
        out.push_back(std::move(entry.first));
    return out;
}

UIDeviceSnapshot UIDeviceFactory::extractSnapshot(const UnifiedDevice& device, std::string stableId) {
    UIDeviceSnapshot snapshot;
    snapshot.stableId = std::move(stableId);

    int connected = 0;
    int notConnected = 0;
    int timedOut = 0;
    for (const auto& [protocol, record] : device.getDevicesMap()) {
        // Comparing with the last entry first is a shortcut for runs of the same protocol; the
        // search then keeps the list free of duplicates. A protocol is listed even if its record
        // is null.
        if (snapshot.protocols.empty() || snapshot.protocols.back() != protocol)
            if (std::find(snapshot.protocols.begin(), snapshot.protocols.end(), protocol) == snapshot.protocols.end())
                snapshot.protocols.push_back(protocol);
        if (!record)
            continue;
        // State 2 counts both as not connected and as timed out, state 0 only as not connected,
        // and any other value but 1 not at all. States 1 and 2 together give "limited"; 2 alone
        // gives "disconnected" with timedOut set; 0 alone gives "disconnected" without it.
        if (record->state == 1)
            ++connected;
        else if (record->state == 2 || record->state == 0)
            ++notConnected;
        if (record->state == 2)
            ++timedOut;
    }
    // Sorted so that the list does not depend on the order in which the records were met.
    std::sort(snapshot.protocols.begin(), snapshot.protocols.end());
    // Seen over LLRP but not over Art-Net; applySnapshot shows no DMX address for such a device.
    snapshot.limitedRdm = !device.supportsProtocol(UnifiedDevice::ARTNET) && device.supportsProtocol(UnifiedDevice::LLRP);
    snapshot.problematic = device.isProblematic();
    snapshot.problemReason = device.getProblemReason();
    snapshot.connectionStatus = connected > 0 ? (notConnected > 0 ? "limited" : "connected") : "disconnected";
    snapshot.timedOut = connected == 0 && timedOut > 0;
    snapshot.protocolStatuses = extractProtocolStatuses(device);

    if (const auto* node = factoryArtNetRecordOf(device))
        snapshot.artNet = extractArtNet(*node, device);
    snapshot.rdm = extractRdmData(device);
    if (const auto* target = llrpRecordOf(device))
        snapshot.llrp = extractLlrp(*target);
    snapshot.signet = ks::device::extractSignetData(device);
    snapshot.kaldor = extractKaldorData(device, gFirmwareCatalog.load());

    // For a problematic device known through Art-Net and none of the four other protocols tested
    // here, the maker and model read from its codes are withdrawn. This must follow extractArtNet,
    // which sets them. With both gone, applySnapshot leaves whatever the UIDevice already shows.
    if (device.isProblematic() && device.supportsProtocol(UnifiedDevice::ARTNET) &&
        !device.supportsProtocol(UnifiedDevice::RDM) && !device.supportsProtocol(UnifiedDevice::LLRP) &&
        !device.supportsProtocol(UnifiedDevice::KALDOR) && !device.supportsProtocol(UnifiedDevice::SIGNET)) {
        snapshot.artNet.manufacturerLabel.reset();
        snapshot.artNet.modelDescription.reset();
    }

    snapshot.ipv4 = device.getId().getIp();
    if (snapshot.ipv4.value != 0)
        snapshot.ipAddress = StringFunctions::ipToStr(snapshot.ipv4);
    // The test for zero keeps a child and a parent that both lack an address from counting as
    // sharing one. computeWrongSubnet passes over a device that shares its parent's address.
    if (const auto* parent = device.getParent())
        snapshot.sharesParentIp = snapshot.ipv4.value != 0 && parent->getId().getIp() == snapshot.ipv4;

    // The order of the list is the order of preference: the first record that has a link decides,
    // and the search ends there.
    for (auto protocol : {UnifiedDevice::LLRP, UnifiedDevice::ARTNET, UnifiedDevice::KALDOR, UnifiedDevice::RDM,
                          UnifiedDevice::SIGNET}) {
        const auto* record = device.getDeviceInfo(protocol);
        if (record && record->link) {
            snapshot.networkLink = record->link;
            break;
        }
    }

    // Each port carries the total number of ports of the device, not its own position, which is
    // the index.
    const auto total = int32_t(device.getPortCount());
    snapshot.ports.reserve(device.getPortCount());
    for (const auto& [number, port] : device.getPorts()) {
        model::Port out;
        out.setIsOutput(port.getIsOutput());
        out.setIndex(number);
        out.setProtocol(UnifiedDeviceUtils::protocolToString(port.getProtocol()));
        out.setUniverse(port.getUniverse());
        out.setTotal(total);
        // A port without a valid target gets an empty text rather than the uuid of an unusable
        // one.
        out.setTarget(port.hasValidTarget() ? uuidText(port.getTarget().getUuid()) : std::string{});
        out.setPortName(StringFunctions::spanToStr(std::span<const char>(port.getName().data(), port.getName().size())));
        if (port.getIsGone()) out.setGone(true);
        snapshot.ports.push_back(std::move(out));
    }
    return snapshot;
}

// --- application

void UIDeviceFactory::applySnapshot(UIDevice& device, const UIDeviceSnapshot& snapshot) {
    // A value the snapshot lacks normally leaves the device's earlier value in place. The
    // exceptions are rewritten on each pass: identify flag, node type, DMX address, sensors and
    // gateway data among them. The order of the steps matters, because later ones read back what
    // earlier ones wrote: the name needs the labels, the MAC lookup the IP address, and the subnet
    // mark the mask.
    const ProtocolData& art = snapshot.artNet;
    const ProtocolData& rdm = snapshot.rdm;
    const ProtocolData& llrp = snapshot.llrp;
    const ks::device::SignetData& sig = snapshot.signet;
    const KaldorDeviceData* gw = snapshot.kaldor ? &*snapshot.kaldor : nullptr;

    device.setLimitedRdm(snapshot.limitedRdm);
    device.problematic = snapshot.problematic;
    device.problemReason = snapshot.problemReason;
    device.setConnectionStatus(snapshot.connectionStatus);
    device.setProtocols(snapshot.protocolStatuses);

    // One protocol that says so is enough. An unset member counts as false, so the mark goes out
    // as soon as no source reports it.
    const bool protocolIdentify = (art.identifying && *art.identifying) || (rdm.identifying && *rdm.identifying) ||
                                  (llrp.identifying && *llrp.identifying);
    device.setIdentifying(protocolIdentify || (gw && gw->identifying && *gw->identifying));

    if (rdm.productCategory)
        device.setProductCategory(*rdm.productCategory);
    // The category is read back from the device, so one learned in an earlier pass still makes it
    // a switch. After that Art-Net decides before RDM and RDM before Sig-Net, and without any of
    // them the type returns to UNKNOWN.
    if (device.getProductCategory() == "Data Distribution")
        device.setNodeType(nodeType(NodeType::eNodeType::SWITCH));
    else if (art.nodeType)
        device.setNodeType(*art.nodeType);
    else if (rdm.nodeType)
        device.setNodeType(*rdm.nodeType);
    else if (sig.nodeType)
        device.setNodeType(*sig.nodeType);
    else
        device.setNodeType(nodeType(NodeType::eNodeType::UNKNOWN));

    if (art.artnetLongName && !art.artnetLongName->empty())
        device.setArtnetLongName(*art.artnetLongName);
    if (rdm.rdmDeviceLabel)
        device.setRdmDeviceLabel(*rdm.rdmDeviceLabel);

    // The device name: the gateway's own name, the RDM label, the Sig-Net name, the Art-Net long name.
    {
        // Each step runs only while the name is still blank, so a label of spaces does not hide a
        // better name. The RDM label and the Art-Net name come from the device and may stem from
        // an earlier pass, while the Sig-Net name must be in this snapshot. If all are blank, the
        // old name stays.
        std::string name;
        if (gw && gw->info.settingsIsSet())
            name = gw->info.getSettings().getDeviceName();
        if (isBlank(name))
            name = device.getRdmDeviceLabel();
        if (isBlank(name) && sig.name)
            name = *sig.name;
        if (isBlank(name))
            name = device.getArtnetLongName();
        if (!isBlank(name))
            device.setDeviceName(name);
    }

    // The maker: the first protocol's name that names one; an "Unknown (0x…)" text only when none does.
    if (const auto* v = firstNamedMaker(art.manufacturerLabel, rdm.manufacturerLabel, llrp.manufacturerLabel,
                                        sig.manufacturerLabel))
        device.setManufacturerLabel(*v);
    // Unlike the maker, the model prefers RDM to Art-Net.
    if (const auto* v = firstNonEmpty(rdm.modelDescription, art.modelDescription, sig.modelDescription))
        device.setModelDescription(*v);
    // A device that names itself nowhere (an RDM fixture without DEVICE_LABEL) is listed by its model,
    // never with an empty name; a name it gave before stays.
    if (isBlank(device.getDeviceName()) && !isBlank(device.getModelDescription()))
        device.setDeviceName(device.getModelDescription());

    // The gateway's own IP settings win field by field: an empty gateway mask, for example, still
    // lets the Art-Net or RDM mask through while the gateway's address is used.
    std::optional<model::KaldorIpConfig> gwIp;
    if (gw && gw->info.ipConfigIsSet())
        gwIp = gw->info.getIpConfig();
    // Kept as a named local because firstNonEmpty returns a pointer into it that is used in the
    // next statement.
    const std::optional<std::string> snapshotIp =
        snapshot.ipAddress.empty() ? std::nullopt : std::optional<std::string>(snapshot.ipAddress);
    if (gwIp && !gwIp->getIpAddress().empty())
        device.setIpAddress(gwIp->getIpAddress());
    else if (const auto* v = firstNonEmpty(snapshotIp, art.ipAddress, rdm.ipAddress, llrp.ipAddress, sig.ipAddress))
        device.setIpAddress(*v);
    if (gwIp && !gwIp->getSubnetMask().empty())
        device.setSubnetMask(gwIp->getSubnetMask());
    else if (const auto* v = firstNonEmpty(art.subnetMask, rdm.subnetMask))
        device.setSubnetMask(*v);
    if (gwIp && !gwIp->getGateway().empty())
        device.setDefaultGateway(gwIp->getGateway());
    else if (const auto* v = firstNonEmpty(art.defaultGateway, rdm.defaultGateway))
        device.setDefaultGateway(*v);
    if (gwIp)
        device.setIpConfig(gwIp->isIsDhcp() ? "dhcp" : "static");
    else if (const auto* v = firstNonEmpty(art.ipConfig, rdm.ipConfig))
        device.setIpConfig(*v);

    // The MAC address: a valid one is never replaced.
    if (!DeviceMacAddress::isValid(device.getMacAddress())) {
        const std::optional<std::string> gwMac = gw ? gw->macAddress : std::nullopt;
        if (const auto* v = firstNonEmpty(art.macAddress, rdm.macAddress, gwMac))
            device.setMacAddress(*v);
    }
    // The cache is asked by IP address, so this must come after the address has been set. It is
    // the last source; whatever is still not valid afterwards is cleared, so that no malformed
    // text is shown.
    if (!DeviceMacAddress::isValid(device.getMacAddress()))
        if (auto cached = DeviceMacAddress::lookupCached(device.getIpAddress()))
            device.setMacAddress(*cached);
    if (!DeviceMacAddress::isValid(device.getMacAddress()))
        device.setMacAddress("");

    if (llrp.dhcpCapable)
        device.setDhcpCapable(*llrp.dhcpCapable);
    else if (art.dhcpCapable)
        device.setDhcpCapable(*art.dhcpCapable);

    device.sharesParentIp = snapshot.sharesParentIp;
    // Must follow the subnet mask above, which computeWrongSubnet reads from the device.
    device.setWrongSubnet(computeWrongSubnet(device, snapshot));

    if (rdm.rdmUid)
        device.setRdmUid(*rdm.rdmUid);
    if (rdm.modelId)
        device.setModelId(*rdm.modelId);
    else if (sig.modelId)
        device.setModelId(*sig.modelId);
    if (rdm.softwareLabel)
        device.setSoftwareLabel(*rdm.softwareLabel);
    else if (sig.softwareLabel)
        device.setSoftwareLabel(*sig.softwareLabel);
    if (sig.dmxUniverse)
        device.setDmxUniverse(*sig.dmxUniverse);
    if (rdm.dmxPersonalityIndex)
        device.setDmxPersonalityIndex(*rdm.dmxPersonalityIndex);
    if (rdm.dmxPersonalityLabel)
        device.setDmxPersonalityLabel(*rdm.dmxPersonalityLabel);
    if (rdm.bootSoftwareVersion)
        device.setBootSoftwareVersion(*rdm.bootSoftwareVersion);
    // Removed rather than kept when it is missing, so that no outdated start address is shown.
    // With limited RDM it is hidden even if the RDM section has one.
    if (device.isLimitedRdm() || !rdm.dmxAddress)
        device.unsetDmxAddress();
    else
        device.setDmxAddress(*rdm.dmxAddress);
    if (rdm.dmxPersonalityCount)
        device.setDmxPersonalityCount(*rdm.dmxPersonalityCount);
    if (rdm.dmxPersonalities)
        device.setDmxPersonalities(*rdm.dmxPersonalities);
    if (rdm.slots)
        device.setSlots(*rdm.slots);
    if (rdm.dmxFootprint)
        device.setDmxFootprint(*rdm.dmxFootprint);
    if (rdm.subDeviceCount)
        device.setSubDeviceCount(*rdm.subDeviceCount);
    if (rdm.sensorCount)
        device.setSensorCount(*rdm.sensorCount);

    // Sensors are replaced as a whole or removed, never left from an earlier pass. Each pass that
    // brings them also offers the sampled ones to the history, so applying the same snapshot twice
    // records them twice if the sampler accepts both.
    if (rdm.sensors) {
        device.setSensors(*rdm.sensors);
        observeSampledSensors(device.getId(), snapshot);
    } else {
        device.unsetSensors();
    }

    if (rdm.factoryDefaults)
        device.setFactoryDefaults(*rdm.factoryDefaults);
    // An empty RDM list does not count, so the Sig-Net lines can take its place.
    if (rdm.productDetails && !rdm.productDetails->empty())
        device.setProductDetails(*rdm.productDetails);
    else if (sig.productDetails)
        device.setProductDetails(*sig.productDetails);
    if (rdm.availableLanguages)
        device.setAvailableLanguages(*rdm.availableLanguages);
    if (rdm.deviceHours)
        device.setDeviceHours(*rdm.deviceHours);
    if (rdm.lampHours)
        device.setLampHours(*rdm.lampHours);
    if (rdm.lampStrikes)
        device.setLampStrikes(*rdm.lampStrikes);
    if (rdm.lampState)
        device.setLampState(*rdm.lampState);
    if (rdm.lampOnMode)
        device.setLampOnMode(*rdm.lampOnMode);
    if (rdm.devicePowerCycles)
        device.setDevicePowerCycles(*rdm.devicePowerCycles);

    // Gateway flag, summary and record.
    bool isKaldor = gw != nullptr;
    // A gateway record settles the question. Without one, the maker and model texts are searched
    // for the tokens, first those of the protocols and then the merged ones on the device, which
    // also cover Sig-Net and values kept from earlier passes.
    if (!isKaldor) {
        auto manufacturer = [](const std::optional<std::string>& v) { return v && containsKaldorManufacturerToken(*v); };
        auto model = [](const std::optional<std::string>& v) { return v && containsKaldorToken(*v); };
        isKaldor = manufacturer(rdm.manufacturerLabel) || manufacturer(art.manufacturerLabel) ||
                   manufacturer(llrp.manufacturerLabel) || containsKaldorManufacturerToken(device.getManufacturerLabel()) ||
                   model(rdm.modelDescription) || model(art.modelDescription) ||
                   containsKaldorToken(device.getModelDescription());
    }
    device.setIsKaldor(isKaldor);
    // Both are cleared first, so a device whose gateway record has gone keeps no old details even
    // if its texts still mark it. The summary is built anew, with only the values this record has.
    device.unsetKaldorInfo();
    device.kaldorSummary.reset();
    if (gw) {
        UIDevice::KaldorSummary summary;
        if (gw->firmwareVersion)
            summary.setFirmwareVersion(*gw->firmwareVersion);
        if (gw->webVersion)
            summary.setWebVersion(*gw->webVersion);
        if (gw->latestFirmwareVersion)
            summary.setLatestFirmwareVersion(*gw->latestFirmwareVersion);
        if (gw->latestWebVersion)
            summary.setLatestWebVersion(*gw->latestWebVersion);
        if (gw->hasUpgradeAvailable)
            summary.setHasUpgradeAvailable(*gw->hasUpgradeAvailable);
        if (gw->onTime)
            summary.setOnTime(*gw->onTime);
        if (gw->httpPort)
            summary.setHttpPort(*gw->httpPort);
        if (gw->apiBasePath)
            summary.setApiBasePath(*gw->apiBasePath);
        if (gw->status)
            summary.setStatus(*gw->status);
        device.kaldorSummary = std::move(summary);
        device.setKaldorInfo(gw->info);
    }

    if (rdm.networkInterfaces)
        device.setNetworkInterfaces(*rdm.networkInterfaces);
    // The id is unsigned but the setter takes a signed number; an id above INT32_MAX is ignored
    // instead of turning negative, and the earlier one stays.
    if (rdm.primaryInterfaceId && *rdm.primaryInterfaceId <= uint32_t(INT32_MAX))
        device.setPrimaryInterfaceId(int32_t(*rdm.primaryInterfaceId));
    device.extractedPorts = snapshot.ports;
    // Comes last because it reads the gateway record and the model description set above.
    SpecialDeviceHandling::apply(device);
}

void UIDeviceFactory::observeSampledSensors(const std::string& deviceId, const UIDeviceSnapshot& snapshot) {
    const ProtocolData& rdm = snapshot.rdm;
    SensorHistorySampler* sampler = gSensorHistorySampler.load();
    if (sampler == nullptr || !rdm.sensors || rdm.sampledSensorIds.empty())
        return;
    // One time for the whole group, so that the readings of one snapshot line up in the history.
    // It is the time of this call, not of the measurement.
    const WallTime now{std::chrono::microseconds(NXSystemTimeInterface::current().getCurrentTimeInMicroseconds())};
    // Only sensors listed in sampledSensorIds are passed on; the others are shown without adding a
    // history point.
    for (const auto& sensor : *rdm.sensors)
        if (std::find(rdm.sampledSensorIds.begin(), rdm.sampledSensorIds.end(), sensor.getId()) != rdm.sampledSensorIds.end())
            sampler->observe(deviceId, sensor.getId(), sensor.getCurrentValue(), sensor.getRawCurrentValue(), now);
}

// Compares only what a repeated applySnapshot would read from outside the snapshot. It does not
// look at the snapshot's other values, so a true answer means "nothing to do" only if this same
// snapshot was the last one applied to the device.
bool UIDeviceFactory::appliesUnchanged(const UIDevice& device, const UIDeviceSnapshot& snapshot) {
    // The MAC address cache, asked as applySnapshot asks it (the question also keeps the address fresh).
    if (!DeviceMacAddress::isValid(device.getMacAddress()))
        if (auto cached = DeviceMacAddress::lookupCached(device.getIpAddress()); cached && DeviceMacAddress::isValid(*cached))
            return false;
    // The host links (or the record's link) the subnet mark reads.
    return computeWrongSubnet(device, snapshot) == device.isWrongSubnet();
}

std::shared_ptr<UIDevice> UIDeviceFactory::createFromSnapshot(const std::string& deviceId, const UIDeviceSnapshot& snapshot) {
    auto device = std::make_shared<UIDevice>(deviceId);
    device->stableId = snapshot.stableId;
    // These defaults must be set before applySnapshot, which leaves a member alone when no
    // protocol supplies it. A device without a software label in RDM or Sig-Net thus keeps "-";
    // set afterwards, the defaults would overwrite real values.
    device->setNodeType(nodeType(NodeType::eNodeType::UNKNOWN));
    device->setModelId("");
    device->setDmxUniverse(0);
    device->setDmxPersonalityLabel("");
    device->setDmxPersonalityIndex(0);
    device->setSoftwareLabel("-");
    device->setPosition(1);
    applySnapshot(*device, snapshot);
    return device;
}

std::shared_ptr<UIDevice> UIDeviceFactory::createFromUnifiedDevice(const std::string& deviceId, const UnifiedDevice& device) {
    return createFromSnapshot(deviceId, extractSnapshot(device));
}

void UIDeviceFactory::updateFromUnifiedDevice(UIDevice& device, const UnifiedDevice& unified) {
    // The stable id stays as it was at creation: the snapshot computes one, but applySnapshot does
    // not write it.
    applySnapshot(device, extractSnapshot(unified));
}

void UIDeviceFactory::updateDiscoveryDetails(UIDevice& device, WallTime time) {
    updateDiscoveryDetails(device, formatUtcSeconds(time));
}

// Taking the finished text lets a caller stamp many devices with one formatted time. Both fields
// get the same value.
void UIDeviceFactory::updateDiscoveryDetails(UIDevice& device, const std::string& timeText) {
    device.setLastPolled(timeText);
    device.setLastSeen(timeText);
}

// The application's own entry is filled by hand, without a snapshot. isOwnController recognises it
// by the CONTROLLER type together with the model id "CTRL", so these must change together with
// that test. Position 0 differs from the 1 given to discovered devices.
std::shared_ptr<UIDevice> UIDeviceFactory::createController(const std::string& deviceId) {
    auto device = std::make_shared<UIDevice>(deviceId);
    device->setIpAddress("0.0.0.0");
    device->setNodeType(nodeType(NodeType::eNodeType::CONTROLLER));
    device->setModelId("CTRL");
    device->setDmxPersonalityLabel("Controller");
    device->setPosition(0);
    device->setDeviceName("KorvSet Controller");
    device->setManufacturerLabel("Nolvar GmbH");
    device->setModelDescription("KorvSet Monitor");
    device->setSoftwareLabel("KorvSet");
    return device;
}

bool UIDeviceFactory::isOwnController(const UIDevice& device) {
    // The type alone is not enough, because a Sig-Net Manager also becomes a CONTROLLER; its
    // Sig-Net model id has the form "0x0005" and so differs from "CTRL".
    return device.getNodeType().getValue() == NodeType::eNodeType::CONTROLLER && device.getModelId() == "CTRL";
}

bool UIDeviceFactory::isUnifiedDeviceConnected(const UnifiedDevice& device) {
    for (auto protocol : {UnifiedDevice::RDM, UnifiedDevice::ARTNET, UnifiedDevice::SACN, UnifiedDevice::LLRP,
                          UnifiedDevice::RDMNET, UnifiedDevice::DMX, UnifiedDevice::KALDOR, UnifiedDevice::SIGNET}) {
        const auto* record = device.getDeviceInfo(protocol);
        // One record is enough, and state 0 is accepted as well as 1. This is wider than the
        // connection status in extractSnapshot, which counts 0 as not connected: a device with
        // only state 0 is connected here and "disconnected" there.
        if (record && (record->state == 0 || record->state == 1))
            return true;
    }
    return false;
}

// --- special devices

bool SpecialDeviceHandling::isHeliotraqDevice(const UIDevice& device) {
    std::string candidate;
    // Looked at on every pass: the gateway record (with its cues) is not copied.
    if (const auto* info = device.kaldorInfoOrNull(); info && info->settingsIsSet())
        candidate = info->getSettings().getDeviceType();
    // The model description is asked only when the gateway gives no device type; a type that is
    // given but differs is not overruled by the model.
    if (candidate.empty())
        candidate = device.getModelDescription();
    if (candidate.empty())
        return false;
    // Only ASCII letters and digits are kept, in upper case, so "Helio-Traq" matches while
    // "Heliotraq 2" becomes "HELIOTRAQ2" and does not. The ranges are written out, so the locale
    // has no influence.
    std::string letters;
    for (char c : candidate) {
        if (c >= 'a' && c <= 'z')
            letters.push_back(char(c - 'a' + 'A'));
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            letters.push_back(c);
    }
    return letters == "HELIOTRAQ";
}

bool SpecialDeviceHandling::apply(UIDevice& device) {
    // The flag is only ever set here: a device that no longer matches in a later pass is not made
    // writable again by this method.
    const bool special = isHeliotraqDevice(device);
    if (special)
        device.setReadOnly(true);
    return special;
}
