#pragma once
#include <span>

#include "rdm/RdmDispatcher.h"

// The device-side view of an RDM stack: answers requests for the store's local device with the
// handlers of the shared table, or with NACK UNKNOWN_PID. A small value built on the spot from an
// RdmControllerManager (its store and dispatcher); both must outlive it.
//
// Threads: runs on the thread that handles the device's requests (in the demo server the simulated
// device's own thread); takes only the store's mutex (disabled-PID test, SUPPORTED_PARAMETERS).
class RdmResponder {
public:
    RdmResponder(RdmDeviceInfoManager& store, const RdmDispatcher<kRdmHandlerCount>& dispatcher)
        : store_(&store), dispatcher_(&dispatcher) {}

    // One request of S received bytes; returns `answered`:
    // 1. malformed (S < 26, L < 24, S < L + 2 or PDL != L - 24): `error` 2, false;
    // 2. checksum mismatch: `error` 1, false;
    // 3. a response (command class with its lowest bit set): `error` 0, false;
    // 3a. a GET or SET for a sub-device the device lacks (above its sub-device count, or a GET to every
    //     sub-device, 0xFFFF) is answered NACK SUB_DEVICE_OUT_OF_RANGE; a SET to every sub-device and
    //     the sub-devices it has are answered from the device's record;
    // 4. unless it is a GET FTC_FILELIST, the local file-list cursor goes back to 0;
    // 5. a handler that is not disabled answers (or not) through `handle`;
    // 6. otherwise (unknown PID, null handler or disabled PID) the UNKNOWN_PID NACK is written and true
    //    returned.
    // The destination UID is not looked at: the transport decides which device a request is for. The
    // response buffer must have room for 257 bytes; with less nothing is handled (warning, false).
    bool handleRequest(std::span<const uint8_t> request, RdmResponse& response, RdmTransport transport);

private:
    RdmDeviceInfoManager* store_;
    const RdmDispatcher<kRdmHandlerCount>* dispatcher_;
};
