#pragma once
#include <cstdint>

#include "dmx/UniverseOwner.h"
#include "foundation/IPv4.h"

// An Art-Net universe as an input of the universe graph, registered under (kind 10, Port-Address) while
// a consumer watches that universe. It applies the ArtDmx sequence test and takes part in ArtSync:
// synchronised data waits in the sync buffer until the next ArtSync from the same source.
//
// Threads: like the graph, under the lock that serialises the universe graph (the controller's tick
// mutex in the server).
class ArtNetInput : public UniverseInput {
public:
    // A sequence up to this far behind the last accepted one is old; further behind is a wrap-around.
    static constexpr uint8_t kSequenceWindow = 230;

    ArtNetInput() = default;
    explicit ArtNetInput(UniverseAddress address) : UniverseInput(address) {}

    // One ArtDmx payload (`length` bytes of `data`, at most 512 are kept). Refused (and counted in
    // droppedPackets) when its sequence is a repeat of the last accepted one or up to 230 behind it;
    // sequence 0 means "no sequencing" and is always accepted. The test starts over after the data
    // timeout and for a packet from another source than the last accepted one.
    void inputUniverse(uint16_t length, const uint8_t* data, IPv4 source, uint8_t sequence, uint8_t unused = 0);

    // Whether a packet with `sequence` is refused after `last`.
    static bool isOutOfOrder(uint8_t last, uint8_t sequence);

    IPv4 lastSource() const { return lastSource_; }
    uint8_t lastSequence() const { return lastSequence_; }

private:
    IPv4 lastSource_;
    uint8_t lastSequence_ = 0;
};
