#include "catalogue/UINetworkUpdater.h"

#include <array>
#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "artnet/ArtNetPackets.h"
#include "catalogue/IArtNetPacketSender.h"
#include "catalogue/IDeviceActivityLogger.h"
#include "catalogue/IDeviceRegistry.h"
#include "catalogue/UIDeviceFactory.h"
#include "catalogue/UIDevicePool.h"
#include "devicemodel/INetworkManagers.h"
#include "devicemodel/StableDeviceId.h"
#include "devicemodel/UnifiedDevice.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/PassSweep.h"
#include "foundation/StringFunctions.h"
#include "foundation/TickWake.h"
#include "kaldor/IKaldorManager.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "rest/UIDevice.h"
#include "rest/model/ProtocolStatus.h"

using nlohmann::json;

namespace {

struct ProtocolChange {
    std::string protocol;
    std::string from;
    std::string to;
};

IUINetworkUpdater::WallTime wallNow() {
    return IUINetworkUpdater::WallTime(
        std::chrono::microseconds(NXSystemTimeInterface::current().getCurrentTimeInMicroseconds()));
}

void lowerAscii(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

std::string asciiLower(std::string text) {
    lowerAscii(text);
    return text;
}

std::string displayName(const std::string& protocol) {
    if (protocol == "SACN") return "sACN";
    if (protocol == "ARTNET") return "Art-Net";
    if (protocol == "KALDOR") return "Kaldor";
    if (protocol == "SIGNET") return "SigNet";
    return protocol;
}

std::string describeProtocolChange(const ProtocolChange& change) {
    const std::string name = displayName(change.protocol);
    if (change.from.empty()) return fmt::format("{} {}", name, change.to);
    if (change.to.empty()) return fmt::format("{} disconnected", name);
    if (change.to == "connected" || change.to == "disconnected") return fmt::format("{} {}", name, change.to);
    return fmt::format("{} changed from {} to {}", name, change.from, change.to);
}

std::map<std::string, std::string> protocolStates(const UIDevice& device) {
    std::map<std::string, std::string> states;
    for (const auto& status : device.getProtocols()) states[status.getProtocol()] = status.getConnectionState();
    return states;
}

struct FoundLine {
    UnifiedDevice::Protocol protocol;
    const char* event;
    const char* message;
    const char* countKey;  // in the pass's summary line
};

constexpr FoundLine kFoundLines[] = {
    {UnifiedDevice::ARTNET, "protocol.artnet.device_found", "Art-Net device discovered", "artnet"},
    {UnifiedDevice::RDM, "protocol.rdm.device_found", "RDM device discovered", "rdm"},
    {UnifiedDevice::SACN, "protocol.sacn.device_found", "sACN device discovered", "sacn"},
    {UnifiedDevice::LLRP, "protocol.llrp.device_found", "LLRP device discovered", "llrp"},
    {UnifiedDevice::KALDOR, "protocol.kaldor.device_found", "Kaldor device discovered", "kaldor"},
};

bool hasProtocol(const UIDeviceSnapshot& snapshot, UnifiedDevice::Protocol protocol) {
    return std::find(snapshot.protocols.begin(), snapshot.protocols.end(), protocol) != snapshot.protocols.end();
}

// Whether the address shares a subnet with a host link (true without a link manager).
bool onLocalSubnet(IPv4 address) {
    NXNetworkLinkManagerInterface* links = NXNetworkLinkManagerInterface::instance();
    if (links == nullptr) return true;
    for (NXNetworkLinkInterface* link : links->snapshotNetworkLinks()) {
        if (link == nullptr) continue;
        const uint32_t linkAddress = link->getIpAddress().value;
        const uint32_t mask = link->getSubnetMask().value;
        if (linkAddress != 0 && mask != 0 && ((linkAddress ^ address.value) & mask) == 0) return true;
    }
    return false;
}

// Each protocol at its place in both lists, in the same state: the two give the same protocolSnapshot.
bool sameProtocolStates(const UIDevice& before, const UIDevice& after) {
    const auto& was = before.protocolsView();
    const auto& now = after.protocolsView();
    if (was.size() != now.size()) return false;
    for (std::size_t i = 0; i < was.size(); ++i) {
        if (was[i].getProtocol() != now[i].getProtocol() || was[i].getConnectionState() != now[i].getConnectionState())
            return false;
    }
    return true;
}

using ProtocolStatus = org::openapitools::server::model::ProtocolStatus;

// Whether the protocol statuses `now` equal `was` but for their last-seen times.
bool sameButLastSeen(const std::vector<ProtocolStatus>& now, const std::vector<ProtocolStatus>& was) {
    if (now.size() != was.size()) return false;
    for (std::size_t i = 0; i < now.size(); ++i) {
        ProtocolStatus status = now[i];
        if (was[i].lastSeenTimestampIsSet())
            status.setLastSeenTimestamp(was[i].getLastSeenTimestamp());
        else
            status.unsetLastSeenTimestamp();
        if (status != was[i]) return false;
    }
    return true;
}

// Whether `device` equals `old` but for the last-seen times of its protocols (a device that answered
// again). `device` is compared in place and left as it was.
bool differsInProtocolTimesOnly(UIDevice& device, const UIDevice& old) {
    const std::vector<ProtocolStatus>& was = old.protocolsView();
    std::vector<ProtocolStatus> now = device.protocolsView();
    if (!sameButLastSeen(now, was)) return false;
    device.setProtocols(was);
    const bool same = device == old;
    device.setProtocols(now);
    return same;
}

}  // namespace

namespace ks::network {

std::vector<std::string> protocolSnapshot(const UIDevice& device) {
    std::vector<std::string> out;
    for (const auto& status : device.getProtocols()) out.push_back(status.getProtocol() + ":" + status.getConnectionState());
    std::sort(out.begin(), out.end());
    return out;
}

std::string summarizeProtocolChanges(const UIDevice& before, const UIDevice& after) {
    const auto oldStates = protocolStates(before);
    const auto newStates = protocolStates(after);
    std::map<std::string, std::pair<std::string, std::string>> all;
    for (const auto& [protocol, state] : oldStates) all[protocol].first = state;
    for (const auto& [protocol, state] : newStates) all[protocol].second = state;
    std::vector<std::string> descriptions;
    for (const auto& [protocol, states] : all) {
        if (states.first != states.second) descriptions.push_back(describeProtocolChange({protocol, states.first, states.second}));
    }
    if (descriptions.empty()) return "Detected protocol connection change";
    if (descriptions.size() == 1) return descriptions.front();
    return "Protocols changed: " + StringFunctions::join(descriptions, ", ");
}

bool isGatewayCandidateLabel(const UIDevice& device) {
    const std::string manufacturer = asciiLower(device.getManufacturerLabel());
    if (manufacturer.find("kaldor") != std::string::npos || manufacturer.find("brasken") != std::string::npos ||
        manufacturer.find("tormalin") != std::string::npos) {
        return true;
    }
    for (const std::string& text : {device.getModelDescription(), device.getDeviceName(), device.getRdmDeviceLabel()}) {
        if (asciiLower(text).find("kaldor") != std::string::npos) return true;
    }
    return false;
}

}  // namespace ks::network

UINetworkUpdater::UINetworkUpdater(INetworkManagers& networkManagers, IDeviceRegistry& deviceRegistry,
                                   IDeviceActivityLogger& activityLogger, const std::string& controllerId,
                                   StableIdIndex& stableIdIndex, DeviceIdResolver deviceIdResolver)
    : networkManagers_(networkManagers),
      deviceRegistry_(deviceRegistry),
      activityLogger_(activityLogger),
      controllerId_(controllerId),
      stableIdIndex_(stableIdIndex),
      deviceIdResolver_(std::move(deviceIdResolver)),
      devicePool_(UIDevicePool::create()),
      passTime_(std::make_shared<PassTimeText>()) {
    for (const UIDevice& device : deviceRegistry_.getDisconnectedDevices()) {
        if (auto key = ks::network::canonicalStableId(device)) stableIdIndex_.try_emplace(asciiLower(*key), device.getId());
    }
}

void UINetworkUpdater::processUnifiedDevices() {
    lastRefreshStartTime_ = wallNow();
    passTimeText_ = formatUtcSeconds(lastRefreshStartTime_);
    // The pass's lists are kept with their room from pass to pass.
    extracted_.clear();
    seen_.clear();
    std::vector<std::string> orphans;
    const bool paused = extractDevices(extracted_, seen_, orphans);
    applyExtractedDevices(extracted_, paused);
    if (!paused) {
        removeStaleDevices(seen_);
        removeOrphanedRdmDevices(orphans);
    }
    // The snapshots stay held by the cache (and the published versions) only.
    extracted_.clear();
    lastUpdateTimestamp_ = wallNow();
}

bool UINetworkUpdater::refreshDevice(const std::string& deviceId) {
    const auto uuid = StringFunctions::stringToUUID(deviceId);
    if (!uuid || !deviceRegistry_.containsDevice(deviceId)) return false;
    std::optional<UIDeviceSnapshot> snapshot;
    {
        TickLock tick = networkManagers_.lockTickExecution();
        std::unique_lock<std::recursive_mutex> gatewayLock;
        if (networkManagers_.isKaldorEnabled()) {
            if (kaldor::IKaldorManager* gateways = networkManagers_.kaldorManager()) gatewayLock = gateways->acquireStateLock();
        }
        UnifiedDeviceManager* manager = networkManagers_.unifiedDeviceManager();
        const UnifiedDevice* device = manager ? manager->findDeviceByUuid(*uuid) : nullptr;
        if (device == nullptr) return false;
        snapshot = UIDeviceFactory::extractSnapshot(*device);
    }
    // A device that timed out is moved by a pass, which also records it.
    if (snapshot->timedOut) return false;
    snapshot->rdm.sampledSensorIds.clear();
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::shared_ptr<const UIDevice> old = deviceRegistry_.getDevice(deviceId);
        if (!old) return false;
        auto device = std::make_shared<UIDevice>(*old);
        UIDeviceFactory::applySnapshot(*device, *snapshot);
        // What the passes detect and record as it changes (connection, protocols, addressing) stays as
        // the last pass published it, so the next pass still sees and records the change.
        device->setConnectionStatus(old->getConnectionStatus());
        device->setProtocols(old->getProtocols());
        device->setIpAddress(old->getIpAddress());
        device->setSubnetMask(old->getSubnetMask());
        device->setIpConfig(old->getIpConfig());
        if (old->defaultGatewayIsSet())
            device->setDefaultGateway(old->getDefaultGateway());
        else
            device->unsetDefaultGateway();
        device->setWrongSubnet(old->isWrongSubnet());
        if (deviceRegistry_.replaceDeviceIfCurrent(old, device)) return true;
    }
    NXLOG_DEBUG().deviceId(deviceId).message("Device kept changing during its refresh; left to the next pass");
    return false;
}

bool UINetworkUpdater::extractDevices(std::vector<ExtractedDevice>& extracted, SeenIds& seen,
                                      std::vector<std::string>& orphans) {
    TickLock tick = networkManagers_.lockTickExecution();
    // The pass reads the device tree every second: it leaves the tick asleep unless it moves a device
    // to its canonical id (adoptResolvedDeviceId hands that over).
    tick.markReadOnly();
    std::unique_lock<std::recursive_mutex> gatewayLock;
    if (networkManagers_.isKaldorEnabled()) {
        if (kaldor::IKaldorManager* gateways = networkManagers_.kaldorManager()) gatewayLock = gateways->acquireStateLock();
    }
    UnifiedDeviceManager* manager = networkManagers_.unifiedDeviceManager();
    if (manager == nullptr) return networkManagers_.isPausedForReset();
    { auto managerLock = manager->lock(); }
    const bool paused = networkManagers_.isPausedForReset();

    // The snapshot cache's pass decides whether every device is looked up for its canonical id too (a
    // resolver's or the index's answers may change with no device written). A device moved to its
    // canonical id moves the change version: the pass then compares every device (port targets resolve
    // otherwise).
    const uint64_t structureVersion = manager->changeVersion();
    snapshots_.beginPass(structureVersion);
    adoptCanonicalDeviceIds(*manager, snapshots_.fullPass());
    if (manager->changeVersion() != structureVersion) snapshots_.beginPass(manager->changeVersion());

    std::vector<DeviceToProcess>& stack = extractStack_;
    stack.clear();
    for (const auto& [port, child] : manager->getRootDevice().getChildren()) {
        if (child != nullptr) stack.push_back({child, 0});
    }
    extracted.reserve(manager->getDeviceCount());
    while (!stack.empty()) {
        const DeviceToProcess next = stack.back();
        stack.pop_back();
        extractUnifiedDevice(*next.device, next.depth, stack, extracted, seen);
    }
    stableIds_.endPass();
    snapshots_.endPass();
    if (!paused) collectOrphanedRdmDevices(*manager, orphans);
    return paused;
}

void UINetworkUpdater::extractUnifiedDevice(const UnifiedDevice& device, int depth, std::vector<DeviceToProcess>& stack,
                                            std::vector<ExtractedDevice>& extracted, SeenIds& seen) {
    const StableDeviceId::Cache::Ids& ids = stableIds_.idsOf(device);
    if (!seen.insert(ids.uuidText)) {
        NXLOG_WARNING().deviceId(ids.uuidText).kv("depth", depth).message("Cycle detected: device already visited");
        return;
    }
    ExtractedDevice& item = extracted.emplace_back();
    item.deviceId = &ids.uuidText;
    item.snapshot = snapshots_.of(device, ids.key, &item.timesOnlySince);
    for (const auto& [port, child] : device.getChildren()) {
        if (child != nullptr) stack.push_back({child, depth + 1});
    }
}

void UINetworkUpdater::collectOrphanedRdmDevices(UnifiedDeviceManager& manager, std::vector<std::string>& orphans) {
    manager.visitDevices([&](const UnifiedDevice& device) {
        if (device.supportsProtocol(UnifiedDevice::RDM) && !device.supportsProtocol(UnifiedDevice::ARTNET) &&
            !device.supportsProtocol(UnifiedDevice::LLRP) && device.getParent() == nullptr) {
            std::string id = device.getIdAsString();
            NXLOG_DEBUG().deviceId(id).message("Found orphaned merged RDM device");
            orphans.push_back(std::move(id));
        }
        return true;
    });
}

void UINetworkUpdater::adoptCanonicalDeviceIds(UnifiedDeviceManager& manager, bool everyDevice) {
    std::vector<UnifiedDevice*>& stack = adoptStack_;
    size_t checks = 0;
    ks::PassSet<const UnifiedDevice*>& visited = adoptVisited_;
    stack.clear();
    visited.clear();
    for (const auto& [port, child] : manager.getRootDevice().getChildren()) {
        if (child != nullptr) stack.push_back(child);
    }
    while (!stack.empty()) {
        UnifiedDevice* device = stack.back();
        stack.pop_back();
        if (!visited.insert(device)) continue;
        // What the look-up reads (the stable id: the identity and the records' hardware ids) is still
        // while the device's change stamp is.
        Adopted& adopted = adopted_[device];
        adopted.asked = true;
        if (everyDevice || adopted.stamp == 0 || adopted.stamp != UIDeviceSnapshotCache::changeStampOf(*device)) {
            ++checks;
            const StableDeviceId::Cache::Ids& ids = stableIds_.idsOf(*device);
            adoptResolvedDeviceId(manager, *device, ids.key, ids.uuidText);
            adopted.stamp = UIDeviceSnapshotCache::changeStampOf(*device);
        }
        for (const auto& [port, child] : device->getChildren()) {
            if (child != nullptr && !visited.contains(child)) stack.push_back(child);
        }
    }
    ks::sweepUnasked(adopted_);
    lastAdoptionChecks_ = checks;
}

void UINetworkUpdater::adoptResolvedDeviceId(UnifiedDeviceManager& manager, UnifiedDevice& device,
                                             const std::string& stableId, const std::string& idText) {
    if (stableId.empty()) return;
    // Every device of the tree is looked up on every pass: the key is lowered in a kept buffer and the
    // index entry is read in place.
    adoptKey_ = stableId;
    lowerAscii(adoptKey_);
    const std::string& key = adoptKey_;
    std::optional<std::string> answer;
    if (deviceIdResolver_) answer = deviceIdResolver_(stableId);
    const bool fromResolver = answer && !answer->empty();
    const std::string* found = fromResolver ? &*answer : nullptr;
    if (found == nullptr) {
        if (auto it = stableIdIndex_.find(key); it != stableIdIndex_.end() && !it->second.empty()) found = &it->second;
    }
    if (found == nullptr) {
        stableIdIndex_.try_emplace(key, idText);
        return;
    }
    // The usual answer: the id the device has (its text as the index keeps it).
    if (*found == idText) {
        if (fromResolver) stableIdIndex_[key] = *found;
        return;
    }
    const auto parsed = StringFunctions::stringToUUID(*found);
    if (!parsed) {
        const std::string& discoveredId = idText;
        const std::string& resolved = *found;
        NXLOG_WARNING()
            .deviceId(discoveredId)
            .kv("stableId", stableId)
            .kv("resolved", resolved)
            .message("Resolved device id is not a UUID, keeping discovered id");
        return;
    }
    const UUIDv4 current = device.getId().getUuid();
    if (*parsed != current) {
        const std::string& discoveredId = idText;
        const std::string& resolved = *found;
        if (manager.reassignUuid(current, *parsed)) {
            ks::tickwake::request();  // a change in the device tree: the tick looks at it
            NXLOG_INFO()
                .deviceId(resolved)
                .kv("stableId", stableId)
                .kv("discoveredId", discoveredId)
                .message("UnifiedDevice adopted canonical device id");
            stableIdIndex_[key] = resolved;
        } else {
            NXLOG_WARNING()
                .deviceId(discoveredId)
                .kv("stableId", stableId)
                .kv("discoveredId", discoveredId)
                .kv("canonicalId", resolved)
                .message("Could not adopt resolved device id, keeping discovered id");
        }
        return;
    }
    if (fromResolver) stableIdIndex_[key] = *found;
}

void UINetworkUpdater::applyExtractedDevices(std::vector<ExtractedDevice>& extracted, bool paused) {
    std::vector<std::pair<std::shared_ptr<const UIDevice>, IPv4>> candidates;
    // Room for the versions this pass replaces, which its readers let go of before the next one.
    devicePool_->setLimit(extracted.size() + extracted.size() / 4 + 16);
    // The devices this pass added, in all and by protocol (kFoundLines' order): one line for the pass.
    size_t added = 0;
    std::array<size_t, std::size(kFoundLines)> addedWith{};
    // A reset pause leaves devices as they were (a timed-out one is not moved, a stale one not removed):
    // those must keep the time they show now, so no version follows the pass time across such a pass.
    if (paused) keepPassTimesShown();
    previousPassTimeText_ = *passTime_->get();
    // Every version published by an earlier pass and found unchanged now shows this pass's time from here.
    passTime_->set(passTimeText_);
    for (ExtractedDevice& item : extracted) {
        const std::string& id = *item.deviceId;
        const UIDeviceSnapshot& snapshot = *item.snapshot;
        std::shared_ptr<UIDevice> device;
        if (auto old = deviceRegistry_.getDevice(id)) {
            // A reset pause removes nothing: a device that timed out meanwhile stays as it was, neither
            // moved nor recorded offline, until a pass after the pause.
            if (paused && snapshot.timedOut) continue;
            Published* entry = snapshot.timedOut ? nullptr : publishedFrom(id, item.snapshot, old);
            if (entry != nullptr && old->passTimeFollowed() == passTime_.get() &&
                UIDeviceFactory::appliesUnchanged(*old, snapshot)) {
                // The version this updater published last pass, from this very snapshot, following the
                // pass time: it shows this pass's time already, and stays as it is.
                UIDeviceFactory::observeSampledSensors(old->idView(), snapshot);
                sendDiscoveryIpQuery(id, *old, snapshot);
                ++passCounts_.reused;
                ++passCounts_.kept;
                entry->asked = true;
                addGatewayCandidate(id, *entry, snapshot, candidates);
                continue;
            }
            device = devicePool_->copyOf(old);
            // A version that moves in its times only is written over the old one with nothing to record.
            const auto republish = [&](Published& published, size_t& counted, auto&& markTimes) {
                UIDeviceFactory::observeSampledSensors(device->idView(), snapshot);
                sendDiscoveryIpQuery(id, *device, snapshot);
                UIDeviceFactory::updateDiscoveryDetails(*device, passTimeText_);
                device->followPassTime(passTime_);
                markTimes();
                if (!deviceRegistry_.replaceDeviceIfCurrent(old, device)) {
                    NXLOG_DEBUG().deviceId(id).message("Device changed during the refresh pass; left to the next pass");
                    return;
                }
                ++counted;
                addGatewayCandidate(id, markPublished(published, item.snapshot, device), snapshot, candidates);
            };
            if (entry != nullptr && UIDeviceFactory::appliesUnchanged(*old, snapshot)) {
                // The version this updater published last pass, from this very snapshot, with times of its
                // own: writing it again changes nothing but the times.
                republish(*entry, passCounts_.reused, [&] { devicePool_->markTimesOnly(device, old); });
                continue;
            }
            Published* retimed = snapshot.timedOut || !item.timesOnlySince
                                     ? nullptr
                                     : publishedFrom(id, item.timesOnlySince, old);
            if (retimed != nullptr && UIDeviceFactory::appliesUnchanged(*old, snapshot) &&
                applyProtocolTimes(*device, *old, snapshot)) {
                // The version published last pass from the snapshot this one retimed: the protocols'
                // last-seen times are all that moves.
                republish(*retimed, passCounts_.retimed, [&] { device->markProtocolTimesOnlySince(*old); });
                continue;
            }
            UIDeviceFactory::applySnapshot(*device, snapshot);
            sendDiscoveryIpQuery(id, *device, snapshot);
            // Still with the old version's times: equal when the pass changes nothing but them.
            const bool timesOnly = *device == *old;
            if (timesOnly && !snapshot.timedOut && old->passTimeFollowed() == passTime_.get()) {
                // Written afresh and the same but for the times, which the published version follows:
                // it stays, and the copy is dropped.
                ++passCounts_.applied;
                ++passCounts_.kept;
                addGatewayCandidate(id, markPublished(id, item.snapshot, old), snapshot, candidates);
                continue;
            }
            const bool protocolTimesOnly = !timesOnly && differsInProtocolTimesOnly(*device, *old);
            UIDeviceFactory::updateDiscoveryDetails(*device, passTimeText_);
            // A device that leaves the connected ones keeps this pass's time (the registry's copy).
            if (!snapshot.timedOut) device->followPassTime(passTime_);
            if (timesOnly) devicePool_->markTimesOnly(device, old);
            if (protocolTimesOnly) device->markProtocolTimesOnlySince(*old);
            // Published only over the version copied: a device invalidated or removed meanwhile (an IP
            // change's follow-up on the tick thread) keeps that change, and the next pass reads it afresh.
            if (!deviceRegistry_.replaceDeviceIfCurrent(old, device)) {
                NXLOG_DEBUG().deviceId(id).message("Device changed during the refresh pass; left to the next pass");
                continue;
            }
            ++passCounts_.applied;

            const std::string oldIp = old->getIpAddress();
            const std::string newIp = device->getIpAddress();
            if (!oldIp.empty() && !newIp.empty() && oldIp != newIp) {
                activityLogger_.log(DetectedDeviceChangeEvent{id, DevicePropertyType::IpConfig, json(oldIp), json(newIp),
                                                              fmt::format("Detected IP change from {} to {}", oldIp, newIp)});
            }
            const std::string oldMode = old->getIpConfig();
            const std::string newMode = device->getIpConfig();
            if (!oldMode.empty() && !newMode.empty() && oldMode != newMode) {
                activityLogger_.log(DetectedDeviceChangeEvent{
                    id, DevicePropertyType::IpMode, json(oldMode), json(newMode),
                    fmt::format("Detected IP mode change from {} to {}", oldMode, newMode)});
            }
            // The protocols in their states, in the same order as before (a device that answered again):
            // nothing to record, and no list is made to find that out.
            if (!sameProtocolStates(*old, *device)) {
                const auto oldProtocols = ks::network::protocolSnapshot(*old);
                const auto newProtocols = ks::network::protocolSnapshot(*device);
                if (!oldProtocols.empty() && !newProtocols.empty() && oldProtocols != newProtocols) {
                    activityLogger_.log(DetectedDeviceChangeEvent{id, DevicePropertyType::PortProtocol,
                                                                  json(oldProtocols), json(newProtocols),
                                                                  ks::network::summarizeProtocolChanges(*old, *device)});
                }
            }
            // The unified model keeps a device whose records all timed out: its going offline and its
            // return are recorded here, once each.
            const bool wasOffline = old->getConnectionStatus() == "disconnected";
            const bool isOffline = device->getConnectionStatus() == "disconnected";
            if (!wasOffline && isOffline && reportedOffline_.insert(id).second) {
                activityLogger_.log(DeviceDisconnectedEvent{id});
            } else if (wasOffline && !isOffline && reportedOffline_.erase(id) > 0) {
                activityLogger_.log(DeviceReconnectedEvent{id});
            }
            if (snapshot.timedOut) {
                // Every record of the device timed out: it is absent from the network, so it leaves the
                // connected devices and is listed with the disconnected ones, with what was last known
                // of it, until a record answers again (then it is added back as reconnected).
                NXLOG_INFO().deviceId(id).message("Moving timed-out UIDevice to the disconnected devices");
                deviceRegistry_.removeDevice(id);
                continue;
            }
            addGatewayCandidate(id, markPublished(id, item.snapshot, device), snapshot, candidates);
        } else if (snapshot.timedOut) {
            // Known and absent (disconnected already, or never seen answering): not listed as connected.
            continue;
        } else {
            const bool first = deviceRegistry_.isFirstDiscovery(id);
            reportedOffline_.erase(id);
            device = UIDeviceFactory::createFromSnapshot(id, snapshot);
            device->setId(id);
            sendDiscoveryIpQuery(id, *device, snapshot);
            UIDeviceFactory::updateDiscoveryDetails(*device, passTimeText_);
            device->followPassTime(passTime_);
            deviceRegistry_.addDevice(device);
            ++passCounts_.applied;
            Published& published = markPublished(id, item.snapshot, device);
            // One line per device is verbose: a venue coming up adds hundreds in one pass, which the
            // pass's summary below counts at the default level.
            ++added;
            NXLOG_VERBOSE().deviceId(id).message("Added new UIDevice from unified device");
            for (size_t i = 0; i < std::size(kFoundLines); ++i) {
                const FoundLine& line = kFoundLines[i];
                if (hasProtocol(snapshot, line.protocol)) {
                    ++addedWith[i];
                    NXLOG_VERBOSE().deviceId(id).event(line.event).message(line.message);
                }
            }
            if (first) {
                activityLogger_.log(DeviceDiscoveredEvent{id});
            } else {
                activityLogger_.log(DeviceReconnectedEvent{id});
            }
            addGatewayCandidate(id, published, snapshot, candidates);
        }
    }
    if (added != 0 && NXLogging::isEnabled(NXLogging::LogLevel::info)) {
        NXLogging::LogBuilder line(__FILE__, __func__, __LINE__);
        line.level(NXLogging::LogLevel::info).kv("added", static_cast<uint64_t>(added));
        for (size_t i = 0; i < std::size(kFoundLines); ++i)
            line.kv(kFoundLines[i].countKey, static_cast<uint64_t>(addedWith[i]));
        line.message("Added " + std::to_string(added) + " new device(s) from the network");
    }
    ks::sweepUnasked(published_);
    lastPassCounts_ = passCounts_;
    passCounts_ = {};
    if (!candidates.empty() && networkManagers_.isKaldorEnabled() && !paused) probeGatewayCandidates(candidates);
}

UINetworkUpdater::Published* UINetworkUpdater::publishedFrom(const std::string& id,
                                                             const UIDeviceSnapshotCache::SnapshotPtr& snapshot,
                                                             const std::shared_ptr<const UIDevice>& current) {
    const auto found = published_.find(id);
    const bool same = found != published_.end() && found->second.snapshot == snapshot && found->second.device == current;
    return same ? &found->second : nullptr;
}

bool UINetworkUpdater::applyProtocolTimes(UIDevice& device, const UIDevice& old, const UIDeviceSnapshot& snapshot) {
    if (!sameButLastSeen(snapshot.protocolStatuses, old.protocolsView())) return false;
    device.setProtocols(snapshot.protocolStatuses);
    return true;
}

UINetworkUpdater::Published& UINetworkUpdater::markPublished(const std::string& id,
                                                             const UIDeviceSnapshotCache::SnapshotPtr& snapshot,
                                                             std::shared_ptr<const UIDevice> device) {
    return markPublished(published_[id], snapshot, std::move(device));
}

UINetworkUpdater::Published& UINetworkUpdater::markPublished(Published& entry,
                                                             const UIDeviceSnapshotCache::SnapshotPtr& snapshot,
                                                             std::shared_ptr<const UIDevice> device) {
    // A version that differs from the one before in its times (or its protocols' times) only has that
    // version's key and labels.
    if (!entry.device || !device->differsOnlyInTimesOrProtocolTimesFrom(entry.device.get())) {
        std::string key = ks::network::canonicalStableId(*device).value_or(std::string());
        lowerAscii(key);
        if (key != entry.indexKey) entry.indexed = false;
        entry.indexKey = std::move(key);
        const std::string address = device->getIpAddress();
        entry.gatewayLabel =
            !address.empty() && address != "0.0.0.0" && ks::network::isGatewayCandidateLabel(*device);
    }
    entry.snapshot = snapshot;
    entry.device = std::move(device);
    entry.asked = true;
    return entry;
}

void UINetworkUpdater::addGatewayCandidate(const std::string& id, Published& published,
                                           const UIDeviceSnapshot& snapshot,
                                           std::vector<std::pair<std::shared_ptr<const UIDevice>, IPv4>>& candidates) {
    if (!published.indexed && !published.indexKey.empty()) {
        stableIdIndex_.try_emplace(published.indexKey, id);
        published.indexed = true;
    }
    if (published.gatewayLabel && onLocalSubnet(snapshot.ipv4)) candidates.emplace_back(published.device, snapshot.ipv4);
}

void UINetworkUpdater::sendDiscoveryIpQuery(const std::string& deviceId, const UIDevice& device,
                                            const UIDeviceSnapshot& snapshot) {
    if (artNetIpQuerySender_ == nullptr || !hasProtocol(snapshot, UnifiedDevice::ARTNET) ||
        !device.getSubnetMask().empty() || snapshot.ipv4.value == 0) {
        return;
    }
    if (!ipQueriedDeviceIds_.insert(deviceId).second) return;
    ArtIpProgMembers query;  // Command 0: the node only reports its configuration
    auto result = artNetIpQuerySender_->sendArtIpProgPacket(snapshot.ipv4, query, std::string());
    if (!result) {
        NXLOG_WARNING().deviceId(deviceId).message("Failed to send discovery-time Art-Net IP query");
    }
}

void UINetworkUpdater::probeGatewayCandidates(
    const std::vector<std::pair<std::shared_ptr<const UIDevice>, IPv4>>& candidates) {
    kaldor::IKaldorManager* gateways = networkManagers_.kaldorManager();
    if (gateways == nullptr) return;
    auto lock = gateways->acquireStateLock();
    for (const auto& [device, address] : candidates) {
        const std::string text = device->getIpAddress();
        if (gateways->hasDevice(text)) continue;
        if (gateways->addDevice(text, 80, std::string())) {
            NXLOG_INFO()
                .deviceId(device->getId())
                .deviceIp(text)
                .message("Kaldor integration: probing IP for Kaldor REST API");
        }
    }
}

void UINetworkUpdater::removeStaleDevices(const SeenIds& seen) {
    std::vector<std::string> stale;
    for (const auto& device : deviceRegistry_.getAllDevices()) {
        if (!device || device->idView() == controllerId_) continue;
        if (!seen.contains(device->idView())) stale.push_back(device->idView());
    }
    for (const std::string& id : stale) {
        // A device already recorded as offline is not recorded twice.
        const bool reported = reportedOffline_.erase(id) > 0;
        if (deviceRegistry_.getDevice(id) && !reported) activityLogger_.log(DeviceDisconnectedEvent{id});
        NXLOG_INFO().deviceId(id).message("Removing stale UIDevice (no longer in UnifiedDeviceManager)");
        keepPreviousPassTime(id);
        deviceRegistry_.removeDevice(id);
    }
}

void UINetworkUpdater::removeOrphanedRdmDevices(const std::vector<std::string>& orphans) {
    for (const std::string& id : orphans) {
        if (!deviceRegistry_.containsDevice(id)) continue;
        NXLOG_INFO().deviceId(id).message("Removing orphaned merged RDM device from device registry");
        if (reportedOffline_.erase(id) == 0) activityLogger_.log(DeviceDisconnectedEvent{id});
        keepPreviousPassTime(id);
        deviceRegistry_.removeDevice(id);
    }
}

void UINetworkUpdater::keepPassTimeShown(const std::string& id, const std::string* text) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::shared_ptr<const UIDevice> current = deviceRegistry_.getDevice(id);
        if (!current || current->passTimeFollowed() != passTime_.get()) return;
        auto frozen = std::make_shared<UIDevice>(*current);
        if (text != nullptr) UIDeviceFactory::updateDiscoveryDetails(*frozen, *text);
        frozen->markTimesOnlySince(*current);
        if (deviceRegistry_.replaceDeviceIfCurrent(current, frozen)) return;
    }
}

void UINetworkUpdater::keepPreviousPassTime(const std::string& id) { keepPassTimeShown(id, &previousPassTimeText_); }

void UINetworkUpdater::keepPassTimesShown() {
    for (const auto& device : deviceRegistry_.getAllDevices()) {
        if (device && device->passTimeFollowed() == passTime_.get()) keepPassTimeShown(device->getId(), nullptr);
    }
}
