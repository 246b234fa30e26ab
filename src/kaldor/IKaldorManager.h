#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "devicemodel/IProtocolManager.h"
#include "kaldor/KaldorEndpoint.h"

class IStatisticsReporter;
class UnifiedDeviceManager;

namespace kaldor {

class KaldorDevice;

// The gateway-family manager as the controller core drives it: it tracks gateways by their IPv4 address
// text, polls their data sections over HTTP on per-section schedules, times them out, follows address
// moves, and (through its bridge into the unified device model) makes them unified devices. It is a
// protocol manager (IProtocolManager, protocol KALDOR) whose mode the discovery coordinator sets.
//
// Threads: the controller calls tick, refreshDevices and processHttpCallbacks on the tick thread; the
// per-gateway operations (clearPollTime … setCommandInFlight) come from the command runner's threads.
// Implementations serialise everything under one recursive state mutex, after the tick mutex in the
// lock order; HTTP callbacks run on the thread that calls processHttpCallbacks or tick.
class IKaldorManager : public IUnifiedDeviceProtocolManager {
public:
    using EndpointIntervals = std::map<KaldorEndpoint, std::chrono::seconds>;

    // --- configuration (the controller sets it once, before the first tick)
    virtual void setRequestTimeout(std::chrono::milliseconds timeout) = 0;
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
    // Guards the gateway records while a caller reads several of them.
    virtual std::unique_lock<std::recursive_mutex> acquireStateLock() = 0;

    // --- the tick
    // Delivers HTTP callbacks, expires address moves, refreshes due sections, marks timed-out gateways.
    virtual void tick() = 0;
    // Runs the pending HTTP callbacks of every gateway on the calling thread.
    virtual void processHttpCallbacks() = 0;
    // Issues the due section reads of every gateway, tagged with `requestContext`.
    virtual void refreshDevices(const std::string& requestContext) = 0;

    // --- per gateway (unknown gateways are ignored)
    virtual void clearPollTime(const std::string& ip, KaldorEndpoint endpoint) = 0;
    virtual void clearAllPollTimes(const std::string& ip) = 0;
    virtual void suppressPolling(const std::string& ip, std::chrono::milliseconds duration) = 0;
    virtual void setCommandInFlight(const std::string& ip, bool inFlight) = 0;
};

}  // namespace kaldor
