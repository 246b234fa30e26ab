/*
 * Answers TOD requests for a simulated node by queuing ArtTodData packets on the scheduler. A TOD
 * control takes the same path as a request: the source is remembered, then the whole table goes to
 * it, page by page. The table is a working copy that flushTod rebuilds from the static devices,
 * and nothing is sent before bind has supplied both the scheduler and the device info.
 */
#include "artnet/ArtTodControllerOutputGateway.h"

#include <algorithm>

#include "artnet/ArtNetDeviceInfoManager.h"
#include "artnet/ArtNetLog.h"
#include "artnet/ArtNetPackets.h"
#include "artnet/ArtNetScheduler.h"

void ArtTodOutputGatewayBase::rememberRequester(IPv4 source) {
    if (std::find(requesters_.begin(), requesters_.end(), source) != requesters_.end()) return;
    // Counts new entries in the list, not requests: a source still listed returned above.
    ++requestCounter_;
    if (requesters_.size() >= kMaxRequesters) requesters_.pop_front();
    requesters_.push_back(source);
}

void ArtTodOutputGatewayBase::receivedTodRequest(IPv4 source, uint8_t, std::span<const uint8_t>) {
    rememberRequester(source);
    sendTodData(source);
}

void ArtTodOutputGatewayBase::receivedTodControl(IPv4 source, ArtTodControlCommand, uint8_t net, uint8_t address) {
    const uint8_t addresses[1] = {address};
    receivedTodRequest(source, net, addresses);
}

void ArtTodOutputGatewayBase::addStaticDevice(uint8_t bindIndex, RdmUid uid) {
    staticDevices_.insert(bindIndex, uid);
    tod_.insert(bindIndex, uid);
}

void ArtTodOutputGatewayBase::flushTod() {
    tod_.clear();
    for (const auto& [bindIndex, uid] : staticDevices_) tod_.insert(bindIndex, uid);
}

void ArtTodOutputGatewayBase::sendTodData(IPv4 destination) {
    if (!scheduler_ || !deviceInfo_) {
        ARTNET_LOG_WARNING("ArtTodController: No scheduler or deviceInfo set yet, cannot sendTodData()");
        return;
    }
    const uint64_t now = scheduler_->now();
    auto queue = [&](const ArtTodDataMembers& packet) {
        if (!scheduler_->addRecordAt(now, packet, destination, nullptr))
            ARTNET_LOG_WARNING("ArtTodController: Scheduler queue full, dropping TOD response to " +
                               destination.toString());
    };

    for (const auto& [bindIndex, page] : deviceInfo_->getLocalDevice().pollReplies) {
        if (page.numPorts() == 0) continue;
        const auto [first, last] = tod_.equal_range(bindIndex);
        const size_t total = size_t(std::distance(first, last));
        // Sub-switch in the high nibble, the first output's switch in the low one: 2 and 5 give
        // 0x25.
        const uint8_t address = uint8_t((page.subSwitch() << 4) | (page.swOut(0) & 0x0F));
        const uint16_t uidTotal = uint16_t(std::min<size_t>(total, 0xFFFF));
        ArtTodDataMembers packet(bindIndex, page.netSwitch() & 0x7F, address, uidTotal);
        if (total == 0) {
            queue(packet);
            continue;
        }
        // 100 UIDs on a page go out as block 0 with 85 and block 1 with 15, both carrying the
        // total 100. Exactly 85 fill one block and leave nothing for the step after the loop.
        uint8_t block = 0;
        size_t inBlock = 0;
        for (auto it = first; it != last; ++it) {
            packet.setUid(inBlock++, it->second);
            if (inBlock == ArtTodDataMembers::kMaxUidsPerBlock) {
                packet.setBlockCount(block++);
                packet.setUidCount(uint8_t(inBlock));
                queue(packet);
                packet = ArtTodDataMembers(bindIndex, page.netSwitch() & 0x7F, address, uidTotal);
                inBlock = 0;
            }
        }
        if (inBlock > 0) {
            packet.setBlockCount(block);
            packet.setUidCount(uint8_t(inBlock));
            queue(packet);
        }
    }
}
