#pragma once
#include <chrono>
#include <string>

#include "kaldor/KaldorEndpoint.h"

namespace kaldor {

// What the gateway command runner needs of the gateway manager around a write: hold polling off, and ask
// for fresh reads afterwards. A gateway is named by its IPv4 address text; unknown gateways are ignored.
// The controller core implements it over its gateway manager (NxKaldorGateway), which serialises the
// calls under its own state mutex; without a manager every operation does nothing.
//
// Threads: any.
class IKaldorGateway {
public:
    virtual ~IKaldorGateway() = default;

    // The section is read again at the next chance.
    virtual void clearPollTime(const std::string& gateway, KaldorEndpoint endpoint) = 0;
    // Every section is read again, and a polling suppression is lifted.
    virtual void clearAllPollTimes(const std::string& gateway) = 0;
    // No polling of the gateway for `duration` from now.
    virtual void suppressPolling(const std::string& gateway, std::chrono::milliseconds duration) = 0;
    // Polling holds off while a command is marked in flight (IKaldorManager::markCommandInFlight): each
    // mark is released by its own id, whatever address the gateway has by then, or ends at `limit`.
    virtual std::uint64_t markCommandInFlight(const std::string& gateway, std::chrono::milliseconds limit) = 0;
    virtual void releaseCommandMark(std::uint64_t mark) = 0;
    // The manager's HTTP time limit of gateway requests; what a device's limit returns to after a long
    // exchange (an upload) raised it. The manager's default without a manager.
    virtual std::chrono::milliseconds requestTimeout() const { return std::chrono::milliseconds(5000); }
};

}  // namespace kaldor
