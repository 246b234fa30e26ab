#pragma once
#include "commands/PropertyUpdateState.h"

// Where the property update tracker announces the progress of device-write requests; the WebSocket layer
// implements it and sends each snapshot to the subscribers of "device/update/completed". The tracker
// calls it outside its own lock, with a copy of the record, on the thread that ended or changed the
// update (often the tick thread): implementations must not block.
class IDeviceUpdateEventPublisher {
public:
    virtual ~IDeviceUpdateEventPublisher() = default;
    virtual void publishStarted(const PropertyUpdateState& state) = 0;
    virtual void publishProgress(const PropertyUpdateState& state) = 0;
    virtual void publishCompleted(const PropertyUpdateState& state) = 0;
};
