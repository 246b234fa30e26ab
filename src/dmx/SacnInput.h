#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "dmx/UniverseOwner.h"
#include "foundation/AcnCid.h"

// One source slot of an sACN input port: the sequence test, the synchronisation state and the data of one
// source (CID). The port hands it each packet of its source as a DataChangeInfo carrying the packet;
// its processor is the port's merger. Data and sync timeouts are both 2.5 s. A packet whose START code is
// not 0 is not applied; it is warned about once per source and START code a minute, the code in hex.
//
// Threads: like the graph, under the controller's tick mutex.
class SacnInput : public UniverseInput {
public:
    static constexpr int64_t kSourceTimeoutUs = 2'500000;  // E1.31 network data loss timeout
    // A packet is out of order when −kSequenceWindow < new − last ≤ 0 (8-bit arithmetic).
    static constexpr int kSequenceWindow = 20;

    SacnInput();
    ~SacnInput() override;

    // Applies the packet in info->packet (an E1.31 data packet of this slot's source).
    void handleChangedData(const DataChangeInfo* info) override;
    void synced() override { syncHeld_ = false; }
    void syncLost() override { syncHeld_ = true; }
    bool isSyncEnabled() const override { return lastSync_ > 0 || syncHeld_; }

    // Back to a free slot: immediate mode, sync universe released, no CID, sequence 0.
    void reset();
    // Frees the slot for good: reset() plus timed out and no address.
    void release();
    // Marks the slot as taken by `cid` (before its first packet is applied).
    void claim(const AcnCid& cid) { cid_ = cid; }

    bool isFree() const { return !cid_.isValid(); }
    const AcnCid& cid() const { return cid_; }
    uint16_t syncAddress() const { return syncAddress_; }
    bool syncHeld() const { return syncHeld_; }
    uint8_t lastSequence() const { return lastSequence_; }
    uint8_t lastPriority() const { return lastPriority_; }
    std::string_view sourceName() const { return {sourceName_.data(), sourceNameLength_}; }

    // True when a packet with sequence `sequence` is out of order after `last`. A source that always
    // sends 0 is let through.
    static bool isOutOfOrder(uint8_t last, uint8_t sequence);

private:
    void setSyncAddress(uint16_t address);

    uint16_t syncAddress_ = 0;
    bool syncSubscribed_ = false;  // whether the subscriber manager granted the sync universe
    bool syncHeld_ = false;
    AcnCid cid_;
    uint8_t lastSequence_ = 0;
    uint8_t lastPriority_ = 0;
    std::array<char, 64> sourceName_{};
    uint8_t sourceNameLength_ = 0;
};
