/*
 * Answers calls on the gateway manager interface with fixed values and keeps no state between
 * them. Setters drop their argument, so the matching getters never change, and device lookups find
 * nothing even after an add. The one working part is the state lock, which is a real lock on a
 * mutex each object owns. A fake that overrides one half of a pair, such as a setter, must
 * override the other half too if its test reads the value back.
 */
#pragma once
// A gateway manager that tracks nothing and does nothing: the base of the tests' recording fakes, which
// override what they watch.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kaldor/IKaldorManager.h"

namespace korvtest {

class NullKaldorManager : public kaldor::IKaldorManager {
public:
    ProtocolManagerId protocolId() const override { return ProtocolManagerId::Kaldor; }
    std::string getProtocolName() const override { return "Kaldor"; }
    void removeTimeoutedDevices(std::chrono::microseconds) override {}
    void setMode(ProtocolMode) override {}
    ProtocolMode mode() const override { return ProtocolMode::Active; }
    void clearRemoteDevices() override {}
    void setRequestTimeout(std::chrono::milliseconds) override {}
    // Stays at 5000 ms whatever setRequestTimeout was given: after a call with 200 ms this still
    // answers 5000.
    std::chrono::milliseconds requestTimeout() const override { return std::chrono::milliseconds(5000); }
    void setStatisticsReporter(IStatisticsReporter*) override {}
    void setEndpointRefreshIntervals(EndpointIntervals) override {}
    void setUseEndpointRefreshIntervals(bool) override {}
    void setActiveRefreshInterval(std::chrono::seconds) override {}
    void setUnifiedDeviceManager(UnifiedDeviceManager*) override {}
    // Null here agrees with hasDevice and the lookups below, so a caller has to cope with an add
    // that yields no device.
    std::shared_ptr<kaldor::KaldorDevice> addDevice(const std::string&, uint16_t, const std::string&) override {
        return nullptr;
    }
    bool hasDevice(const std::string&) const override { return false; }
    kaldor::KaldorDevice* getDevice(const std::string&) override { return nullptr; }
    std::shared_ptr<kaldor::KaldorDevice> getDeviceShared(const std::string&) const override { return nullptr; }
    kaldor::KaldorDeviceInfo* findMutableDeviceInfo(const std::string&) override { return nullptr; }
    bool removeDevice(const std::string&) override { return false; }
    bool moveDevice(const std::string&, const std::string&) override { return false; }
    void registerIpChange(const std::string&, const std::string&) override {}
    void setOnDeviceIpChanged(DeviceIpChangedCallback) override {}
    // The returned lock already holds the mutex. As the mutex is recursive, a thread that holds it
    // can call this again without blocking itself, while other threads wait. The lock must be gone
    // before this object is destroyed.
    std::unique_lock<std::recursive_mutex> acquireStateLock() override { return std::unique_lock(nullStateMutex_); }
    void tick() override {}
    void processHttpCallbacks() override {}
    void refreshDevices(const std::string&) override {}
    void clearPollTime(const std::string&, kaldor::KaldorEndpoint) override {}
    void clearAllPollTimes(const std::string&) override {}
    void suppressPolling(const std::string&, std::chrono::milliseconds) override {}
    // Every call gives the same mark, 1, so marks can't tell two commands apart;
    // releaseCommandMark ignores them.
    std::uint64_t markCommandInFlight(const std::string&, std::chrono::milliseconds) override { return 1; }
    void releaseCommandMark(std::uint64_t) override {}
    void requestEndpoints(const std::string&, const std::vector<kaldor::KaldorEndpoint>&,
                          kaldor::EndpointDemandPriority) override {}
    void releaseEndpoints(const std::string&, const std::vector<kaldor::KaldorEndpoint>&,
                          kaldor::EndpointDemandPriority) override {}

private:
    std::recursive_mutex nullStateMutex_;
};

}  // namespace korvtest
