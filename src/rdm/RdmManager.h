#pragma once
#include <cstddef>
#include <span>

#include "rdm/RdmDispatcher.h"

class NXSystemTimeInterface;

// The controller-side entry point of an RDM stack: the dispatcher over the shared handler table for one
// store. The constructor fills the local record's supported-parameter list from the table. The only
// instance is RdmManager<false, kRdmHandlerCount>, the base of RdmControllerManager.
template <bool Flag, size_t N>
class RdmManager {
public:
    // `store` and `timeSource` must outlive the manager.
    RdmManager(RdmDeviceInfoManager& store, const NXSystemTimeInterface& timeSource);
    RdmManager(const RdmManager&) = delete;
    RdmManager& operator=(const RdmManager&) = delete;

    // An RDM message from a device (the received bytes): dispatch, then when `error` is 0 get or create
    // the source's record (with notification), set its lastSeen to the time source's monotonic time and
    // its state to 1 (online). At the store's cap the message is still dispatched, without a record.
    void receivedMessage(std::span<const uint8_t> message, RdmResponse& response, RdmTransport transport);

    RdmDispatcher<N>& getDispatcher() { return dispatcher_; }
    const RdmDispatcher<N>& getDispatcher() const { return dispatcher_; }
    RdmDeviceInfoManager& getDeviceInfoManager() const { return store_; }

    // Rebuilds the local record's supported-parameter list from the table: every PID with a handler
    // except the discovery PIDs, SUPPORTED_PARAMETERS, DEVICE_INFO and IDENTIFY_DEVICE, ascending and
    // without repeats; it becomes the store's list of all supported PIDs (less the disabled ones in the
    // local list).
    static void populateSupportedParametersFromDispatcher(const RdmHandlerMap& table, RdmDeviceInfoManager& store);

protected:
    RdmDeviceInfoManager& store_;
    const NXSystemTimeInterface& timeSource_;
    RdmDispatcher<N> dispatcher_;
};

extern template class RdmManager<false, kRdmHandlerCount>;
