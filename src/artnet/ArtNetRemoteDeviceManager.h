#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "artnet/ArtNetTodManager.h"
#include "artnet/ArtTodController.h"
#include "devicemodel/DeviceManager.h"
#include "foundation/IPv4.h"
#include "foundation/RdmUid.h"

class ArtNetDeviceInfoManager;
class ArtNetScheduler;
class NXSystemTimeInterface;

// The controller's registry of the remote Art-Net nodes it has heard from: one record per node address,
// created by the first ArtPollReply (or, as a DMX source only, by ArtDmx), refreshed by every later one,
// marked timed out when the node falls silent, moved when an ArtIpProgReply reports a new address. It
// decides when a node is asked for its table of RDM devices (ArtTodRequest) and when that table is
// flushed (ArtTodControl), and owns the TOD store (ArtNetTodManager), which it feeds with ArtTodData.
//
// TOD timing, per node: an ArtTodRequest on its first RDM-capable reply and again on the first reply at
// least 30 s after the previous request; between two requests one ArtTodControl (flush, then IncOn) on
// a reply when none was sent in the last 180 s. "Never sent" is an empty time, not 0: the monotonic
// clock may start near 0.
//
// Records live at fixed addresses (each behind its own allocation): a unified device may point at a
// record's `info` until the record goes. Records go only through clearAll() and when changeIp() moves
// another record onto their address; the record-removing callback runs first in both cases, so whoever
// points at the record can let go.
//
// Caps: at most maxRemoteDevices() records (configuration "protocols.artnet.max_nodes", default
// kMaxRemoteDevices); a new node beyond that is ignored with a warning.
//
// Threads and locks: one recursive device-map mutex guards the records, the TOD store and the local
// device; every operation below takes it for its whole length except the accessors that hand out the
// map, the TOD entries, the mutex or the local device, whose callers lock while they use the result.
// Datagram intake runs on the receive threads (under the packet layer's receive lock, the controller's
// tick mutex in the server), the timeout pass on the tick thread, look-ups on any thread. The
// remote-device-updated, IP-changed and record-removing callbacks and the TOD store's callbacks run with
// the device-map mutex held (the unified-device bridge relies on it and takes the unified device
// manager's lock after it); the ArtPollReply and ArtIpProgReply callbacks run after it is released.
// The reset-in-progress flag is read without the lock.
class ArtNetRemoteDeviceManager : public ArtTodController,
                                  public util::DeviceManager,
                                  public util::ILocalDeviceManager<ArtNetLocalDeviceInfo>,
                                  public util::IRemoteDeviceManager<ArtNetDeviceIdentifier, ArtNetRemoteDeviceInfo,
                                                                    ArtNetRemoteDeviceMap> {
public:
    static constexpr size_t kMaxRemoteDevices = 10'000;
    // A node is asked for its TOD again once the previous request is older than this.
    static constexpr int64_t kTodRequestIntervalUs = 30'000'000;
    // Between requests, at most one TOD flush in this time.
    static constexpr int64_t kTodControlIntervalUs = 180'000'000;
    static constexpr size_t kMaxTodRequestAddresses = 32;  // addresses one ArtTodRequest carries
    static constexpr const char* kSourceOnlyName = "Art-Net Source";
    // An ArtIpProg that programs a new address is expected to be answered within this time (the IP
    // command's own limit is 5 s); the node may answer from its new address.
    static constexpr int64_t kIpProgAnswerWindowUs = 10'000'000;
    // Programmed moves awaiting their answer; the oldest leaves for a new one beyond this.
    static constexpr size_t kMaxExpectedIpMoves = 64;

    using ArtPollReplyCallback = std::function<void(const ArtPollReplyMembers&)>;
    using ArtIpProgReplyCallback = std::function<void(const ArtIpProgReplyMembers&, IPv4)>;
    using TodEntryAddedCallback = std::function<void(const RdmUid&)>;
    using RemoteDeviceUpdatedCallback = std::function<void(const ArtNetDeviceIdentifier&, ArtNetRemoteDeviceInfo&)>;
    using IpChangedCallback = std::function<void(IPv4 oldIp, IPv4 newIp)>;
    // Called before a record is destroyed (key it sits under, the record).
    using RemoteDeviceRemovingCallback = std::function<void(const ArtNetDeviceIdentifier&, ArtNetRemoteDeviceInfo&)>;

    ArtNetRemoteDeviceManager();
    ~ArtNetRemoteDeviceManager() override;
    ArtNetRemoteDeviceManager(const ArtNetRemoteDeviceManager&) = delete;
    ArtNetRemoteDeviceManager& operator=(const ArtNetRemoteDeviceManager&) = delete;

    // --- wiring (before datagrams flow)

    // Not owned; set by the controller manager.
    void setScheduler(ArtNetScheduler* scheduler) { scheduler_ = scheduler; }
    void setDeviceInfoManager(ArtNetDeviceInfoManager* manager) { deviceInfoManager_ = manager; }
    // Also passed on to the TOD store. Null: intake refuses with a warning, the TOD store reads 0.
    void setTimeInterface(const NXSystemTimeInterface* time);
    // Owned by the controller core; while it is set to true every intake is ignored.
    void setResetInProgressFlag(std::atomic<bool>* flag) { resetInProgress_ = flag; }

    // Each call adds a listener; none is removed.
    void setArtPollReplyCallback(ArtPollReplyCallback callback);
    void setArtIpProgReplyCallback(ArtIpProgReplyCallback callback);
    // These replace the stored function.
    void setRemoteDeviceUpdatedCallback(RemoteDeviceUpdatedCallback callback);
    void setIpChangedCallback(IpChangedCallback callback);
    void setRemoteDeviceRemovingCallback(RemoteDeviceRemovingCallback callback);
    // Also handed to the TOD store.
    void setTodEntryAddedCallback(TodEntryAddedCallback callback);
    TodEntryAddedCallback getTodEntryAddedCallback() const;
    // Given to the TOD store only.
    void setTodEntryUpdatedCallback(ArtNetTodManager::UpdatedCallback callback);
    void setTodEntryLostCallback(ArtNetTodManager::LostCallback callback);

    // --- local device

    void initializeLocalDevice(const ArtPollReplyMembers& reply, const ArtNetConnectionInfo& connection);
    ArtNetLocalDeviceInfo& getLocalDevice() override { return local_; }
    const ArtNetLocalDeviceInfo& getLocalDevice() const { return local_; }

    // --- intake

    void handleArtPollReply(const ArtPollReplyMembers* reply, ArtNetConnectionInfo connection);
    void handleArtIpProgReply(const ArtIpProgReplyMembers* reply, ArtNetConnectionInfo connection);
    // A DMX sender that has not answered ArtPoll (the controller core passes ArtDmx sources that are
    // neither local nor known controllers).
    void observeSourceOnlyArtNetDevice(IPv4 ip, const ArtNetConnectionInfo& connection, std::string reason);
    // ArtTodData (from the TOD handler): to the TOD store.
    void receivedTodData(IPv4 source, NXNetworkLinkInterface* link, const ArtTodDataView& packet) override;

    // --- TOD packets for one node (queued through the scheduler, due now)

    void sendTodRequest(const ArtNetDeviceIdentifier& key);
    // The request for these (net, address) pairs only, one request per net of at most 32 addresses.
    void sendTodRequest(const ArtNetDeviceIdentifier& key, std::span<const std::pair<uint8_t, uint8_t>> pairs);
    void sendTodControl(const ArtNetDeviceIdentifier& key);

    // --- changes

    // An ArtIpProg sent to the node at `node` programs the address `programmed`: an ArtIpProgReply from
    // `programmed` within kIpProgAnswerWindowUs is the node's answer, and moves its record there (a
    // record made meanwhile from that address's ArtPollReplies is replaced), so the node never shows two
    // addresses' ports. Entries leave with their answer, after the window, or as the oldest of a full table.
    void expectIpMove(IPv4 node, IPv4 programmed);
    // Moves the record of `oldIp` to `newIp`; a record already at `newIp` is removed first (with the
    // record-removing callback). Then the IP-changed callback runs.
    void changeIp(IPv4 oldIp, IPv4 newIp);
    // Marks nodes silent for longer than protocols.artnet.timeout_ms (state 2, one line each), then the
    // TOD store's expiry pass with protocols.artnet.tod_timeout_ms. `now`: monotonic µs.
    void checkDevicesForTimeouts(std::chrono::microseconds now) override;
    // The first time (monotonic µs) at which checkDevicesForTimeouts has something to do; empty when
    // nothing can time out.
    std::optional<int64_t> nextTimeoutDue() const;
    // Drops every record (record-removing callback first) and clears the TOD store.
    void clearAll() override;

    // --- look-ups (pointers valid while the record is neither moved nor cleared: hold the mutex)

    bool remoteDeviceExists(IPv4 ip) const;
    ArtNetRemoteDeviceInfo* getRemoteDevice(const ArtNetDeviceIdentifier& key) override;
    ArtNetRemoteDeviceInfo* getRemoteDeviceData(IPv4 ip, uint8_t bindIndex);
    ArtNetRemoteDeviceInfo* getFirstBindIndexRemoteDeviceData(IPv4 ip);
    // The records whose ports the device of `primary` shows, in port order: `primary`, then the record
    // of each of its second addresses that is live (answering, not ArtDmx-only) with the same MAC address.
    std::vector<ArtNetRemoteDeviceInfo*> recordsShownWith(ArtNetRemoteDeviceInfo& primary);
    // The key of the record whose `info` is `info`, or nothing.
    std::optional<ArtNetDeviceIdentifier> findKeyOfDeviceInfo(const ArtNetDeviceInfo* info) const;
    ArtNetRemoteDeviceMap& getRemoteDevices() override { return records_; }
    const ArtNetRemoteDeviceMap& getRemoteDevices() const { return records_; }
    std::recursive_mutex& getDeviceMapMutex() const { return mutex_; }
    size_t remoteDeviceCount() const;
    size_t maxRemoteDevices() const { return maxRemoteDevices_; }
    // In key order until the visitor returns false.
    void visitRemoteDevices(const std::function<bool(const ArtNetDeviceIdentifier&, const ArtNetRemoteDeviceInfo&)>&
                                visitor) const;

    ArtNetTodManager& getTodManager() { return *tod_; }
    const ArtNetTodManager& getTodManager() const { return *tod_; }
    ArtNetTodManager::TodEntries* getTodEntries() { return &tod_->getTodEntries(); }
    const ArtNetTodManager::TodEntries* getTodEntries() const { return &tod_->getTodEntries(); }
    // Copies the entry of `uid` into `out`; false when there is none.
    bool findTodEntry(const RdmUid& uid, ArtNetTodEntry& out) const;
    // Where ArtRdm to `uid` goes (the entry's route fields), without copying its advertisers: the per-GET
    // and per-answer look-up of the poll pass and the receive path. Empty when there is no entry.
    struct TodRoute {
        IPv4 ip;
        uint8_t net = 0;
        uint8_t address = 0;
    };
    std::optional<TodRoute> findTodRoute(const RdmUid& uid) const;
    bool hasTodEntryForUid(const RdmUid& uid) const;
    // In UID order until the visitor returns false.
    void visitTodEntries(const std::function<bool(const RdmUid&, const ArtNetTodEntry&)>& visitor) const;

    // Whether `address` is this host or this controller (0, loopback, the arrival link, any host link,
    // the local device's source address or its reply's IP).
    bool isLocalAddress(IPv4 address, IPv4 arrivalLinkIp) const;

private:
    // protocols.artnet.timeout_ms (in µs) and protocols.artnet.tod_timeout_ms, read again only once the
    // configuration's change version moved (both are asked on every pass).
    struct Timeouts {
        int64_t nodeUs = 0;
        std::chrono::milliseconds tod{0};
    };
    Timeouts timeouts() const;

    bool resetInProgress() const { return resetInProgress_ && resetInProgress_->load(); }
    int64_t now() const;
    // The functions named ...Locked below are called with mutex_ held; they take no lock themselves.
    // The record of `key`, created when missing (null when the table is full).
    ArtNetRemoteDeviceInfo* findOrInsertLocked(const ArtNetDeviceIdentifier& key, bool& inserted);
    // The (net, address) pairs of the node's ports, first seen first; pages with NumPorts outside 1-4
    // are skipped with an info line naming `packetName` (none when it is null).
    std::vector<std::pair<uint8_t, uint8_t>> collectPortAddressesLocked(const ArtNetRemoteDeviceInfo& record,
                                                                        const char* packetName) const;
    void removeRecordLocked(ArtNetRemoteDeviceMap::iterator it);
    // Drops the pages of a node that still answers which were last heard before `heardBefore`, then
    // tells the updated callback (the node's ports are listed again without them).
    void dropSilentPagesLocked(const ArtNetDeviceIdentifier& key, ArtNetRemoteDeviceInfo& record,
                               int64_t heardBefore);

    ArtNetScheduler* scheduler_ = nullptr;
    ArtNetDeviceInfoManager* deviceInfoManager_ = nullptr;
    ArtNetRemoteDeviceMap records_;
    std::unordered_map<const ArtNetDeviceInfo*, IPv4> keyOfInfo_;
    // The device-map mutex: guards records_, keyOfInfo_, the TOD store, the local device, the callbacks
    // and the fields below it up to timeoutsMutex_. Order: after the tick mutex, before the unified device
    // manager's lock (the callbacks run under it and take that lock). Recursive because the public
    // operations take it for their whole length and call each other under it (sendTodRequest,
    // getRemoteDevice, changeIp) and because the callbacks run under it may call back into this
    // manager. The ...Locked functions expect it held; getRemoteDevices, getTodEntries and
    // getLocalDevice hand out what it guards, so their callers hold it while they use the result.
    mutable std::recursive_mutex mutex_;
    const NXSystemTimeInterface* time_ = nullptr;
    ArtNetLocalDeviceInfo local_;
    std::unique_ptr<ArtNetTodManager> tod_;
    std::vector<ArtPollReplyCallback> pollReplyCallbacks_;
    std::vector<ArtIpProgReplyCallback> ipProgReplyCallbacks_;
    TodEntryAddedCallback todEntryAddedCallback_;
    RemoteDeviceUpdatedCallback remoteDeviceUpdatedCallback_;
    IpChangedCallback ipChangedCallback_;
    RemoteDeviceRemovingCallback remoteDeviceRemovingCallback_;
    std::atomic<bool>* resetInProgress_ = nullptr;
    bool tableFullReported_ = false;
    // Programmed address → (the node's address when the ArtIpProg went, when it went): see expectIpMove.
    std::map<IPv4, std::pair<IPv4, int64_t>> expectedIpMoves_;
    size_t maxRemoteDevices_;
    // The timeouts as read at timeoutsVersion_ (0: not yet read); a leaf lock of its own, so that the
    // configuration is never read under the device-map mutex.
    mutable std::mutex timeoutsMutex_;
    mutable Timeouts timeouts_;
    mutable uint64_t timeoutsVersion_ = 0;
};
