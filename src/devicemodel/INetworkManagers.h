#pragma once
#include "devicemodel/TickMutex.h"

// What code outside the tick needs of the controller that owns and ticks the protocol managers. The
// controller core implements it; the resolved device of a command takes the tick lock through it.
class INetworkManagers {
public:
    virtual ~INetworkManagers() = default;
    // The controller's tick mutex, taken: blocks while a tick runs. The calling thread must not hold it
    // (see TickMutex).
    virtual TickLock lockTickExecution() = 0;
};
