/*
 * Carries each received datagram from the socket callback through the link filter to the
 * dispatcher, and drives the send queue from the owner's tick. The callback takes the receive lock
 * when one is set and keeps exceptions from leaving the receive thread. The device information
 * manager borrows this manager's scheduler, so the destructor takes the pointer back. nextDue
 * tells the owner how long it may wait before the next tick.
 */
#include "artnet/ArtNetManager.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>

#include "artnet/ArtNetDeviceInfoManager.h"
#include "artnet/ArtNetLog.h"
#include "devicemodel/TickMutex.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "net/NXSocketManager.h"

// Only the reference to the dispatcher is stored: the derived ArtNetManager passes its dispatcher_
// member before that member is constructed, so nothing in here may call it.
ArtNetManagerBase::ArtNetManagerBase(ArtNetDeviceInfoManager& deviceInfo, const NXSystemTimeInterface& time,
                                     NXSocketManager& sockets, ArtNetDispatcherBase& dispatcher)
    : deviceInfo_(deviceInfo), scheduler_(time, &sockets), time_(time), sockets_(sockets),
      dispatcherBase_(dispatcher) {
    deviceInfo_.setScheduler(&scheduler_);
}

ArtNetManagerBase::~ArtNetManagerBase() {
    closeSocket();
    // Another manager may have installed its own scheduler since, and that pointer has to stay.
    if (deviceInfo_.getScheduler() == &scheduler_) deviceInfo_.setScheduler(nullptr);
}

void ArtNetManagerBase::init() { openSocket(); }

bool ArtNetManagerBase::openSocket() {
    socket_ = sockets_.openUdpSocket(artnet::kPort);
    if (!socket_) return false;
    registerReceiveCallback();
    return true;
}

void ArtNetManagerBase::closeSocket() {
    if (socket_ && sockets_.socketForPort(artnet::kPort) == socket_) sockets_.closeUdpSocket(artnet::kPort);
    socket_ = nullptr;
}

void ArtNetManagerBase::registerReceiveCallback() {
    socket_->registerCallback([this](ConnectionInfo& connection, std::span<const uint8_t> datagram) {
        try {
            ArtNetConnectionInfo info(connection);
            TickMutex* lock = receiveLock_;
            // A thread already inside the owner's locked section handles the datagram in place,
            // without locking again; the hand-over is then left to that outer section.
            if (lock && !lock->isHeldByCurrentThread()) {
                std::lock_guard guard(*lock);
                instanceReceivedPacket(info, datagram);
                // Must stay inside the guard's scope, because the mark concerns the release that
                // the guard is about to perform.
                settleReceiveHandOver(*lock, datagram);
            } else {
                instanceReceivedPacket(info, datagram);
            }
        } catch (const std::exception& error) {
            ARTNET_LOG_ERROR(std::string("Art-Net receive: datagram dropped after an exception: ") + error.what());
        } catch (...) {
            ARTNET_LOG_ERROR("Art-Net receive: datagram dropped after an unknown exception");
        }
    });
}

void ArtNetManagerBase::settleReceiveHandOver(TickMutex& lock, std::span<const uint8_t> datagram) const {
    if (!receiveHandsOver_) return;
    try {
        const uint16_t opCode = datagram.size() >= artnet::kMinDatagramSize ? artnet::opCodeOf(datagram.data()) : 0;
        if (!receiveHandsOver_(opCode)) lock.markReadOnly();
    } catch (...) {
        // Cannot tell: the release hands over, as without the hook.
    }
}

void ArtNetManagerBase::tick() {
    for (InterfaceAwareUdpSocket* socket : sockets_.interfaceAwareSockets())
        if (socket) socket->refreshBindings();
    scheduler_.checkAndSend();
}

std::optional<int64_t> ArtNetManagerBase::nextDue() const {
    std::optional<int64_t> earliest;
    // A due time beyond the int64_t range is clamped; converted as it is, it would turn negative
    // and look long overdue.
    if (const std::optional<uint64_t> due = scheduler_.nextDue())
        earliest = int64_t(std::min<uint64_t>(*due, uint64_t(std::numeric_limits<int64_t>::max())));
    for (const InterfaceAwareUdpSocket* socket : sockets_.interfaceAwareSockets()) {
        const std::optional<std::chrono::microseconds> due = socket ? socket->nextRefreshDue() : std::nullopt;
        // The earliest time wins: with the scheduler due at 5000 and a socket at 3000, the result
        // is 3000.
        if (due && (!earliest || due->count() < *earliest)) earliest = due->count();
    }
    return earliest;
}

bool ArtNetManagerBase::acceptsLink(const ArtNetConnectionInfo& info) {
    NXNetworkLinkManagerInterface* links = NXNetworkLinkManagerInterface::instance();
    if (!links) return true;
    if (info.link) return links->isNetworkLinkEnabled(info.link);
    for (NXNetworkLinkInterface* link : links->snapshotEnabledNetworkLinks()) {
        if (!link) continue;
        const uint32_t address = link->getIpAddress().value;
        const uint32_t mask = link->getSubnetMask().value;
        // Under a 24-bit mask, third bytes 1 and 2 XOR to 3 and the link is passed over, while a
        // difference in the last byte alone is masked away. A zero mask would match every source,
        // so such a link is skipped.
        if (address != 0 && mask != 0 && ((address ^ info.sourceIp.value) & mask) == 0) return true;
    }
    return false;
}

void ArtNetManagerBase::instanceReceivedPacket(ArtNetConnectionInfo& info, std::span<const uint8_t> datagram) {
    if (!acceptsLink(info)) return;
    // A UDP datagram over IPv4 is never longer than 65507 bytes; the dispatcher works with 16-bit lengths.
    if (datagram.size() > 0xFFFF) datagram = datagram.first(0xFFFF);
    dispatcherBase_.handleBuffer(datagram, info);
}
