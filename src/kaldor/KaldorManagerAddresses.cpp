#include <charconv>
#include <utility>

#include "foundation/IPv4.h"
#include "foundation/NXLogging.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorManager.h"
#include "kaldor/KaldorUnifiedDeviceBridge.h"

// Address changes: the three callbacks, the register of expected changes, the merge and the move of a
// tracked gateway, the address and UID parsers, and the index read of every gateway on demand.

namespace kaldor {

namespace {

constexpr const char* kFoundEvent = "protocol.kaldor.device_found";

// Moves the entry of `from` to `to` (replacing any entry there); a map without `from` stays as it is.
template <class Map>
void rekey(Map& map, const std::string& from, const std::string& to) {
    auto node = map.extract(from);
    if (node.empty()) return;
    map.erase(to);
    node.key() = to;
    map.insert(std::move(node));
}

// One hexadecimal number of at most `maxValue`, with an optional "0x"/"0X" prefix; the whole text.
std::optional<std::uint64_t> parseHexField(std::string_view text, std::uint64_t maxValue) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc{} || end != text.data() + text.size() || value > maxValue) return std::nullopt;
    return value;
}

}  // namespace

void KaldorManager::setOnDeviceIpChanged(DeviceIpChangedCallback callback) {
    const std::lock_guard lock(stateMutex_);
    onDeviceIpChanged_ = std::move(callback);
}

void KaldorManager::setOnTrackedDeviceMoved(TrackedDeviceMovedCallback callback) {
    const std::lock_guard lock(stateMutex_);
    onTrackedDeviceMoved_ = std::move(callback);
}

void KaldorManager::setOnDeviceIndexRefreshed(DeviceIndexRefreshedCallback callback) {
    const std::lock_guard lock(stateMutex_);
    onDeviceIndexRefreshed_ = std::move(callback);
}

void KaldorManager::registerIpChange(const std::string& oldIp, const std::string& newIp) {
    const std::lock_guard lock(stateMutex_);
    ipChangeMappings_[newIp] = IpChange{oldIp, monotonicNow() + kIpChangeLifetime};
    NXLOG_INFO().event(kFoundEvent).kv("oldIp", oldIp).kv("newIp", newIp).message("Kaldor device IP change registered");
    planAgain();
}

std::optional<std::string> KaldorManager::takeRegisteredIpChange(const std::string& newIp) {
    const std::lock_guard lock(stateMutex_);
    auto node = ipChangeMappings_.extract(newIp);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped().oldIp);
}

bool KaldorManager::hasRegisteredIpChange(const std::string& newIp) const {
    const std::lock_guard lock(stateMutex_);
    return ipChangeMappings_.contains(newIp);
}

void KaldorManager::cleanupExpiredIpChangeMappings() {
    const std::lock_guard lock(stateMutex_);
    const TimePoint now = monotonicNow();
    std::erase_if(ipChangeMappings_, [&](const auto& entry) { return entry.second.expiresAt <= now; });
}

void KaldorManager::notifyDetectedIpChange(const std::array<uint8_t, 16>& uuid, const std::string& oldIp,
                                           const std::string& newIp) {
    const std::lock_guard lock(stateMutex_);
    if (onDeviceIpChanged_) {
        const DeviceIpChangedCallback callback = onDeviceIpChanged_;
        callback(uuid, oldIp, newIp);
    }
}

void KaldorManager::mergeTrackedDeviceState(const std::string& oldIp, const std::string& newIp) {
    if (oldIp.empty() || newIp.empty() || oldIp == newIp) return;
    assertTickLockHeld();
    const std::lock_guard lock(stateMutex_);
    // The clients that watched the gateway under its old address keep their demand.
    for (DemandMap* map : {&normalDemand_, &activeDemand_}) {
        const auto old = map->find(oldIp);
        if (old == map->end()) continue;
        auto& target = (*map)[newIp];
        for (const auto& [endpoint, count] : old->second) target[endpoint] += count;
    }
    if (const auto pending = pendingFirstReads_.find(oldIp); pending != pendingFirstReads_.end())
        pendingFirstReads_[newIp].insert(pending->second.begin(), pending->second.end());
    // The commands still out on the gateway hold it at its new address, and release it there.
    if (auto marks = commandMarks_.extract(oldIp); !marks.empty()) {
        for (const auto& [mark, expiresAt] : marks.mapped()) {
            commandMarkIps_[mark] = newIp;
            commandMarks_[newIp][mark] = expiresAt;
        }
    }
    eraseGatewayLocked(oldIp);
}

bool KaldorManager::moveDevice(const std::string& oldIp, const std::string& newIp) {
    assertTickLockHeld();
    const std::lock_guard lock(stateMutex_);
    if (oldIp.empty() || newIp.empty() || oldIp == newIp || !devices_.contains(oldIp)) return false;
    // A gateway tracked at the new address goes: its record first leaves its unified device.
    if (const auto displaced = deviceInfos_.find(newIp); displaced != deviceInfos_.end() && deviceInfos_.contains(oldIp))
        bridge_->detachRecord(&displaced->second);

    auto device = devices_.extract(oldIp);
    device.mapped()->setIpAddress(newIp);
    devices_.erase(newIp);
    device.key() = newIp;
    devices_.insert(std::move(device));
    ++trackedSetVersion_;

    // The record moves as it is (same object: its unified device keeps pointing at it).
    if (auto record = deviceInfos_.extract(oldIp); !record.empty()) {
        deviceInfos_.erase(newIp);
        record.mapped().ip = IPv4{parseIp(newIp)};
        record.mapped().state = 0;
        record.key() = newIp;
        deviceInfos_.insert(std::move(record));
    }
    rekey(pollTimes_, oldIp, newIp);
    if (requestInFlight_.contains(oldIp)) {
        // A read started before the move answers under the old text and is dropped: nothing holds the
        // gateway at its new address.
        rekey(requestInFlight_, oldIp, newIp);
        requestInFlight_[newIp] = InFlight{};
    }
    // A command's mark goes with its gateway: its release names the mark, not the address.
    if (auto marks = commandMarks_.extract(oldIp); !marks.empty()) {
        eraseCommandMarksLocked(newIp);
        for (const auto& [mark, expiresAt] : marks.mapped()) commandMarkIps_[mark] = newIp;
        marks.key() = newIp;
        commandMarks_.insert(std::move(marks));
    }
    rekey(pollSuppressedUntil_, oldIp, newIp);
    rekey(normalDemand_, oldIp, newIp);
    rekey(activeDemand_, oldIp, newIp);
    rekey(pendingFirstReads_, oldIp, newIp);
    if (onTrackedDeviceMoved_) {
        const TrackedDeviceMovedCallback callback = onTrackedDeviceMoved_;
        callback(oldIp, newIp);
    }
    return true;
}

std::uint32_t KaldorManager::parseIp(const std::string& text) {
    // Strict: "192.168.1.300" is no address, not 192.168.1.44 (that would merge two gateways).
    const std::optional<IPv4> address = IPv4::tryParse(text);
    return address ? address->value : 0;
}

RdmUid KaldorManager::parseRdmUid(const std::string& text) {
    std::string copy = text;
    if (copy.size() >= 2 && copy[0] == '0' && (copy[1] == 'x' || copy[1] == 'X')) copy.erase(0, 2);
    for (char& c : copy)
        if (c == '-') c = ':';
    const auto colon = copy.find(':');
    if (colon == std::string::npos) return RdmUid{};
    const auto manufacturer = parseHexField(std::string_view(copy).substr(0, colon), 0xFFFF);
    const auto device = parseHexField(std::string_view(copy).substr(colon + 1), 0xFFFFFFFF);
    if (!manufacturer || !device) return RdmUid{};
    return RdmUid(std::uint16_t(*manufacturer), std::uint32_t(*device));
}

void KaldorManager::queryAllDevicesIndex(IndexQueryCallback callback) {
    if (!callback) return;
    const std::lock_guard lock(stateMutex_);
    if (protocolMode_ == ProtocolMode::Disabled) return;
    const std::vector<std::pair<std::string, std::shared_ptr<KaldorDevice>>> gateways(devices_.begin(), devices_.end());
    const TimePoint now = monotonicNow();
    for (const auto& [ip, device] : gateways) {
        if (!device || !stillTrackedLocked(ip, device) || isRequestInFlight(ip)) continue;
        setInFlightLocked(ip, true, now);
        std::weak_ptr<KaldorDevice> weak = device;
        device->getIndex([this, ip, weak, callback](HttpResult result, const DeviceIndex& index) {
            {
                const std::lock_guard inner(stateMutex_);
                if (replyTargetLocked(ip, weak)) releaseInFlightLocked(ip);
            }
            callback(ip, result, index);
        });
    }
}

}  // namespace kaldor
