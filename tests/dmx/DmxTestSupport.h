/*
 * Builds sACN test input and records what the code under test does with it. Identities, addresses
 * and connection data are fed into packets serialized by the library's own builder, so tests push
 * real bytes through the receive path. At the far end a graph node copies the last data it was
 * handed, and a socket turns calls into text that tests can compare. The node has no lock of its
 * own, so read it when nothing is delivering; the socket's log is guarded by a mutex.
 */
#pragma once
// Helpers shared by the dmx tests.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dmx/SacnPacket.h"
#include "dmx/UniverseOwner.h"
#include "foundation/AcnCid.h"
#include "foundation/ConnectionInfo.h"
#include "net/NXUdpSocket.h"

namespace dmxtest {

// Byte i is seed + 17 * i + 1 modulo 256, so seed 1 starts 2, 19, 36. Two different seeds differ
// in every byte.
inline AcnCid cid(uint8_t seed) {
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(seed + i * 17 + 1);
    return AcnCid(bytes);
}

// The text must be a valid address, because the parse result is dereferenced unchecked.
inline IPv4 ip(const char* text) { return *IPv4::tryParse(text); }

inline ConnectionInfo from(const char* source) {
    ConnectionInfo info;
    info.sourceIp = ip(source);
    info.destinationIp = ip("239.255.0.1");
    info.hasDestinationIp = true;
    info.sourcePort = 5568;
    info.localPort = 5568;
    return info;
}

// A data packet with `slots` values.
inline std::vector<uint8_t> dataPacket(const AcnCid& source, uint16_t universe, uint8_t priority, uint8_t sequence,
                                       std::vector<uint8_t> slots, uint8_t options = 0, uint16_t syncAddress = 0,
                                       uint8_t startCode = 0) {
    NX::ACN::DataPacketFields fields;
    fields.cid = source;
    fields.sourceName = "test source";
    fields.priority = priority;
    fields.syncAddress = syncAddress;
    fields.sequence = sequence;
    fields.options = options;
    fields.universe = universe;
    fields.startCode = startCode;
    fields.slots = std::move(slots);
    return NX::ACN::buildDataPacket(fields);
}

// A processor that remembers what it was told.
class RecordingNode : public UniverseGraphNode {
public:
    void handleChangedData(const DataChangeInfo* info) override {
        ++changes;
        // Replaces the previous contents, so a zero-length view leaves last empty.
        last.assign(info->view.data, info->view.data + info->view.length);
        lastOwner = info->owner;
        lastHadPacket = info->packet != nullptr;
    }
    // Leaves last alone, so a test can still see the data delivered before the timeout.
    void handleTimeout(const UniverseOwner* owner) override {
        ++timeouts;
        lastTimedOut = owner;
    }

    int changes = 0;
    int timeouts = 0;
    std::vector<uint8_t> last;
    const UniverseOwner* lastOwner = nullptr;
    const UniverseOwner* lastTimedOut = nullptr;
    bool lastHadPacket = false;
};

// A socket that only records memberships and receive settings.
class RecordingSocket : public NXUdpSocket {
public:
    void open(uint16_t) override {}
    void close() override {}
    bool sendPacket(IPv4, uint16_t, std::span<const uint8_t>, NXNetworkLinkInterface*) override { return true; }
    void subscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) override {
        // The suffix tells only whether a link was passed, not which one.
        record("join " + group.toString() + (link ? " link" : ""));
    }
    void unsubscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) override {
        record("leave " + group.toString() + (link ? " link" : ""));
    }
    void setReceiveCoalescing(std::chrono::microseconds window) override {
        record("coalesce " + std::to_string(window.count()) + " us");
    }
    size_t setReceiveBufferSize(size_t bytes) override {
        record("buffer " + std::to_string(bytes));
        return 0;
    }
    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> takeCalls() {
        std::lock_guard lock(mutex);
        // Empties the log in the same locked step, so each take returns just the calls made since
        // the one before.
        return std::exchange(calls, {});
    }

    std::mutex mutex;
    std::vector<std::string> calls;
};

}  // namespace dmxtest
