#pragma once
// Fakes for the refresh pieces: a recording activity logger, network managers over a real unified
// device manager, a gateway manager that records probes, and an ArtIpProg sender that records queries.
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "artnet/ArtNetPackets.h"
#include "catalogue/IArtNetPacketSender.h"
#include "catalogue/IDeviceActivityLogger.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "kaldor/IKaldorManager.h"
#include "support/NullKaldorManager.h"
#include "support/NullNetworkManagers.h"

namespace refreshtest {

// A device id of a test: every byte `fill`, the first `n`.
inline UUIDv4 testUuid(uint8_t fill, uint8_t n) {
    UUIDv4 u;
    u.fill(fill);
    u[0] = n;
    return u;
}

class RecordingActivityLogger : public IDeviceActivityLogger {
public:
    void log(DeviceActivityEvent event) override {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    template <class T>
    std::vector<T> of() const {
        std::lock_guard lock(mutex);
        std::vector<T> out;
        for (const auto& e : events) {
            if (const T* hit = std::get_if<T>(&e)) out.push_back(*hit);
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex);
        events.clear();
    }
    mutable std::mutex mutex;
    std::vector<DeviceActivityEvent> events;
};

class FakeKaldorManager : public korvtest::NullKaldorManager {
public:
    std::shared_ptr<kaldor::KaldorDevice> addDevice(const std::string& ip, uint16_t port, const std::string&) override {
        added.push_back(ip);
        ports.push_back(port);
        tracked.push_back(ip);
        return nullptr;
    }
    bool hasDevice(const std::string& ip) const override {
        return std::find(tracked.begin(), tracked.end(), ip) != tracked.end();
    }
    std::unique_lock<std::recursive_mutex> acquireStateLock() override {
        ++stateLocks;
        return std::unique_lock(stateMutex);
    }

    std::vector<std::string> added, tracked;
    std::vector<uint16_t> ports;
    int stateLocks = 0;
    std::recursive_mutex stateMutex;
};

class FakeManagers : public NullNetworkManagers {
public:
    UnifiedDeviceManager devices{1000};
    FakeKaldorManager gateways;
    bool kaldorEnabled = false;
    bool paused = false;

    UnifiedDeviceManager* unifiedDeviceManager() override { return &devices; }
    kaldor::IKaldorManager* kaldorManager() override { return kaldorEnabled ? &gateways : nullptr; }
    bool isKaldorEnabled() override { return kaldorEnabled; }
    bool isPausedForReset() override { return paused; }
};

class RecordingIpProgSender : public IArtNetPacketSender {
public:
    SendResult sendArtAddressPacket(const IPv4&, ArtAddressMembers&, const std::string&) override { return {}; }
    SendResult sendArtIpProgPacket(const IPv4& target, ArtIpProgMembers& packet, const std::string& requestId) override {
        targets.push_back(target);
        packets.push_back(packet);
        requestIds.push_back(requestId);
        if (failing) return std::unexpected(CommandError(DeviceError{DeviceError::ScheduleFailed}));
        return {};
    }
    std::vector<IPv4> targets;
    std::vector<ArtIpProgMembers> packets;
    std::vector<std::string> requestIds;
    bool failing = false;
};

}  // namespace refreshtest
