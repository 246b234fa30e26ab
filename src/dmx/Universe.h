#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "dmx/UniverseAddress.h"

class UniverseOwner;
namespace NX::ACN {
struct DmpLayer;
}

// Most slots a DMX universe carries (the START code is not counted).
inline constexpr uint16_t kDmxUniverseSize = 512;

// The current time of the universe graph: the registered UniverseManager's time source, monotonic
// microseconds (or the process time source's monotonic reading while no manager is registered).
int64_t universeGraphNowMicroseconds();
// Tells the registered UniverseManager that a time-out of the graph may now come sooner than before (a
// universe written after its data timed out or for the first time, a time-out reset, a first sync, a
// shorter timeout).
void universeGraphTimeoutArmed();

// A read-only view of universe bytes. Not owning: valid as long as the owner it came from is unchanged.
struct UniverseView {
    const uint8_t* data = nullptr;
    uint16_t length = 0;

    UniverseView() = default;
    UniverseView(const uint8_t* bytes, uint16_t count) : data(bytes), length(count) {}

    std::span<const uint8_t> bytes() const { return {data, length}; }
    uint8_t operator[](size_t index) const { return data[index]; }

    // Equal lengths and bytes.
    friend bool operator==(const UniverseView& a, const UniverseView& b) {
        return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
    }
    // Only a view of exactly 512 bytes can equal a full universe array.
    friend bool operator==(const UniverseView& a, const std::array<uint8_t, kDmxUniverseSize>& b) {
        return a.length == kDmxUniverseSize && std::memcmp(a.data, b.data(), kDmxUniverseSize) == 0;
    }
};

// One DMX universe as an owner holds it.
struct Universe {
    UniverseAddress address;
    std::array<uint8_t, kDmxUniverseSize> data{};  // slot values, START code not included
    uint16_t length = 0;                           // valid bytes, at most 512
    int64_t lastDataWriteTime = 0;                 // monotonic microseconds of the last write
    bool timedOut = true;                          // until the first write and after a data timeout

    // Copies at most 512 bytes, sets the length, stamps the write time and clears timedOut.
    void writeUniverseData(std::span<const uint8_t> bytes) {
        const uint16_t count = uint16_t(std::min<size_t>(bytes.size(), kDmxUniverseSize));
        if (count) std::memcpy(data.data(), bytes.data(), count);
        length = count;
        updateLastDataWriteTime();
    }
    void updateLastDataWriteTime() {
        lastDataWriteTime = universeGraphNowMicroseconds();
        if (timedOut) {
            timedOut = false;
            universeGraphTimeoutArmed();
        }
    }
    // Ignored beyond slot 512.
    void writeSingleByte(uint16_t index, uint8_t value) {
        if (index < kDmxUniverseSize) data[index] = value;
    }
    void setDataLength(uint16_t count) { length = std::min<uint16_t>(count, kDmxUniverseSize); }

    UniverseView view() const { return {data.data(), length}; }
};

// One notification along a processing edge.
struct DataChangeInfo {
    UniverseView view;              // the new data
    UniverseOwner* owner = nullptr; // whose data changed
    // The received E1.31 data packet, on the sACN path only (null elsewhere and for data released by a
    // sync). Valid during the call.
    const NX::ACN::DmpLayer* packet = nullptr;
};
