#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devicemodel/IProtocolManager.h"
#include "kaldor/KaldorEndpoint.h"

class IStatisticsReporter;
class UnifiedDeviceManager;

namespace kaldor {

class KaldorDevice;
struct KaldorDeviceInfo;

// The gateway-family manager as the controller core drives it: it tracks gateways by their IPv4 address
// text, polls their data sections over HTTP on per-section schedules, times them out, follows address
// moves, and (through its bridge into the unified device model) makes them unified devices. It is a
// protocol manager (IProtocolManager, protocol KALDOR) whose mode the discovery coordinator sets.
//
// Threads: the controller calls tick, refreshDevices and processHttpCallbacks on the tick thread; the
// per-gateway operations (clearPollTime … releaseCommandMark) come from the command runner's threads.
// Implementations serialise everything under one recursive state mutex, after the tick mutex in the
// lock order; HTTP callbacks run on the thread that calls processHttpCallbacks or tick.
class IKaldorManager : public IUnifiedDeviceProtocolManager {
public:
    using EndpointIntervals = std::map<KaldorEndpoint, std::chrono::seconds>;

    // --- configuration (the controller sets it once, before the first tick)
    virtual void setRequestTimeout(std::chrono::milliseconds timeout) = 0;
    virtual std::chrono::milliseconds requestTimeout() const = 0;
    // Not owned; null removes it.
    virtual void setStatisticsReporter(IStatisticsReporter* reporter) = 0;
    virtual void setEndpointRefreshIntervals(EndpointIntervals intervals) = 0;
    // Whether the per-section intervals above apply.
    virtual void setUseEndpointRefreshIntervals(bool use) = 0;
    virtual void setActiveRefreshInterval(std::chrono::seconds interval) = 0;
    // Binds the manager's bridge to the unified device model (null detaches it).
    virtual void setUnifiedDeviceManager(UnifiedDeviceManager* manager) = 0;

    // --- tracking
    // Creates and tracks a gateway at `ip` (dotted text); null when one is tracked there already.
    virtual std::shared_ptr<KaldorDevice> addDevice(const std::string& ip, uint16_t port, const std::string& context) = 0;
    virtual bool hasDevice(const std::string& ip) const = 0;
    // A number that moves whenever the set of tracked gateways changes (one added, removed or moved, the
    // table cleared), so that the controller's gateway probe looks at the device list again only then.
    // Empty: the manager keeps no such number, and the probe looks at every pass.
    virtual std::optional<std::uint64_t> trackedSetVersion() const { return std::nullopt; }
    // The tracked gateway, or null. The plain pointer stays valid only while the gateway stays tracked:
    // callers on other threads hold acquireStateLock (or the tick lock) while they use it, or take the
    // shared one.
    virtual KaldorDevice* getDevice(const std::string& ip) = 0;
    virtual std::shared_ptr<KaldorDevice> getDeviceShared(const std::string& ip) const = 0;
    // The gateway record, or null; same lifetime rule as getDevice.
    virtual KaldorDeviceInfo* findMutableDeviceInfo(const std::string& ip) = 0;
    // Stops tracking the gateway and drops its polling state; false when untracked. Destroys its record
    // (detached from its unified device first): the caller holds the tick lock.
    virtual bool removeDevice(const std::string& ip) = 0;
    // Re-keys a tracked gateway with its device object, record and polling state; false for empty or
    // equal texts and an untracked old one. A gateway tracked at `newIp` is dropped. Tick lock held.
    virtual bool moveDevice(const std::string& oldIp, const std::string& newIp) = 0;
    // The gateway at `oldIp` is expected to answer at `newIp` within a minute.
    virtual void registerIpChange(const std::string& oldIp, const std::string& newIp) = 0;
    // (unified device UUID, old IP text, new IP text): run when an index read finds a tracked gateway's
    // unified device at a new address; on the tick thread with the state lock held.
    using DeviceIpChangedCallback =
        std::function<void(const std::array<uint8_t, 16>&, const std::string&, const std::string&)>;
    virtual void setOnDeviceIpChanged(DeviceIpChangedCallback callback) = 0;
    // Guards the gateway records while a caller reads several of them.
    virtual std::unique_lock<std::recursive_mutex> acquireStateLock() = 0;

    // --- the tick
    // Delivers HTTP callbacks, expires address moves, refreshes due sections, marks timed-out gateways.
    virtual void tick() = 0;
    // When tick() next has something to do, in monotonic microseconds of the manager's time source (a
    // time already past: at once); empty when nothing is planned. Work handed over from another thread
    // (an HTTP completion, a demand, a command mark cleared) wakes the tick itself (ks::tickwake).
    // Without an answer of its own a manager is due at every pass.
    virtual std::optional<std::chrono::microseconds> nextTickDue() { return std::chrono::microseconds{0}; }
    // Runs the pending HTTP callbacks of every gateway on the calling thread.
    virtual void processHttpCallbacks() = 0;
    // Issues the due section reads of every gateway, tagged with `requestContext`.
    virtual void refreshDevices(const std::string& requestContext) = 0;

    // --- per gateway (unknown gateways are ignored)
    virtual void clearPollTime(const std::string& ip, KaldorEndpoint endpoint) = 0;
    virtual void clearAllPollTimes(const std::string& ip) = 0;
    virtual void suppressPolling(const std::string& ip, std::chrono::milliseconds duration) = 0;
    // A command's mark: the gateway at `ip` is held off the refresh pass until every mark on it is released
    // or has passed its `limit` from now (the command's own limit: a mark whose release never comes frees
    // the gateway then). A mark belongs to the gateway, not its address: it follows a move. Returns the
    // mark's id (never 0) for releaseCommandMark; releasing an unknown or spent id does nothing.
    virtual std::uint64_t markCommandInFlight(const std::string& ip, std::chrono::milliseconds limit) = 0;
    virtual void releaseCommandMark(std::uint64_t mark) = 0;

    // --- demand (any thread): one request per listed section, each released by its own release
    virtual void requestEndpoints(const std::string& ip, const std::vector<KaldorEndpoint>& endpoints,
                                  EndpointDemandPriority priority) = 0;
    virtual void releaseEndpoints(const std::string& ip, const std::vector<KaldorEndpoint>& endpoints,
                                  EndpointDemandPriority priority) = 0;
};

}  // namespace kaldor
