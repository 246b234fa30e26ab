#pragma once
#include <cstdint>

// How much cached live data an invalidation clears.
enum class DeviceCacheInvalidation : uint8_t {
    // Connection, protocol, identify, address and gateway state; the ports stay.
    LiveStateOnly = 0,
    // As LiveStateOnly, and both port lists are emptied (after an IP change).
    IncludePorts = 1,
};
