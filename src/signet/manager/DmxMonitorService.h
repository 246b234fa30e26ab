#pragma once
// signet_monitor::Service: the server's view of live Sig-Net levels. It joins the multicast groups of the
// universes a client watches, authenticates level packets, merges all sources of a universe slot by slot
// (the level merge of the node side: highest priority, then highest level), and hands the merged frame to
// the universe's UniverseInput. It also keeps the last preview frame of each preview universe, follows the
// universe announcements of nodes (joining the group each announces) and reports every Sig-Net universe
// it hears to the observed DMX universe registry: a watched one, and the level traffic of an announced
// one nobody watches (authenticated, neither merged nor kept; a replay only refreshes when it was seen).
//
// Threads and locks:
// - The dispatcher listener runs on the 5683 socket's receive thread. Under the service mutex it checks,
//   verifies and merges, and keeps the merged frame of each changed universe (and each preview frame); it
//   never touches a UniverseInput and never waits for the controller's tick mutex.
// - tick, the subscriptions and configureSecurity run on the tick thread with the tick mutex held (the
//   universe graph is tick-mutex state). tick takes the kept frames out under the service mutex and
//   writes them into the inputs with the service mutex released; a universe without a new frame is not
//   written, so its input's own data timeout ends it. Group joins and leaves also run there, outside the
//   service mutex.
// - Lock order: tick mutex -> service mutex -> observed-universe registry.
// - The service must be destroyed while no delivery of its dispatcher runs (after the socket stopped
//   receiving, or from the receive path's owner).
//
// Caps: 32 sources per watched universe (a newcomer beyond is dropped), 256 announced universes (each
// retaining one group), 256 preview states (preview data for a further unwatched universe is dropped).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/IPv4.h"
#include "signet/Dispatcher.h"
#include "signet/LevelMergeReceiver.h"
#include "signet/ReplayTracker.h"
#include "signet/Types.h"

class NXSocketManager;
class NXSystemTimeInterface;
class NXUdpSocket;
class ObservedDmxUniverseMonitor;
class UniverseInput;

namespace signet_monitor {

class Service {
public:
    using TimePoint = std::chrono::nanoseconds;  // the time source's monotonic reading

    // Written into every subscribed input: a watched universe whose sources all went quiet ends this long
    // after its last frame.
    static constexpr std::int64_t INPUT_DATA_TIMEOUT_US = 3'000'000;
    // A preview frame older than this no longer counts as data.
    static constexpr TimePoint PREVIEW_TIMEOUT = std::chrono::seconds(3);
    static constexpr std::size_t MAX_SOURCES_PER_UNIVERSE = signet::LevelMergeReceiver::MAX_SOURCES_PER_UNIVERSE;
    static constexpr std::size_t MAX_ANNOUNCED_UNIVERSES = 256;
    static constexpr std::size_t MAX_PREVIEW_STATES = 256;
    static constexpr std::uint8_t SECURITY_MODE_OPEN = 1;

    struct PreviewState {
        UniverseInput* input = nullptr;  // null while nobody watches; not owned
        std::array<std::uint8_t, 512> levels{};
        std::size_t length = 0;
        TimePoint lastPacketAt{};
        bool hasData = false;
        bool framePending = false;  // a frame for `input` waits for the tick
    };
    struct AnnouncedUniverseState {
        IPv4 group;
        IPv4 source;  // the announcing node
        std::uint16_t universe = 0;
    };

    // Finds or opens the 5683 socket through `sockets` when first needed. `sockets`, `time` and
    // `observed` are not owned and must outlive the service.
    Service(NXSocketManager& sockets, const NXSystemTimeInterface& time, ObservedDmxUniverseMonitor& observed);
    // Listens through the shared `dispatcher` (its socket carries the group joins).
    Service(std::shared_ptr<signet::Dispatcher> dispatcher, const NXSystemTimeInterface& time,
            ObservedDmxUniverseMonitor& observed);
    // Forgets the announced universes in the registry, leaves every group still joined and, when the
    // service opened the socket, closes it.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Tick thread. Level keys verify level and preview packets, citizen keys node packets; all-zero and
    // repeated keys and invalid or repeated scopes are left out (the caller wipes its own copies). Mode 1
    // accepts only open packets, any other value only secure ones. Drops every source, preview frame and
    // announced universe, and resets the replay tracking; the subscriptions stay.
    void configureSecurity(const std::vector<signet::Key32>& levelKeys, const std::vector<signet::Key32>& citizenKeys,
                           const std::vector<std::string>& scopes, std::uint8_t securityMode);
    // True when a socket is there (joining the preview group and subscribing to the dispatcher once).
    bool ensureSocketOpen();
    // Tick thread. False for a universe outside 1..63999 or without a socket. Subscribing again replaces
    // the input; a preview subscription writes the preview frame held at once.
    bool subscribeToUniverse(std::uint16_t universe, UniverseInput& input);
    bool subscribeToPreviewUniverse(std::uint16_t universe, UniverseInput& input);
    bool unsubscribeFromUniverse(std::uint16_t universe);
    bool unsubscribeFromPreviewUniverse(std::uint16_t universe);
    // Tick thread: expires silent sources (merging the rest again) and stale preview frames, applies the
    // group changes and writes the frames kept since the last tick into their inputs.
    void tick(TimePoint now);
    // When tick() next has something to do (the time source's monotonic reading; now or earlier: at
    // once): a frame to write or a group change (at once), a sync timeout, a source or preview frame
    // going silent; empty when nothing is planned. What the receive thread hands over (a frame, a new
    // source, a group change) wakes the tick (ks::tickwake).
    std::optional<TimePoint> nextTickDue() const;
    // The socket manager freed the socket behind the service: neither the service nor its dispatcher
    // reaches it again (no joins, no leaves, no close).
    void forgetSocket();

    // The dispatcher listener (receive thread); public for tests and measurement.
    void handlePacket(const signet::DispatchContext& context);
    void handlePacket(const signet::DispatchContext& context, TimePoint now);

    // Views for tests (any thread).
    std::size_t sourceCount(std::uint16_t universe) const;
    std::size_t groupReferences(IPv4 group) const;
    std::set<IPv4> joinedGroups() const;
    std::size_t announcedUniverseCount() const;
    std::size_t previewStateCount() const;
    bool openMode() const;
    NXUdpSocket* socket() const { return socket_; }

private:
    struct UniverseState {
        UniverseInput* input = nullptr;  // not owned
        std::array<std::uint8_t, 512> frame{};
        std::size_t frameLength = 0;
        bool framePending = false;
    };
    struct FrameWrite {
        UniverseInput* input = nullptr;
        std::array<std::uint8_t, 512> levels{};
        std::size_t length = 0;
    };
    using AnnouncementKey = std::pair<signet::SenderId, std::uint32_t>;  // universe + endpoint * 65536

    TimePoint now() const;
    void handleLevelPacket(const signet::DispatchContext& context, TimePoint now);
    void handlePreviewPacket(const signet::DispatchContext& context, TimePoint now);
    void handleUniversePacket(const signet::DispatchContext& context);
    void keepMergedFrame(std::uint16_t universe, signet::Bytes levels);
    // Under mutex_.
    bool acceptsSecurity(const signet::DispatchContext& context, const std::vector<signet::Key32>& keys) const;
    bool isAnnounced(std::uint16_t universe) const;
    // The universe, its slot count and the sender into the observed registry (a packet with a level TLV).
    void observeLevelTraffic(const signet::DispatchContext& context, std::uint16_t universe);
    void retainMulticast(IPv4 group);
    void releaseMulticast(IPv4 group);
    void forgetAnnouncedSource(std::uint16_t universe, IPv4 source);
    void wipeKeys();
    // Tick thread, mutex_ not held: joins and leaves until the socket's groups are those referenced.
    void applyMembership();
    void write(std::vector<FrameWrite>& writes);

    NXSocketManager* socketManager_ = nullptr;
    std::shared_ptr<signet::Dispatcher> dispatcher_;
    NXUdpSocket* socket_ = nullptr;
    bool ownsSocket_ = false;
    bool subscribed_ = false;
    signet::Dispatcher::Subscription subscription_;
    const NXSystemTimeInterface& time_;
    ObservedDmxUniverseMonitor& observed_;
    std::set<IPv4> joined_;  // tick thread only: the groups joined on the socket

    mutable std::mutex mutex_;  // guards every member below
    std::unordered_map<std::uint16_t, UniverseState> universes_;
    std::unordered_map<std::uint16_t, PreviewState> previewUniverses_;
    std::map<AnnouncementKey, AnnouncedUniverseState> announcedUniverses_;
    std::map<IPv4, std::uint64_t> multicastRefs_;
    bool membershipChanged_ = false;
    std::vector<signet::Key32> levelKeys_;
    std::vector<signet::Key32> citizenKeys_;
    std::vector<std::string> scopes_;
    bool openMode_ = false;
    signet::ReplayTracker replay_;        // preview and node packets
    signet::LevelMergeReceiver merge_;    // level packets: sources, merge, their own replay tracking
    bool previewJoined_ = false;
};

}  // namespace signet_monitor
