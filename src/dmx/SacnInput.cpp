#include "dmx/SacnInput.h"

#include <algorithm>
#include <cstring>

#include "dmx/SacnPacket.h"
#include "dmx/SacnSubscriberManager.h"
#include "foundation/WarningThrottle.h"
#include "foundation/NXLogging.h"

namespace {

// START codes other than 0 (0xDD per-slot priority, text, test packets) come at data rate from busy
// consoles: one line per source and START code a minute.
constexpr int64_t kStartCodeWarningIntervalUs = 60'000'000;
constexpr size_t kStartCodeWarningKeys = 64;

WarningThrottle& startCodeWarnings() {
    static WarningThrottle throttle(kStartCodeWarningIntervalUs, kStartCodeWarningKeys);
    return throttle;
}

uint64_t warningKey(const AcnCid& cid, uint8_t startCode) {
    uint64_t high = 0, low = 0;
    std::memcpy(&high, cid.bytes.data(), 8);
    std::memcpy(&low, cid.bytes.data() + 8, 8);
    return (high ^ (low * 0x9E3779B97F4A7C15ull)) ^ startCode;
}

}  // namespace

SacnInput::SacnInput() {
    dataTimeout_ = kSourceTimeoutUs;
    syncTimeout_ = kSourceTimeoutUs;
}

SacnInput::~SacnInput() { setSyncAddress(0); }

bool SacnInput::isOutOfOrder(uint8_t last, uint8_t sequence) {
    // The same rule for every value, 0 included: a source's first packet never comes here (a fresh or
    // timed-out slot starts over without comparing).
    const int difference = int8_t(uint8_t(sequence - last));
    return difference <= 0 && difference > -kSequenceWindow;
}

void SacnInput::setSyncAddress(uint16_t address) {
    if (address == syncAddress_) return;
    SacnSubscriberManager* subscriber = SacnSubscriberManager::globalSacnSubscriberManager.load(std::memory_order_acquire);
    // Only a membership that was granted is given back: with all subscriptions taken the sync universe is
    // not joined, and leaving it later must not take a reference another holder owns.
    if (syncSubscribed_ && subscriber) subscriber->unsubscribeFromUniverse(syncAddress_);
    syncAddress_ = address;
    syncSubscribed_ = syncAddress_ != 0 && subscriber && subscriber->subscribeToUniverse(syncAddress_);
}

void SacnInput::reset() {
    lastSync_ = 0;
    syncHeld_ = false;
    setSyncAddress(0);
    cid_ = AcnCid::invalid();
    lastSequence_ = 0;
    lastPriority_ = 0;
    sourceNameLength_ = 0;
    syncBuffer_.length = 0;
}

void SacnInput::release() {
    reset();
    universe_.address = UniverseAddress();
    universe_.timedOut = true;
    universe_.length = 0;  // a slot keeps nothing of its last source
}

void SacnInput::handleChangedData(const DataChangeInfo* info) {
    const NX::ACN::DmpLayer* packet = info ? info->packet : nullptr;
    if (!packet) return;

    // A fresh slot, or one whose source went silent, starts over: no sequence to compare with.
    const bool restarted = universe_.timedOut;
    if (restarted) reset();
    cid_ = packet->cid;

    if (syncHeld_ && packet->isForceSynchronization()) syncHeld_ = false;
    if (!restarted && isOutOfOrder(lastSequence_, packet->sequence)) {
        ++droppedPackets_;
        return;
    }
    if (packet->syncAddress != syncAddress_) {
        lastSync_ = 0;
        syncHeld_ = false;
        setSyncAddress(packet->syncAddress);
    }
    lastLength_ = packet->propertyValueCount;
    lastSequence_ = packet->sequence;
    lastPriority_ = packet->priority;
    sourceNameLength_ = uint8_t(std::min(packet->sourceName.size(), sourceName_.size()));
    std::memcpy(sourceName_.data(), packet->sourceName.data(), sourceNameLength_);

    if (packet->startCode != 0) {
        if (startCodeWarnings().allow(warningKey(packet->cid, packet->startCode), universeGraphNowMicroseconds())) {
            // The code in hex: 0xDD (per-slot priority) and 0xCC (RDM) must be told apart in the log.
            static constexpr char kHex[] = "0123456789ABCDEF";
            std::string line = " Got sACN Data with unknown startcode 0x";
            line += kHex[packet->startCode >> 4];
            line += kHex[packet->startCode & 0x0F];
            NXLogging::logPlain(NXLogging::LogLevel::warning, line);
        }
        return;
    }
    processDmxDataFromNetwork(packet->slots.first(std::min<size_t>(packet->slots.size(), kDmxUniverseSize)));
}
