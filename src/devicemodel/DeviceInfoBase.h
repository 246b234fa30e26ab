#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/MacAddress.h"
#include "foundation/RdmUid.h"

class NXNetworkLinkInterface;

namespace util {

// A stamp of the process's one change clock (any thread, no lock): every stamp is larger than any taken
// before it, so the largest stamp of a set of records moves whenever one of them is stamped again.
uint64_t nextChangeStamp();

// The hardware identity a protocol record can report, for keys that survive restarts and re-discovery
// (StableDeviceId). Every field is absent unless the protocol knows it.
struct HardwareIdentity {
    std::optional<MacAddress> mac;                // Art-Net: MAC of the last ArtPollReply
    std::optional<uint16_t> estaManufacturer;     // Art-Net: ESTA manufacturer code
    std::optional<uint16_t> oemCode;              // Art-Net: OEM code
    std::optional<RdmUid> tuid;                   // Sig-Net: the node's TUID, read as an RDM UID

    friend bool operator==(const HardwareIdentity&, const HardwareIdentity&) = default;
};

// The polymorphic base of every per-protocol device record (Art-Net node, RDM device, LLRP target,
// gateway, Sig-Net node). The protocol stores own and maintain the records; a unified device only
// carries a plain pointer to them.
//
// The device model sits below the protocol areas and cannot see their record types, so the two things
// it needs from a record are virtual accessors here (empty by default), which each protocol record
// overrides:
// - displayName(): the name the device gives itself in that protocol (Art-Net long name, RDM device
//   label), up to its first NUL;
// - hardwareIdentity(): the stable hardware fields of HardwareIdentity.
//
// Change stamps: whoever writes a record that a unified device carries stamps it (under the tick mutex,
// where the record is written): noteChanged() after a write of anything but the time it was last heard,
// noteAnswered() when the device only answered again (lastSeen moved, the state stayed). The refresh pass
// reads the stamps to skip the devices nobody wrote (UIDeviceSnapshotCache); a store's accessor that
// hands out a record to be written stamps it as changed. A copy or an assignment takes fresh stamps.
//
// Ownership: a store keeps each record at a fixed address for the record's lifetime (held by
// unique_ptr or in a node-based container), so re-keying a record in its store never leaves a unified
// device with a dangling pointer; the store's bridge detaches the pointer (or removes the unified
// device) before the record itself goes away.
class DeviceInfoBase {
public:
    // 0 not yet active, 1 active (answering), 2 timed out or not answering.
    uint8_t state = 0;
    // When the device was last heard, in microseconds of the process time source.
    int64_t lastSeen = 0;
    // The host link the device was last heard on; not owned, may be null.
    NXNetworkLinkInterface* link = nullptr;

    DeviceInfoBase() = default;
    DeviceInfoBase(const DeviceInfoBase& other) : state(other.state), lastSeen(other.lastSeen), link(other.link) {}
    DeviceInfoBase& operator=(const DeviceInfoBase& other) {
        state = other.state;
        lastSeen = other.lastSeen;
        link = other.link;
        noteChanged();
        return *this;
    }
    virtual ~DeviceInfoBase() = default;

    // Something but the last-heard time was written (see "Change stamps").
    void noteChanged() { changeStamp_ = nextChangeStamp(); }
    // The device answered again: lastSeen (and nothing else) moved.
    void noteAnswered() { answerStamp_ = nextChangeStamp(); }
    // lastSeen = `at` and state 1 (answering), stamped as an answer when it was answering already.
    void markAnswering(int64_t at) {
        const bool stateMoved = state != 1;
        lastSeen = at;
        state = 1;
        if (stateMoved)
            noteChanged();
        else
            noteAnswered();
    }
    // `value` as the state, stamped as a change when it differs.
    void setState(uint8_t value) {
        if (state == value)
            return;
        state = value;
        noteChanged();
    }
    uint64_t changeStamp() const { return changeStamp_; }
    uint64_t answerStamp() const { return answerStamp_; }

    virtual std::string displayName() const { return {}; }
    virtual HardwareIdentity hardwareIdentity() const { return {}; }

private:
    uint64_t changeStamp_ = nextChangeStamp();
    uint64_t answerStamp_ = 0;
};

}  // namespace util
