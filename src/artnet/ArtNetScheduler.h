#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "artnet/ArtNetTypes.h"
#include "foundation/IPv4.h"

class IStatisticsReporter;
class NXNetworkLinkInterface;
class NXSocketManager;
class NXSystemTimeInterface;

// One queued packet: the bytes as they go on the wire, where they go and through which host link
// (null lets the socket send through every binding).
struct ArtNetPacketBuffer {
    static constexpr size_t kCapacity = 550;  // room for every record the system sends
    std::array<uint8_t, kCapacity> packet{};
    uint16_t length = 0;
    IPv4 destination;
    NXNetworkLinkInterface* link = nullptr;

    std::span<const uint8_t> bytes() const { return {packet.data(), length}; }
};

// Why the send queue refused a packet.
enum class ArtNetScheduleError {
    QueueFull,      // 100 one-shot packets already wait for that destination, or the whole queue is full
    InvalidPacket,  // the record could not be built (an ArtRdm without a whole RDM message)
    TooLong,        // longer than a queue entry (550 bytes)
};
std::string toString(ArtNetScheduleError error);

// The Art-Net send queue of one manager (the controller's or a simulated node's). Packets wait in due
// order (entries with the same due time keep their insertion order) and go out on the tick's send
// pass through the socket of UDP 6454 that the socket manager holds at that moment. Recurring packets
// (the controller's ArtPoll) keep their own phase. With pacing enabled, one-shot packets added through
// the paced builders keep a minimum gap to every other packet for the same destination.
//
// Limits: each destination holds at most 100 waiting one-shot packets of its own (broadcasts, destination
// 0, count as one destination), so a node whose packets pile up behind its pacing gap never takes the
// room of the nodes behind it; the whole queue holds at most kMaxQueuedPackets, enough for a venue of
// thousands of nodes, as a bound on memory.
//
// Time: all due times are microseconds of the monotonic reading of the time source given.
//
// Threads: every operation may come from any thread. One mutex guards the queue, the recurring table
// and the per-destination table. The send pass takes the due packets under it and sends them after
// releasing it, so receive threads queueing answers never wait for a socket; the statistics reporter is
// called outside it as well.
class ArtNetScheduler {
public:
    static constexpr size_t kMaxQueuedPerDestination = 100;
    static constexpr size_t kMaxQueuedPackets = 16384;
    // The per-destination table is swept once every 101 passes (while pacing is on), at most 100
    // addresses at a time; addresses not sent to for two gaps go.
    static constexpr int kSweepEveryPasses = 100;
    static constexpr size_t kSweepBatch = 100;

    using Result = std::expected<uint64_t, ArtNetScheduleError>;  // the due time used

    // `time` must outlive the scheduler; `sockets` may be null (nothing is ever sent).
    ArtNetScheduler(const NXSystemTimeInterface& time, NXSocketManager* sockets);
    ArtNetScheduler(const ArtNetScheduler&) = delete;
    ArtNetScheduler& operator=(const ArtNetScheduler&) = delete;

    // A gap above 0 µs enables pacing; 0 disables it (and the per-destination table with its sweep).
    void setMinimumPerIpDelay(uint64_t microseconds);
    bool pacingEnabled() const;
    uint64_t minimumPerIpDelay() const;
    void setStatisticsReporter(IStatisticsReporter* reporter);
    void setSocketManager(NXSocketManager* sockets);

    // Monotonic microseconds of the time source.
    uint64_t now() const;
    const NXSystemTimeInterface& timeSource() const { return time_; }

    // Builds record T from `args` and queues it for `ip` (through `link`, which may be null), due at
    // `due` moved later by the pacing. Refused when the record is not valid or the queue is full.
    template <class T, class... Args>
    Result addDerivedPacketAt(uint64_t due, IPv4 ip, NXNetworkLinkInterface* link, Args&&... args) {
        const T record(std::forward<Args>(args)...);
        if constexpr (requires { record.isValid(); }) {
            if (!record.isValid()) return std::unexpected(ArtNetScheduleError::InvalidPacket);
        }
        return addPacketAt(due, std::span<const uint8_t>(record.bytes.data(), record.wireLength()), ip, link, true);
    }
    // Queues a copy of a prepared record due at exactly `due` (no pacing).
    template <class T>
    Result addRecordAt(uint64_t due, const T& record, IPv4 ip, NXNetworkLinkInterface* link) {
        if constexpr (requires { record.isValid(); }) {
            if (!record.isValid()) return std::unexpected(ArtNetScheduleError::InvalidPacket);
        }
        return addPacketAt(due, std::span<const uint8_t>(record.bytes.data(), record.wireLength()), ip, link, false);
    }
    // Queues the packet bytes for `ip`; `paced` moves the due time by the pacing rules. The entry is
    // complete when it enters the queue, so a send pass never sees it half filled.
    Result addPacketAt(uint64_t due, std::span<const uint8_t> packet, IPv4 ip, NXNetworkLinkInterface* link,
                       bool paced);

    // Adds a packet repeated every `intervalUs`, first due one interval from now. Destination 0 with
    // no link: the broadcast address of every enabled host link, through that link. Returns its id.
    template <class T, class... Args>
    std::expected<int, ArtNetScheduleError> addRecurringPacket(uint64_t intervalUs, IPv4 ip, Args&&... args) {
        const T record(std::forward<Args>(args)...);
        return addRecurringBytes(intervalUs, std::span<const uint8_t>(record.bytes.data(), record.wireLength()), ip,
                                 nullptr);
    }
    std::expected<int, ArtNetScheduleError> addRecurringBytes(uint64_t intervalUs, std::span<const uint8_t> packet,
                                                              IPv4 ip, NXNetworkLinkInterface* link);
    // Makes the recurring packet due at once (then every interval from that send); false without it.
    bool makeRecurringDueNow(int id);
    // Removes every recurring packet with this id; false when there was none.
    bool removeRecurringPacket(int id);

    // One send pass: every one-shot packet whose due time has come, in order, then every recurring
    // packet that is due. Without a socket for UDP 6454 nothing is touched.
    void checkAndSend();
    // When the send pass has something to send next (the first waiting packet or the first recurring
    // one, monotonic µs, possibly past); empty when nothing waits. Queueing a packet, a recurring packet
    // or making one due wakes the tick thread.
    std::optional<uint64_t> nextDue() const;

    // --- inspection (tests, status)
    struct QueuedPacket {
        uint64_t due = 0;
        IPv4 destination;
        NXNetworkLinkInterface* link = nullptr;
        uint16_t length = 0;
        uint16_t opCode = 0;
    };
    std::vector<QueuedPacket> snapshotQueue() const;
    size_t queuedCount() const;
    size_t queuedCountFor(IPv4 ip) const;
    size_t recurringCount() const;
    size_t ipTableSize() const;
    // When a one-shot packet was last sent to `ip`; empty when never (or swept).
    std::optional<uint64_t> lastSentTo(IPv4 ip) const;
    std::optional<uint64_t> nextRecurringDue(int id) const;

private:
    struct RecurringPacketInfo {
        ArtNetPacketBuffer buffer;
        uint64_t interval = 0;
        uint64_t nextDue = 0;
    };
    struct Outgoing {
        ArtNetPacketBuffer buffer;
        bool recordSend = false;
    };

    uint64_t adjustTimestampForIpDelayLocked(uint64_t due, IPv4 ip) const;
    void recordSentTimeLocked(IPv4 ip, uint64_t time);
    void sweepLocked(uint64_t now);
    void recordSentStats(uint16_t opCode);

    const NXSystemTimeInterface& time_;
    NXSocketManager* sockets_;

    // Guards the queue, recurring table and pacing table below; a send pass takes the due packets under
    // it and sends after releasing it. A leaf lock.
    mutable std::mutex mutex_;
    std::multimap<uint64_t, ArtNetPacketBuffer> queue_;
    // Per destination: the due times of its waiting one-shot packets, in due order. The send pass takes
    // the queue's first entry, which is always the first of its destination, so it pops the front.
    std::unordered_map<uint32_t, std::deque<uint64_t>> queuedDue_;
    std::map<int, RecurringPacketInfo> recurring_;
    int nextRecurringId_ = 0;
    std::map<uint32_t, uint64_t> lastSent_;  // destination -> monotonic µs of its last one-shot send
    uint64_t minPerIpDelay_ = 0;
    bool pacingEnabled_ = false;
    int sweepCounter_ = 0;
    IStatisticsReporter* statistics_ = nullptr;
};
