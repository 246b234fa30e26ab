#pragma once

// Who starts the network runtime.
enum class RuntimeMode : int {
    // The runtime starts and stops when a rig is opened or closed through the API (production server).
    OnDemand = 0,
    // The bootstrap starts the runtime at the end of start-up and locks it against the API (demo server).
    PlatformOwned = 1,
};
