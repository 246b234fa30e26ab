#include "artnet/ArtNetInput.h"

#include <algorithm>
#include <span>
#include <string>

#include "artnet/ArtNetLog.h"

bool ArtNetInput::isOutOfOrder(uint8_t last, uint8_t sequence) {
    if (sequence == 0) return false;  // the sender does not sequence its packets
    if (last == 0) return false;
    return sequence <= last && uint8_t(last - sequence) <= kSequenceWindow;
}

void ArtNetInput::inputUniverse(uint16_t length, const uint8_t* data, IPv4 source, uint8_t sequence, uint8_t) {
    // A sender back after the data timeout (a restarted console counts from 1 again) or another sender
    // has its own count: there is nothing to compare its sequence with.
    if (universe_.timedOut || source != lastSource_) lastSequence_ = 0;
    if (isOutOfOrder(lastSequence_, sequence)) {
        ++droppedPackets_;
        return;
    }
    lastLength_ = length;
    lastSequence_ = sequence;
    lastSource_ = source;
    const size_t count = data ? std::min<size_t>(length, kDmxUniverseSize) : 0;
    processDmxDataFromNetwork(std::span<const uint8_t>(data, count));
    ARTNET_LOG_VERBOSE(" Got DMX Data with length" + std::to_string(length));
}
