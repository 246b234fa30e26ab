#include "catalogue/RdmChainResolver.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "catalogue/IDeviceActivityLogger.h"
#include "catalogue/IDeviceRegistry.h"
#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"
#include "rest/UIDevice.h"
#include "rest/model/RdmDeviceChain.h"

using ks::logging::Status;

namespace {

std::vector<std::string> sortedCopy(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
}

bool samePorts(const std::vector<UIDevice::Port>& a, const std::vector<UIDevice::Port>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto& x = a[i];
        const auto& y = b[i];
        if (x.getIndex() != y.getIndex() || x.getTotal() != y.getTotal() || x.isIsOutput() != y.isIsOutput() ||
            x.getProtocol() != y.getProtocol() || x.getUniverse() != y.getUniverse() ||
            x.getTarget() != y.getTarget() || x.portNameIsSet() != y.portNameIsSet() ||
            x.getPortName() != y.getPortName()) {
            return false;
        }
    }
    return true;
}

}  // namespace

RdmChainResolver::RdmChainResolver(IDeviceRegistry& deviceRegistry, IDeviceActivityLogger& activityLogger)
    : deviceRegistry_(deviceRegistry), activityLogger_(activityLogger) {}

std::string RdmChainResolver::makeUniverseKey(const IPv4& address, uint16_t port) {
    return fmt::format("{}:{}", StringFunctions::ipToStr(address), port);
}

std::optional<std::string> RdmChainResolver::findUuidByRdmUid(const RdmUid& uid) const {
    return deviceRegistry_.findDeviceByRdmUid(StringFunctions::rdmUidToStr(uid));
}

std::optional<std::string> RdmChainResolver::findExistingKeyForUidSet(const std::string& key,
                                                                      const std::vector<std::string>& uids) const {
    const auto wanted = sortedCopy(uids);
    for (const auto& [otherKey, list] : universeMap_) {
        if (otherKey == key) continue;
        if (list.size() == wanted.size() && sortedCopy(list) == wanted) return otherKey;
    }
    return std::nullopt;
}

bool RdmChainResolver::migrateStoredChainForMovedBus(const std::string& key, const std::vector<std::string>& current) {
    if (universeMap_.contains(key)) return false;
    auto from = findExistingKeyForUidSet(key, current);
    if (!from) return false;
    auto node = universeMap_.extract(*from);
    universeMap_[key] = std::move(node.mapped());
    ++revision_;
    NXLOG_INFO().kv("from", *from).kv("to", key).message("Migrated stored RDM chain");
    return true;
}

std::vector<std::string> RdmChainResolver::reconcileChain(const std::vector<std::string>& current,
                                                          const std::vector<std::string>& stored) const {
    std::vector<std::string> result;
    std::optional<std::unordered_set<std::string>> away;  // RDM UIDs of the disconnected devices, read once
    for (const std::string& text : stored) {
        RdmUid uid{};
        if (!StringFunctions::strToRdmUid(text, uid)) {
            NXLOG_WARNING().kv("rdmUid", text).message("Invalid stored RDM UID string");
            continue;
        }
        auto id = findUuidByRdmUid(uid);
        const bool inChain = std::find(current.begin(), current.end(), text) != current.end();
        if (id && deviceRegistry_.containsDevice(*id) && inChain) {
            result.push_back(text);
            continue;
        }
        if (!id && !inChain) {
            // A device that is away (known, disconnected: it timed out) keeps its place, so that it
            // returns to it when it answers again; it is no part of the chain's ports meanwhile.
            if (!away) {
                away.emplace();
                for (const auto& device : deviceRegistry_.getDisconnectedDevicePtrs())
                    if (device && !device->getRdmUid().empty()) away->insert(device->getRdmUid());
            }
            if (away->contains(text)) {
                result.push_back(text);
                continue;
            }
        }
        NXLOG_ERROR().kv("rdmUid", text).message("RDM UID from stored chain no longer part of this port's chain");
    }
    for (const std::string& text : current) {
        if (std::find(result.begin(), result.end(), text) == result.end()) result.push_back(text);
    }
    return result;
}

RdmChainBuildResult RdmChainResolver::buildChain(const std::vector<RdmUid>& uids, const IPv4& nodeAddress,
                                                 uint16_t port, int universe) {
    if (uids.empty()) return {};
    const std::string key = makeUniverseKey(nodeAddress, port);

    std::vector<std::string> current;
    std::vector<std::string> ids;
    for (const RdmUid& uid : uids) {
        const std::string text = StringFunctions::rdmUidToStr(uid);
        auto id = deviceRegistry_.findDeviceByRdmUid(text);
        if (!id) {
            NXLOG_WARNING().kv("rdmUid", text).message("RDM device not found in current session");
            continue;
        }
        auto device = deviceRegistry_.getDevice(*id);
        if (!device) continue;
        if (device->getDmxUniverse() != universe) {
            auto copy = std::make_shared<UIDevice>(*device);
            copy->setDmxUniverse(universe);
            deviceRegistry_.replaceDevice(std::move(copy));
        }
        current.push_back(text);
        ids.push_back(*id);
    }
    if (current.empty()) {
        auto stored = universeMap_.find(key);
        storeChain(key, stored == universeMap_.end() ? std::vector<std::string>{} : reconcileChain(current, stored->second));
        return {};
    }

    const bool migrated = migrateStoredChainForMovedBus(key, current);
    if (current.size() == 1) {
        auto stored = universeMap_.find(key);
        storeChain(key, stored == universeMap_.end() ? current : reconcileChain(current, stored->second));
        return {ids.front(), false};
    }

    std::vector<std::string> ordered;
    bool changed = false;
    auto stored = universeMap_.find(key);
    if (stored != universeMap_.end()) {
        auto reconciled = reconcileChain(current, stored->second);
        if (reconciled == stored->second && !migrated) {
            ordered = stored->second;
        } else {
            stored->second = reconciled;
            ++revision_;
            ordered = std::move(reconciled);
            changed = true;
        }
    } else {
        storeChain(key, current);
        ordered = current;
        changed = true;
    }

    std::vector<std::string> chainIds;
    for (const std::string& text : ordered) {
        RdmUid uid{};
        if (!StringFunctions::strToRdmUid(text, uid)) continue;
        if (auto id = findUuidByRdmUid(uid)) chainIds.push_back(*id);
    }
    writeChainPorts(chainIds, universe);
    if (chainIds.empty()) return {};
    return {chainIds.front(), changed};
}

void RdmChainResolver::writeChainPorts(const std::vector<std::string>& deviceIds, int universe) {
    for (size_t i = 0; i < deviceIds.size(); ++i) {
        auto device = deviceRegistry_.getDevice(deviceIds[i]);
        if (!device) continue;
        std::vector<UIDevice::Port> ports;
        if (i + 1 < deviceIds.size()) {
            UIDevice::Port port;
            port.setIndex(0);
            port.setTotal(1);
            port.setIsOutput(true);
            port.setProtocol("RDM");
            port.setUniverse(universe);
            port.setPortName("");
            port.setTarget(deviceIds[i + 1]);
            ports.push_back(std::move(port));
        }
        if (samePorts(device->getPorts(), ports)) continue;
        auto copy = std::make_shared<UIDevice>(*device);
        copy->setPorts(ports);
        deviceRegistry_.replaceDevice(std::move(copy));
    }
}

bool RdmChainResolver::reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>& chains,
                                      const std::string& requestId) {
    bool changed = false;
    for (const auto& chain : chains) {
        const std::string nodeId = chain.getArtnetDeviceId();
        auto node = deviceRegistry_.getDevice(nodeId);
        if (!node) {
            NXLOG_WARNING().deviceId(nodeId).message("Cannot reorder devices: ArtNet device not found");
            continue;
        }
        // The address comes from the network and the index from the request: refuse what does not name a
        // real port instead of failing the whole request or folding it onto another port.
        auto address = IPv4::tryParse(node->getIpAddress());
        if (!address) {
            NXLOG_WARNING().deviceId(nodeId).kv("ipAddress", node->getIpAddress()).message(
                "Cannot reorder devices: ArtNet device has no valid IP address");
            continue;
        }
        const double portIndex = chain.getPortIndex();
        if (!std::isfinite(portIndex) || portIndex < 0.0 || portIndex > 65535.0) {
            NXLOG_WARNING().deviceId(nodeId).kv("portIndex", portIndex).message(
                "Cannot reorder devices: port index out of range");
            continue;
        }
        const std::string key = makeUniverseKey(*address, static_cast<uint16_t>(std::trunc(portIndex)));
        std::vector<std::string> newOrder;
        for (const std::string& id : chain.getRdmDeviceIds()) {
            if (auto device = deviceRegistry_.getDevice(id)) newOrder.push_back(device->getRdmUid());
        }
        auto stored = universeMap_.find(key);
        if (stored != universeMap_.end() && stored->second == newOrder) continue;
        storeChain(key, newOrder);
        NXLOG_INFO()
            .deviceId(nodeId)
            .requestId(requestId)
            .event("api.device.chain_reorder")
            .status(Status::succeeded)
            .kv("universeKey", key)
            .message("Device order updated");
        activityLogger_.log(ChainReorderedEvent{nodeId, newOrder, requestId});
        changed = true;
    }
    if (changed) {
        NXLOG_INFO().requestId(requestId).message("Device reordering completed");
    } else {
        NXLOG_DEBUG().requestId(requestId).message("No changes detected in device order");
    }
    return changed;
}

void RdmChainResolver::storeChain(const std::string& key, std::vector<std::string> order) {
    auto [stored, added] = universeMap_.try_emplace(key);
    if (!added && stored->second == order) return;
    stored->second = std::move(order);
    ++revision_;
}

void RdmChainResolver::restoreFromState(const UniverseMap& universeMap) {
    universeMap_ = universeMap;
    ++revision_;
    NXLOG_DEBUG().message("Restored RDM chain state");
}

IRdmChainResolver::UniverseMap RdmChainResolver::getUniverseMap() const { return universeMap_; }

void RdmChainResolver::clear() {
    universeMap_.clear();
    ++revision_;
}
