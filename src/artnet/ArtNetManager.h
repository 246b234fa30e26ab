#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "artnet/ArtNetDispatcher.h"
#include "artnet/ArtNetScheduler.h"
#include "artnet/ArtNetTypes.h"

class ArtNetDeviceInfoManager;
class NXSocketManager;
class NXSystemTimeInterface;
class NXUdpSocket;
class TickMutex;

// The packet layer both Art-Net roles share: the socket of UDP 6454, the filter that drops datagrams
// which did not arrive through an enabled host link, the dispatch by opcode and the send queue.
//
// Threads and locks:
// - init(), tick() and destruction run on the owner's thread (the controller's tick thread, or a
//   simulated device's own thread); the owner holds its receive lock around tick() when it set one.
// - Received datagrams reach instanceReceivedPacket on the socket's receive threads. When a receive
//   lock was set (setReceiveLock), the callback takes it first (unless the thread already holds it),
//   so handlers run serialised with the owner's work on the node description and the universe graph.
//   Every exception a handler throws is logged there and the datagram dropped.
// - The owner must not hold the receive lock while destroying the manager: closing the socket waits
//   for a receive thread that may be waiting for that lock.
class ArtNetManagerBase {
public:
    ArtNetManagerBase(ArtNetDeviceInfoManager& deviceInfo, const NXSystemTimeInterface& time, NXSocketManager& sockets,
                      ArtNetDispatcherBase& dispatcher);
    ArtNetManagerBase(const ArtNetManagerBase&) = delete;
    ArtNetManagerBase& operator=(const ArtNetManagerBase&) = delete;
    // Closes UDP 6454 when the socket manager still holds this manager's socket for it.
    virtual ~ArtNetManagerBase();

    // Opens UDP 6454 and registers the receive callback. Without a socket (port taken, bind failed) the
    // manager receives nothing and its send passes send nothing.
    virtual void init();
    // Refreshes every interface-aware socket's bindings, then one send pass.
    virtual void tick();
    // When tick() has something to do next (monotonic µs, possibly past): a send, or a socket's binding
    // refresh with the links unchanged (its port-conflict poll, a bind retry); empty when nothing waits.
    // A change of the host links comes with a pass of its own (the tick loop's link refresh).
    virtual std::optional<int64_t> nextDue() const;
    // Every received datagram: the link filter, then the dispatcher.
    virtual void instanceReceivedPacket(ArtNetConnectionInfo& info, std::span<const uint8_t> datagram);

    // The lock the receive callback takes before it dispatches (not owned; null: none).
    void setReceiveLock(TickMutex* lock) { receiveLock_ = lock; }
    TickMutex* receiveLock() const { return receiveLock_; }
    // Asked by the receive callback after a datagram was handled, still under the receive lock: whether
    // the release of the lock is to hand over to the owner's thread (TickMutex), i.e. whether what the
    // datagram left may be work for it sooner than it planned. It is given the datagram's OpCode (0 for
    // one too short to carry any). False keeps its thread asleep; a throw counts as true. Empty (the
    // default): every release hands over. Set under the receive lock.
    void setReceiveHandOver(std::function<bool(uint16_t opCode)> handsOver) { receiveHandsOver_ = std::move(handsOver); }

    ArtNetScheduler& getScheduler() { return scheduler_; }
    ArtNetDeviceInfoManager& getDeviceInfoManager() { return deviceInfo_; }
    NXSocketManager& getSocketManager() { return sockets_; }
    // The socket of UDP 6454 while open, else null.
    NXUdpSocket* socket() const { return socket_; }

    // Whether a datagram may be handled: with a host link manager, only datagrams that arrived through
    // an enabled link, or (link not recorded) whose source lies in the subnet of an enabled link.
    static bool acceptsLink(const ArtNetConnectionInfo& info);

protected:
    // Opens UDP 6454 and registers the callback; false when no socket came back.
    bool openSocket();
    // Closes UDP 6454 when the socket manager's socket for it is ours; forgets ours in any case.
    void closeSocket();
    void registerReceiveCallback();
    // After a datagram handled under `lock` (held by this thread): marks the section as handing nothing
    // over unless the hand-over hook says otherwise.
    void settleReceiveHandOver(TickMutex& lock, std::span<const uint8_t> datagram) const;

    ArtNetDeviceInfoManager& deviceInfo_;
    ArtNetScheduler scheduler_;
    const NXSystemTimeInterface& time_;
    NXSocketManager& sockets_;
    NXUdpSocket* socket_ = nullptr;

private:
    ArtNetDispatcherBase& dispatcherBase_;
    TickMutex* receiveLock_ = nullptr;
    std::function<bool(uint16_t opCode)> receiveHandsOver_;
};

// The packet layer over a table of N handlers. The derived role puts its handlers and table in a
// storage base listed before this one, so they exist when the table is handed over here.
template <bool Flag, size_t N>
class ArtNetManager : public ArtNetManagerBase {
public:
    using Table = std::array<ArtNetHandlerMap::Entry, N>;

    ArtNetManager(ArtNetDeviceInfoManager& deviceInfo, const NXSystemTimeInterface& time, NXSocketManager& sockets,
                  Table& table)
        : ArtNetManagerBase(deviceInfo, time, sockets, dispatcher_),
          dispatcher_(ArtNetHandlerMap(table.data(), table.size()), deviceInfo, scheduler_) {}

    ArtNetDispatcher<N>& getDispatcher() { return dispatcher_; }

protected:
    ArtNetDispatcher<N> dispatcher_;
};
