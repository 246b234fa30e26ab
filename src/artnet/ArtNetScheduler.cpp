#include "artnet/ArtNetScheduler.h"

#include "foundation/TickWake.h"
#include <algorithm>
#include <cstring>

#include "artnet/ArtNetPackets.h"
#include "artnet/IStatisticsReporter.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/TickWake.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "net/NXSocketManager.h"

std::string toString(ArtNetScheduleError error) {
    switch (error) {
    case ArtNetScheduleError::QueueFull:
        return "Art-Net send queue full";
    case ArtNetScheduleError::InvalidPacket:
        return "Art-Net packet could not be built";
    case ArtNetScheduleError::TooLong:
        return "Art-Net packet too long for the send queue";
    }
    return "unknown Art-Net send queue error";
}

ArtNetScheduler::ArtNetScheduler(const NXSystemTimeInterface& time, NXSocketManager* sockets)
    : time_(time), sockets_(sockets) {}

void ArtNetScheduler::setMinimumPerIpDelay(uint64_t microseconds) {
    std::lock_guard lock(mutex_);
    minPerIpDelay_ = microseconds;
    pacingEnabled_ = microseconds > 0;
    if (!pacingEnabled_) lastSent_.clear();
}

bool ArtNetScheduler::pacingEnabled() const {
    std::lock_guard lock(mutex_);
    return pacingEnabled_;
}

uint64_t ArtNetScheduler::minimumPerIpDelay() const {
    std::lock_guard lock(mutex_);
    return minPerIpDelay_;
}

void ArtNetScheduler::setStatisticsReporter(IStatisticsReporter* reporter) {
    std::lock_guard lock(mutex_);
    statistics_ = reporter;
}

void ArtNetScheduler::setSocketManager(NXSocketManager* sockets) {
    std::lock_guard lock(mutex_);
    sockets_ = sockets;
}

uint64_t ArtNetScheduler::now() const {
    const int64_t value = time_.getMonotonicTimeInMicroseconds();
    return value > 0 ? uint64_t(value) : 0;
}

uint64_t ArtNetScheduler::adjustTimestampForIpDelayLocked(uint64_t due, IPv4 ip) const {
    if (ip.value == 0 || !pacingEnabled_) return due;
    const uint64_t delay = minPerIpDelay_;
    if (auto last = lastSent_.find(ip.value); last != lastSent_.end()) due = std::max(due, last->second + delay);
    // In due order, so a chain of close entries pushes the due time past all of them.
    if (auto queued = queuedDue_.find(ip.value); queued != queuedDue_.end()) {
        for (const uint64_t entryDue : queued->second) {
            if (entryDue < due + delay) due = std::max(due, entryDue + delay);
        }
    }
    for (const auto& [id, info] : recurring_) {
        if (info.buffer.destination != ip) continue;
        const uint64_t distance = due > info.nextDue ? due - info.nextDue : info.nextDue - due;
        if (distance < delay) due = info.nextDue + delay;
    }
    return due;
}

ArtNetScheduler::Result ArtNetScheduler::addPacketAt(uint64_t due, std::span<const uint8_t> packet, IPv4 ip,
                                                     NXNetworkLinkInterface* link, bool paced) {
    if (packet.size() > ArtNetPacketBuffer::kCapacity) return std::unexpected(ArtNetScheduleError::TooLong);
    std::lock_guard lock(mutex_);
    if (paced) due = adjustTimestampForIpDelayLocked(due, ip);
    if (queue_.size() >= kMaxQueuedPackets) return std::unexpected(ArtNetScheduleError::QueueFull);
    std::deque<uint64_t>& own = queuedDue_[ip.value];
    if (own.size() >= kMaxQueuedPerDestination) return std::unexpected(ArtNetScheduleError::QueueFull);
    own.insert(std::upper_bound(own.begin(), own.end(), due), due);
    auto entry = queue_.emplace_hint(queue_.upper_bound(due), due, ArtNetPacketBuffer{});
    ArtNetPacketBuffer& buffer = entry->second;
    std::memcpy(buffer.packet.data(), packet.data(), packet.size());
    buffer.length = uint16_t(packet.size());
    buffer.destination = ip;
    buffer.link = link;
    ks::tickwake::request();
    return due;
}

std::expected<int, ArtNetScheduleError> ArtNetScheduler::addRecurringBytes(uint64_t intervalUs,
                                                                           std::span<const uint8_t> packet, IPv4 ip,
                                                                           NXNetworkLinkInterface* link) {
    if (packet.size() > ArtNetPacketBuffer::kCapacity) return std::unexpected(ArtNetScheduleError::TooLong);
    std::lock_guard lock(mutex_);
    const int id = nextRecurringId_++;
    RecurringPacketInfo& info = recurring_[id];
    std::memcpy(info.buffer.packet.data(), packet.data(), packet.size());
    info.buffer.length = uint16_t(packet.size());
    info.buffer.destination = ip;
    info.buffer.link = link;
    info.interval = intervalUs;
    info.nextDue = now() + intervalUs;
    ks::tickwake::request();
    return id;
}

bool ArtNetScheduler::makeRecurringDueNow(int id) {
    std::lock_guard lock(mutex_);
    auto it = recurring_.find(id);
    if (it == recurring_.end()) return false;
    it->second.nextDue = now();
    ks::tickwake::request();
    return true;
}

std::optional<uint64_t> ArtNetScheduler::nextDue() const {
    std::lock_guard lock(mutex_);
    std::optional<uint64_t> due;
    if (!queue_.empty()) due = queue_.begin()->first;
    for (const auto& [id, info] : recurring_) due = due ? std::min(*due, info.nextDue) : info.nextDue;
    return due;
}

bool ArtNetScheduler::removeRecurringPacket(int id) {
    std::lock_guard lock(mutex_);
    return recurring_.erase(id) > 0;
}

void ArtNetScheduler::recordSentTimeLocked(IPv4 ip, uint64_t time) {
    if (ip.value == 0 || !pacingEnabled_) return;
    lastSent_[ip.value] = time;
}

void ArtNetScheduler::sweepLocked(uint64_t now) {
    if (!pacingEnabled_) return;
    if (sweepCounter_++ < kSweepEveryPasses) return;
    sweepCounter_ = 0;
    if (lastSent_.empty()) return;
    const uint64_t span = 2 * minPerIpDelay_;
    const uint64_t threshold = now > span ? now - span : 0;
    size_t removed = 0;
    for (auto it = lastSent_.begin(); it != lastSent_.end() && removed < kSweepBatch;) {
        if (it->second < threshold) {
            it = lastSent_.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
}

void ArtNetScheduler::recordSentStats(uint16_t opCode) {
    IStatisticsReporter* statistics = nullptr;
    {
        std::lock_guard lock(mutex_);
        statistics = statistics_;
    }
    if (!statistics) return;
    switch (opCode) {
    case artnet::OpPoll:
        statistics->recordDetectionSent("ArtNet");
        break;
    case artnet::OpTodRequest:
        statistics->recordUnicastSent("ArtNet", "TodRequest");
        break;
    case artnet::OpTodData:
        statistics->recordUnicastSent("ArtNet", "TodData");
        break;
    case artnet::OpRdm:
        statistics->recordUnicastSent("ArtNet", "Rdm");
        break;
    case artnet::OpIpProg:
        statistics->recordUnicastSent("ArtNet", "IpProg");
        break;
    default:
        break;
    }
}

void ArtNetScheduler::checkAndSend() {
    NXUdpSocket* socket = nullptr;
    std::vector<ArtNetPacketBuffer> outgoing;
    {
        std::lock_guard lock(mutex_);
        socket = sockets_ ? sockets_->socketForPort(artnet::kPort) : nullptr;
        if (!socket) return;
        while (!queue_.empty()) {
            const uint64_t current = now();
            auto first = queue_.begin();
            if (current < first->first) break;
            outgoing.push_back(first->second);
            // Recorded as the packet leaves the queue, so a packet queued meanwhile is paced against it.
            recordSentTimeLocked(first->second.destination, current);
            if (auto own = queuedDue_.find(first->second.destination.value); own != queuedDue_.end()) {
                if (!own->second.empty()) own->second.pop_front();
                if (own->second.empty()) queuedDue_.erase(own);
            }
            queue_.erase(first);
        }
        for (auto& [id, info] : recurring_) {
            if (now() < info.nextDue) continue;
            info.nextDue += info.interval;  // keeps the schedule's phase
            outgoing.push_back(info.buffer);
        }
        sweepLocked(now());
    }

    for (const ArtNetPacketBuffer& buffer : outgoing) {
        if (buffer.length < artnet::kMinDatagramSize) continue;
        const uint16_t opCode = artnet::opCodeOf(buffer.packet.data());
        if (opCode == artnet::OpRdm) ArtRdmMembers::logOutgoingPacket(buffer.bytes(), buffer.destination);
        recordSentStats(opCode);
        if (buffer.destination.value == 0 && buffer.link == nullptr) {
            NXNetworkLinkManagerInterface* links = NXNetworkLinkManagerInterface::instance();
            if (!links) continue;
            for (NXNetworkLinkInterface* link : links->snapshotEnabledNetworkLinks()) {
                if (!link) continue;
                const IPv4 broadcast = link->getBroadcastAddress();
                if (broadcast.value == 0) continue;
                socket->sendPacket(broadcast, artnet::kPort, buffer.bytes(), link);
            }
        } else {
            socket->sendPacket(buffer.destination, artnet::kPort, buffer.bytes(), buffer.link);
        }
    }
}

std::vector<ArtNetScheduler::QueuedPacket> ArtNetScheduler::snapshotQueue() const {
    std::lock_guard lock(mutex_);
    std::vector<QueuedPacket> packets;
    packets.reserve(queue_.size());
    for (const auto& [due, buffer] : queue_) {
        const uint16_t opCode = buffer.length >= artnet::kMinDatagramSize ? artnet::opCodeOf(buffer.packet.data()) : 0;
        packets.push_back({due, buffer.destination, buffer.link, buffer.length, opCode});
    }
    return packets;
}

size_t ArtNetScheduler::queuedCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

size_t ArtNetScheduler::queuedCountFor(IPv4 ip) const {
    std::lock_guard lock(mutex_);
    auto it = queuedDue_.find(ip.value);
    return it == queuedDue_.end() ? 0 : it->second.size();
}

size_t ArtNetScheduler::recurringCount() const {
    std::lock_guard lock(mutex_);
    return recurring_.size();
}

size_t ArtNetScheduler::ipTableSize() const {
    std::lock_guard lock(mutex_);
    return lastSent_.size();
}

std::optional<uint64_t> ArtNetScheduler::lastSentTo(IPv4 ip) const {
    std::lock_guard lock(mutex_);
    auto it = lastSent_.find(ip.value);
    if (it == lastSent_.end()) return std::nullopt;
    return it->second;
}

std::optional<uint64_t> ArtNetScheduler::nextRecurringDue(int id) const {
    std::lock_guard lock(mutex_);
    auto it = recurring_.find(id);
    if (it == recurring_.end()) return std::nullopt;
    return it->second.nextDue;
}
