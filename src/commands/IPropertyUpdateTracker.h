#pragma once
#include <string>
#include <vector>

#include "commands/PropertyUpdateState.h"

// The progress records of device-write requests as the device controller and the services use them.
class IPropertyUpdateTracker {
public:
    virtual ~IPropertyUpdateTracker() = default;
    // Copies of every record of the device, ended or not.
    virtual std::vector<PropertyUpdateState> getUpdatesForDevice(const std::string& deviceId) const = 0;
    // Copies of every ended record.
    virtual std::vector<PropertyUpdateState> getCompletedUpdates() const = 0;
    // The devices of the records not ended yet, each once.
    virtual std::vector<std::string> getDevicesWithOpenUpdates() const { return {}; }
    // Sets phase and message of an open record and publishes it; nothing for an unknown or ended one.
    virtual void publishProgress(const std::string& requestId, const std::string& phase, const std::string& message) = 0;
    // Ends the open records older than their limit (identify 15 s, IP 20 s, gateway uploads 420 s, else
    // `defaultTimeoutSeconds`; never before their commands' own deadline + 5 s) as "timeout".
    virtual void timeoutPendingUpdates(int defaultTimeoutSeconds) = 0;
    // Whether an update is kept (pending, or completed and not yet cleaned up); without an answer of its
    // own a tracker always says so.
    virtual bool hasUpdates() const { return true; }
    // Forgets the records that ended at least `ageSeconds` ago.
    virtual void cleanupExpired(int ageSeconds) = 0;
};
