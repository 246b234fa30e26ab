/*
 * Keeps one record per remote Art-Net address and drives it through its life: a poll reply or
 * plain DMX traffic creates it, later replies refresh it, silence marks it timed out, and an
 * ArtIpProgReply can move it to another address. Each change to a record also stamps it through
 * noteChanged and, where the ports may differ, runs the updated callback under the recursive
 * mutex. Poll replies also pace the RDM discovery traffic, which is queued on the scheduler and
 * not sent from here. The TOD store is built on the same record map, so the mutex covers both. The
 * clock has to be set before replies are taken in.
 */
#include "artnet/ArtNetRemoteDeviceManager.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <span>

#include "artnet/ArtNetDeviceInfoManager.h"
#include "artnet/ArtNetLog.h"
#include "artnet/ArtNetScheduler.h"
#include "foundation/NXConfig.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"

namespace {

// Bit 1 of a page's Status1; handleArtPollReply asks a node for its RDM table only when one of its
// pages has it set.
constexpr uint8_t kStatus1RdmCapable = 0x02;

}  // namespace

namespace {
// A cap from the configuration; a value below 1 gives the default.
size_t configuredCap(const char* key, size_t fallback) {
    // The default goes through the configuration as an int, so it has to fit in one.
    const int configured = NXConfig::instance()->ivalue(key, int(fallback));
    // Tested while still signed: a configured -1 cast straight to size_t would become an enormous
    // cap instead of the default.
    return configured < 1 ? fallback : size_t(configured);
}
}  // namespace

// The TOD store receives records_ while the members are being initialised. That works because
// records_ is declared before tod_: it is constructed first and destroyed last. Keep that order in
// the class.
ArtNetRemoteDeviceManager::ArtNetRemoteDeviceManager()
    : tod_(std::make_unique<ArtNetTodManager>(records_, nullptr,
                                              configuredCap("protocols.artnet.max_tod_entries", ArtNetTodManager::kMaxEntries),
                                              configuredCap("protocols.artnet.max_tod_sequences",
                                                            ArtNetTodManager::kMaxPendingSequences))),
      maxRemoteDevices_(configuredCap("protocols.artnet.max_nodes", kMaxRemoteDevices)) {
    tod_->setPendingUidLimits(
        configuredCap("protocols.artnet.max_tod_pending_uids", ArtNetTodManager::kMaxPendingUids),
        configuredCap("protocols.artnet.max_tod_pending_uids_per_node", ArtNetTodManager::kMaxPendingUidsPerNode));
}

ArtNetRemoteDeviceManager::~ArtNetRemoteDeviceManager() = default;

// Reads 0 while no clock is set, which is why the two reply handlers refuse to work without one: a
// record stamped 0 would look long silent as soon as a real clock arrived.
int64_t ArtNetRemoteDeviceManager::now() const { return time_ ? time_->getMonotonicTimeInMicroseconds() : 0; }

void ArtNetRemoteDeviceManager::setTimeInterface(const NXSystemTimeInterface* time) {
    std::lock_guard guard(mutex_);
    time_ = time;
    tod_->setTimeInterface(time);
}

void ArtNetRemoteDeviceManager::setArtPollReplyCallback(ArtPollReplyCallback callback) {
    std::lock_guard guard(mutex_);
    pollReplyCallbacks_.push_back(std::move(callback));
}

void ArtNetRemoteDeviceManager::setArtIpProgReplyCallback(ArtIpProgReplyCallback callback) {
    std::lock_guard guard(mutex_);
    ipProgReplyCallbacks_.push_back(std::move(callback));
}

void ArtNetRemoteDeviceManager::setRemoteDeviceUpdatedCallback(RemoteDeviceUpdatedCallback callback) {
    std::lock_guard guard(mutex_);
    remoteDeviceUpdatedCallback_ = std::move(callback);
}

void ArtNetRemoteDeviceManager::setIpChangedCallback(IpChangedCallback callback) {
    std::lock_guard guard(mutex_);
    ipChangedCallback_ = std::move(callback);
}

void ArtNetRemoteDeviceManager::setRemoteDeviceRemovingCallback(RemoteDeviceRemovingCallback callback) {
    std::lock_guard guard(mutex_);
    remoteDeviceRemovingCallback_ = std::move(callback);
}

// Stored by copy first and moved into the TOD store second; the other way round,
// getTodEntryAddedCallback would hand out a moved-from function.
void ArtNetRemoteDeviceManager::setTodEntryAddedCallback(TodEntryAddedCallback callback) {
    std::lock_guard guard(mutex_);
    todEntryAddedCallback_ = callback;
    tod_->setTodEntryAddedCallback(std::move(callback));
}

ArtNetRemoteDeviceManager::TodEntryAddedCallback ArtNetRemoteDeviceManager::getTodEntryAddedCallback() const {
    std::lock_guard guard(mutex_);
    return todEntryAddedCallback_;
}

void ArtNetRemoteDeviceManager::setTodEntryUpdatedCallback(ArtNetTodManager::UpdatedCallback callback) {
    std::lock_guard guard(mutex_);
    tod_->setTodEntryUpdatedCallback(std::move(callback));
}

void ArtNetRemoteDeviceManager::setTodEntryLostCallback(ArtNetTodManager::LostCallback callback) {
    std::lock_guard guard(mutex_);
    tod_->setTodEntryLostCallback(std::move(callback));
}

// What is stored here is what isLocalAddress compares against, so until this has run only the
// zero, loopback and host link tests can recognise the controller's own packets.
void ArtNetRemoteDeviceManager::initializeLocalDevice(const ArtPollReplyMembers& reply,
                                                      const ArtNetConnectionInfo& connection) {
    std::lock_guard guard(mutex_);
    local_.pollReply = reply;
    local_.connection = connection;
}

// --- local-address test

bool ArtNetRemoteDeviceManager::isLocalAddress(IPv4 address, IPv4 arrivalLinkIp) const {
    if (address.value == 0 || (address.value >> 24) == 127 || address == arrivalLinkIp) return true;
    if (NXNetworkLinkManagerInterface::isHostLinkAddress(address)) return true;
    // Taken only for the part that reads local_; the tests above need no shared state of this
    // class.
    std::lock_guard guard(mutex_);
    if (local_.connection.sourceIp == address) return true;
    const IPv4 replyIp = local_.pollReply.ipAddress();
    return replyIp.value != 0 && replyIp == address;
}

// --- records

ArtNetRemoteDeviceInfo* ArtNetRemoteDeviceManager::findOrInsertLocked(const ArtNetDeviceIdentifier& key,
                                                                      bool& inserted) {
    inserted = false;
    // The look-up comes before the cap, so a node already known is still served when the table is
    // full.
    if (auto it = records_.find(key); it != records_.end()) return it->second.get();
    if (records_.size() >= maxRemoteDevices_) {
        // One warning per full spell: the flag stays set until removeRecordLocked brings the table
        // below the cap, otherwise each reply from a surplus node would log a line.
        if (!tableFullReported_)
            ARTNET_LOG_WARNING("Art-Net node table full (" + std::to_string(maxRemoteDevices_) +
                               " nodes); ignoring new node " + key.ip.toString());
        tableFullReported_ = true;
        return nullptr;
    }
    auto record = std::make_unique<ArtNetRemoteDeviceInfo>();
    ArtNetRemoteDeviceInfo* pointer = record.get();
    records_.emplace(key, std::move(record));
    // Indexed by the address of the embedded info, which stays the same for the record's life
    // because the record has its own allocation, even when changeIp files it under another key.
    keyOfInfo_[&pointer->info] = key.ip;
    inserted = true;
    return pointer;
}

// The order matters: the callback sees a record that is still complete and indexed, then the index
// entry goes, then the record itself. The callback must not remove this entry, since the iterator
// is used after it. The iterator is invalid once this returns.
void ArtNetRemoteDeviceManager::removeRecordLocked(ArtNetRemoteDeviceMap::iterator it) {
    if (it->second && remoteDeviceRemovingCallback_) remoteDeviceRemovingCallback_(it->first, *it->second);
    if (it->second) keyOfInfo_.erase(&it->second->info);
    records_.erase(it);
    if (records_.size() < maxRemoteDevices_) tableFullReported_ = false;
}

// --- ArtPollReply

void ArtNetRemoteDeviceManager::handleArtPollReply(const ArtPollReplyMembers* reply, ArtNetConnectionInfo connection) {
    if (resetInProgress() || !reply) return;
    if (!time_) {
        ARTNET_LOG_WARNING("Called handleArtPollReply while timeInterface is nullptr");
        return;
    }
    const IPv4 linkIp = connection.link ? connection.link->getIpAddress() : IPv4{};
    if (isLocalAddress(connection.sourceIp, linkIp) || isLocalAddress(reply->ipAddress(), linkIp)) return;

    // Listeners are copied under the lock and called after the inner block ends, so they run
    // without the device-map mutex and may be slow or take other locks.
    std::vector<ArtPollReplyCallback> callbacks;
    {
        std::lock_guard guard(mutex_);
        const int64_t time = now();
        const ArtNetDeviceIdentifier key(connection.sourceIp);
        bool inserted = false;
        ArtNetRemoteDeviceInfo* record = findOrInsertLocked(key, inserted);
        if (!record) {
            ARTNET_LOG_ERROR("Failed to emplace new ArtNet device " + key.ip.toString());
            return;
        }
        if (inserted)
            ARTNET_LOG_INFO("ArtNet device discovered: " + key.ip.toString() + " (" + reply->shortName() + ")");

        record->info.processPollReply(*reply);
        record->notePortPlaces(*reply);
        // A page gets a time only if processPollReply kept it, so pageLastSeen does not name pages
        // the record lacks. dropSilentPagesLocked relies on these times to retire single pages.
        if (record->info.pollReplies.contains(reply->bindIndex())) record->pageLastSeen[reply->bindIndex()] = time;
        record->connection = connection;
        record->info.lastSeen = time;
        // Brings a timed-out node back as well: state 2 is what the timeout pass sets and skips.
        record->info.state = 1;
        // A reply rewrites the node's description and pages: stamped as changed (the refresh compares).
        record->info.noteChanged();
        // A sender known only from its DMX becomes a full node with its first poll reply;
        // observeSourceOnlyArtNetDevice then leaves it alone.
        record->sourceOnly = false;
        record->sourceOnlyReason.clear();

        // Runs before any TOD packet is queued, with the new pages already in the record.
        if (remoteDeviceUpdatedCallback_) remoteDeviceUpdatedCallback_(key, *record);

        // TOD scheduling follows the first page that reports RDM capability.
        const ArtPollReplyMembers* rdmPage = nullptr;
        for (const auto& [bindIndex, page] : record->info.pollReplies)
            if (page.status1() & kStatus1RdmCapable) {
                rdmPage = &page;
                break;
            }
        if (rdmPage && NXConfig::instance()->protocolArtNetTodRequestEnabled()) {
            // An empty time means never asked, so a node's first RDM-capable reply leads straight
            // to a request. The limit is inclusive: a reply exactly 30,000,000 µs after the last
            // request still counts as recent.
            const bool requestedLately =
                record->lastTodRequestTime && time - *record->lastTodRequestTime <= kTodRequestIntervalUs;
            if (requestedLately) {
                // A node with several pages sends them in separate replies, so the first request
                // may cover only some ports. If page 1 brought four addresses and page 2 brings
                // four more 10 ms later, just those four are asked for now instead of 30 s later.
                // The null name keeps the port count message from being logged at each reply.
                std::vector<std::pair<uint8_t, uint8_t>> unasked;
                for (const auto& pair : collectPortAddressesLocked(*record, nullptr))
                    if (std::find(record->todRequestedAddresses.begin(), record->todRequestedAddresses.end(), pair) ==
                        record->todRequestedAddresses.end())
                        unasked.push_back(pair);
                if (!unasked.empty()) {
                    sendTodRequest(key, unasked);
                    // Remembered so that the next reply does not ask for them again.
                    // lastTodRequestTime stays as it is, so the next full request is not pushed
                    // back.
                    record->todRequestedAddresses.insert(record->todRequestedAddresses.end(), unasked.begin(),
                                                         unasked.end());
                } else if (!record->lastTodControlTime || time - *record->lastTodControlTime > kTodControlIntervalUs) {
                    // Reached only when each current address has been asked for. With a request at
                    // 0 s and replies every 3 s, the first control goes out at 3 s, since none was
                    // sent before, and the next one once more than 180 s have passed, unless a
                    // full request takes that reply.
                    sendTodControl(key);
                    record->lastTodControlTime = now();
                }
            } else {
                // Replaces the whole list, so addresses the node no longer has are forgotten and
                // would count as unasked if they came back.
                record->todRequestedAddresses = collectPortAddressesLocked(*record, "ArtTodRequest");
                sendTodRequest(key, record->todRequestedAddresses);
                record->lastTodRequestTime = now();
            }
        }
        callbacks = pollReplyCallbacks_;
    }
    for (const ArtPollReplyCallback& callback : callbacks) callback(*reply);
}

// --- TOD packets

std::vector<std::pair<uint8_t, uint8_t>> ArtNetRemoteDeviceManager::collectPortAddressesLocked(
    const ArtNetRemoteDeviceInfo& record, const char* packetName) const {
    // A vector with a linear search, not a set, keeps the pairs in the order the pages list them;
    // two ports on the same address give one pair.
    std::vector<std::pair<uint8_t, uint8_t>> pairs;
    for (const auto& [bindIndex, page] : record.info.pollReplies) {
        // The bound also keeps the index passed to swOut within the ports a page can hold. Only
        // the offending page is skipped; the node's other pages still count.
        const uint16_t numPorts = page.numPorts();
        if (numPorts < 1 || numPorts > ArtPollReplyMembers::kMaxPorts) {
            if (packetName)
                ARTNET_LOG_INFO(std::string("Refusing to send ") + packetName +
                                " to Device with Number of ports outside of spec: " + std::to_string(numPorts));
            continue;
        }
        // The net is seven bits wide, so the top bit is masked off.
        const uint8_t net = page.netSwitch() & 0x7F;
        for (size_t i = 0; i < numPorts; ++i) {
            // Sub-net in the high four bits, universe in the low four: a sub-switch of 2 and an
            // output switch of 5 give 0x25. With net 1 the pair is {1, 0x25}.
            const uint8_t address = uint8_t(((page.subSwitch() & 0x0F) << 4) | (page.swOut(i) & 0x0F));
            const std::pair<uint8_t, uint8_t> pair{net, address};
            if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(pair);
        }
    }
    return pairs;
}

// Asks for every port the record lists. A key without a record gets an empty one if the table has
// room; it has no pages, so no request is queued for it. The lock is taken again in the overload
// called below, which the recursive mutex allows.
void ArtNetRemoteDeviceManager::sendTodRequest(const ArtNetDeviceIdentifier& key) {
    std::lock_guard guard(mutex_);
    bool inserted = false;
    ArtNetRemoteDeviceInfo* record = findOrInsertLocked(key, inserted);
    if (!record) return;
    sendTodRequest(key, collectPortAddressesLocked(*record, "ArtTodRequest"));
}

// Does not touch todRequestedAddresses or lastTodRequestTime: handleArtPollReply keeps those
// itself, so a request made directly through here does not delay the regular one. The span may
// view the record's own list, which therefore must not change during the call.
void ArtNetRemoteDeviceManager::sendTodRequest(const ArtNetDeviceIdentifier& key,
                                               std::span<const std::pair<uint8_t, uint8_t>> pairs) {
    std::lock_guard guard(mutex_);
    bool inserted = false;
    ArtNetRemoteDeviceInfo* record = findOrInsertLocked(key, inserted);
    if (!record || !scheduler_) return;
    // A request names a single net, so the addresses are grouped by net before they are cut into
    // packets.
    std::map<uint8_t, std::vector<uint8_t>> addressesByNet;
    for (const auto& [net, address] : pairs) addressesByNet[net].push_back(address);
    // Read once, so all packets of this request share one due time.
    const uint64_t due = scheduler_->now();
    for (const auto& [net, addresses] : addressesByNet) {
        // One request carries at most 32 addresses; a longer list goes in several.
        for (size_t first = 0; first < addresses.size(); first += kMaxTodRequestAddresses) {
            // The last packet takes the remainder: 70 addresses on one net go out as 32, 32 and 6.
            const size_t count = std::min(kMaxTodRequestAddresses, addresses.size() - first);
            const std::span<const uint8_t> chunk(addresses.data() + first, count);
            const auto queued = scheduler_->addDerivedPacketAt<ArtTodRequestMembers>(due, key.ip, record->connection.link,
                                                                                     net, chunk);
            // A packet the scheduler refuses is logged and given up; the remaining ones are still
            // queued.
            if (!queued)
                ARTNET_LOG_WARNING("ArtTodRequest to " + key.ip.toString() + " not queued: " + toString(queued.error()));
        }
    }
}

// Each packet carries one command for one address, so a node with four distinct addresses and both
// options enabled gets eight. With both options off nothing is queued, yet handleArtPollReply
// still notes the time as if a control had gone out.
void ArtNetRemoteDeviceManager::sendTodControl(const ArtNetDeviceIdentifier& key) {
    std::lock_guard guard(mutex_);
    bool inserted = false;
    ArtNetRemoteDeviceInfo* record = findOrInsertLocked(key, inserted);
    if (!record || !scheduler_) return;
    const NXConfig* config = NXConfig::instance();
    const bool flush = config->protocolArtNetTodControlAtcFlushEnabled();
    const bool incrementalOn = config->protocolArtNetTodControlAtcInconEnabled();
    const uint64_t due = scheduler_->now();
    for (const auto& [net, address] : collectPortAddressesLocked(*record, "ArtTodControl")) {
        // The list order is the queueing order: for each address the flush comes before the switch
        // to incremental mode.
        for (const auto& [enabled, command] : {std::pair{flush, ArtTodControlCommand::AtcFlush},
                                               std::pair{incrementalOn, ArtTodControlCommand::AtcIncOn}}) {
            if (!enabled) continue;
            const auto queued = scheduler_->addDerivedPacketAt<ArtTodControlMembers>(due, key.ip, record->connection.link,
                                                                                     net, command, address);
            if (!queued)
                ARTNET_LOG_WARNING("ArtTodControl to " + key.ip.toString() + " not queued: " + toString(queued.error()));
        }
    }
}

// --- source-only devices

void ArtNetRemoteDeviceManager::observeSourceOnlyArtNetDevice(IPv4 ip, const ArtNetConnectionInfo& connection,
                                                              std::string reason) {
    // An address of zero cannot serve as a record key.
    if (resetInProgress() || ip.value == 0) return;
    const IPv4 linkIp = connection.link ? connection.link->getIpAddress() : IPv4{};
    if (isLocalAddress(ip, linkIp)) return;

    std::lock_guard guard(mutex_);
    const ArtNetDeviceIdentifier key(ip);
    ArtNetRemoteDeviceInfo* record = nullptr;
    if (auto it = records_.find(key); it != records_.end()) {
        // A node that has answered a poll keeps its full description; its DMX must not overwrite
        // it with the placeholder values below. It does not refresh lastSeen either, so DMX alone
        // does not keep such a node from timing out.
        if (!it->second->sourceOnly) return;
        record = it->second.get();
        // Every ArtDmx of a known source lands here (thousands a second from a pixel mapper): an
        // unchanged record is only refreshed; the node mapping runs when something changed.
        if (record->sourceOnlyReason == reason && record->connection.link == connection.link) {
            record->info.lastSeen = now();
            record->info.noteAnswered();
            return;
        }
    } else {
        bool inserted = false;
        record = findOrInsertLocked(key, inserted);
        if (!record) {
            ARTNET_LOG_ERROR("Failed to emplace source-only Art-Net device " + ip.toString());
            return;
        }
        ARTNET_LOG_INFO("Source-only Art-Net device observed: " + ip.toString());
    }

    record->connection = connection;
    // The record is filed under ip, so the stored connection is made to agree with that key
    // whatever source the caller's connection held.
    record->connection.sourceIp = ip;
    ArtNetDeviceInfo& info = record->info;
    info.networkIp = ip;
    // DMX says nothing about maker, product or responder, so these are set to empty values until a
    // poll reply fills them in.
    info.estaManufacturer = 0;
    info.oemCode = 0;
    info.defaultResponderUid = RdmUid{};
    info.style = 1;  // StController
    // In this state the timeout pass and nextTimeoutDue pass the record by, so a source that stops
    // sending stays listed until it is cleared or replaced by a move.
    info.state = 2;
    info.lastSeen = now();
    record->sourceOnly = true;
    // Moved only here, after the comparison above has read it.
    record->sourceOnlyReason = std::move(reason);
    info.setShortNameText(kSourceOnlyName);
    info.setLongNameText(kSourceOnlyName);
    info.noteChanged();

    if (remoteDeviceUpdatedCallback_) remoteDeviceUpdatedCallback_(key, *record);
}

// --- ArtIpProgReply

void ArtNetRemoteDeviceManager::handleArtIpProgReply(const ArtIpProgReplyMembers* reply,
                                                     ArtNetConnectionInfo connection) {
    if (resetInProgress()) return;
    if (!time_) {
        ARTNET_LOG_WARNING("Called handleArtIpProgReply while timeInterface is nullptr");
        return;
    }
    if (!reply) {
        ARTNET_LOG_ERROR("ArtIpProgReply members is nullptr");
        return;
    }
    const IPv4 programmed = reply->progIp();
    const IPv4 mask = reply->progSm();
    const IPv4 gateway = reply->progDg();
    const bool dhcp = (reply->status() & ArtIpProgReplyMembers::kStatusDhcp) != 0;
    const IPv4 source = connection.sourceIp;
    ARTNET_LOG_INFO("ArtIpProgReply received from " + source.toString() + ", IP: " + programmed.toString() +
                    ", subnet: " + mask.toString() + ", gateway: " + gateway.toString() +
                    ", DHCP: " + (dhcp ? "enabled" : "disabled"));

    std::vector<ArtIpProgReplyCallback> callbacks;
    {
        std::lock_guard guard(mutex_);
        // The answer to an ArtIpProg that moved the node, sent from its new address: the node's record
        // moves there at once (replacing one its new address's ArtPollReplies may have made meanwhile).
        const int64_t time = now();
        // Stale expectations go before the look-up, so an answer arriving 11 s after the
        // programming no longer counts as one and cannot move a record.
        std::erase_if(expectedIpMoves_, [&](const auto& item) { return time - item.second.second > kIpProgAnswerWindowUs; });
        if (auto expected = expectedIpMoves_.find(source); expected != expectedIpMoves_.end() && programmed == source) {
            // Copied out before the entry is erased, as the erase invalidates the iterator. The
            // expectation is used up even if the move is then refused.
            const IPv4 from = expected->second.first;
            expectedIpMoves_.erase(expected);
            // Another node already answering at the address (another MAC address) is not the one
            // programmed: the programming did not take, and that node answers for itself.
            const ArtNetRemoteDeviceInfo* moving = getRemoteDevice(ArtNetDeviceIdentifier(from));
            // A record at the new address may be replaced if it is a mere DMX source, which has no
            // MAC address from a poll reply, or if its MAC address matches that of the node being
            // moved.
            const ArtNetRemoteDeviceInfo* there = getRemoteDevice(ArtNetDeviceIdentifier(source));
            if (moving && (!there || there->sourceOnly || there->info.macAddress == moving->info.macAddress))
                changeIp(from, source);
        }
        // Looked up only now, because the move above may have put a different record at this
        // address.
        ArtNetRemoteDeviceInfo* record = getRemoteDevice(ArtNetDeviceIdentifier(source));
        // The other way a node can answer: still from its old address, reporting the new one. The
        // record moves to the reported address and is fetched again under that key.
        if (record && programmed != source) {
            if (programmed.value == 0) {
                // A reply without an address cannot move the node anywhere.
                ARTNET_LOG_WARNING("ArtIpProgReply from " + source.toString() + " reports IP 0.0.0.0; not moving the node");
                record = nullptr;
            } else {
                changeIp(source, programmed);
                record = getRemoteDevice(ArtNetDeviceIdentifier(programmed));
            }
        }
        // The listeners are called in this case too, since the copy below does not depend on a
        // record.
        if (!record) {
            ARTNET_LOG_WARNING("Received ArtIpProgReply for " + programmed.toString() +
                               " but no matching remote device exists");
        } else {
            record->info.networkIp = programmed;
            record->info.networkMask = mask;
            record->info.gatewayIpAddress = gateway;
            // Derived from the address and mask just reported, so it has to be renewed whenever
            // either changes.
            record->info.networkBroadcastIp = calculateBroadcastIP(programmed, mask);
            record->info.dhcpEnabled = dhcp;
            record->info.noteChanged();
        }
        callbacks = ipProgReplyCallbacks_;
    }
    for (const ArtIpProgReplyCallback& callback : callbacks) callback(*reply, source);
}

void ArtNetRemoteDeviceManager::expectIpMove(IPv4 node, IPv4 programmed) {
    // Programming the address a node already has, or none, leads to no move and needs no entry.
    if (node == programmed || programmed.value == 0) return;
    std::lock_guard guard(mutex_);
    // Programming the same target again overwrites its entry and does not grow the map, so nothing
    // is evicted then. For a new target in a full map, the entry with the smallest time makes
    // room.
    if (!expectedIpMoves_.contains(programmed) && expectedIpMoves_.size() >= kMaxExpectedIpMoves) {
        auto oldest = std::min_element(expectedIpMoves_.begin(), expectedIpMoves_.end(), [](const auto& a, const auto& b) {
            return a.second.second < b.second.second;
        });
        expectedIpMoves_.erase(oldest);
    }
    expectedIpMoves_[programmed] = {node, now()};
}

// The record object itself is kept and only its key changes, so pointers to it or its info stay
// good. The IP-changed callback runs last, when look-ups already find the record at the new
// address.
void ArtNetRemoteDeviceManager::changeIp(IPv4 oldIp, IPv4 newIp) {
    std::lock_guard guard(mutex_);
    auto it = records_.find(ArtNetDeviceIdentifier(oldIp));
    if (it == records_.end() || oldIp == newIp) {
        if (it == records_.end())
            ARTNET_LOG_WARNING("Could not update ArtNet device IP from " + oldIp.toString() + " to " + newIp.toString() +
                               ": old device not found");
        return;
    }
    // Taken out of the map before the target address is cleared, so the removing callback for the
    // old occupant no longer finds the moving record under its former key.
    std::unique_ptr<ArtNetRemoteDeviceInfo> moved = std::move(it->second);
    records_.erase(it);
    if (auto occupied = records_.find(ArtNetDeviceIdentifier(newIp)); occupied != records_.end()) {
        ARTNET_LOG_INFO("ArtNet device " + oldIp.toString() + " moved to " + newIp.toString() +
                        ", replacing the record of the node previously there");
        // Has to happen before the emplace below, which does not replace an existing key; the
        // moved record would otherwise be lost.
        removeRecordLocked(occupied);
    }
    keyOfInfo_[&moved->info] = newIp;
    moved->info.noteChanged();
    records_.emplace(ArtNetDeviceIdentifier(newIp), std::move(moved));
    if (ipChangedCallback_) ipChangedCallback_(oldIp, newIp);
}

// --- timeouts and clearing

ArtNetRemoteDeviceManager::Timeouts ArtNetRemoteDeviceManager::timeouts() const {
    const NXConfig& config = *NXConfig::instance();
    // Read before the values: a document installed meanwhile moves it again, and the next call reads anew.
    const uint64_t version = config.changeVersion();
    std::lock_guard lock(timeoutsMutex_);
    if (version != timeoutsVersion_) {
        // Widened to 64 bits before the multiplication, so a long timeout does not overflow:
        // 10,000 ms becomes 10,000,000 µs.
        timeouts_ = Timeouts{int64_t(config.protocolArtNetTimeoutMs()) * 1000,
                             std::chrono::milliseconds(config.protocolArtNetTodTimeoutMs())};
        timeoutsVersion_ = version;
    }
    return timeouts_;
}

void ArtNetRemoteDeviceManager::checkDevicesForTimeouts(std::chrono::microseconds now) {
    // Fetched before the device-map mutex is taken, since timeouts() may read the configuration.
    const auto [limit, todTimeout] = timeouts();
    std::lock_guard guard(mutex_);
    // The updated callback can run inside this loop by way of dropSilentPagesLocked, so it must
    // not add or remove records.
    for (auto& [key, record] : records_) {
        ArtNetDeviceInfo& info = record->info;
        if (info.state == 2) continue;
        // A node counts as answering up to and including the limit. With a limit of 10 s at time
        // 25 s, one heard at 15 s stays and one heard at 14 s is marked. A node that stays may
        // still have single pages past the limit, which are dropped by the same measure.
        if (now.count() - info.lastSeen <= limit) {
            dropSilentPagesLocked(key, *record, now.count() - limit);
            continue;
        }
        ARTNET_LOG_INFO("ArtNet device " + key.ip.toString() + " (" + info.shortNameText() + ") timed out");
        // The record and its pages stay; the next poll reply sets the state back to 1. Marking it
        // also means the timeout is logged once.
        info.state = 2;
        info.noteChanged();
    }
    tod_->checkForTimeouts(now, todTimeout);
    tod_->deliverDeferred();
}

void ArtNetRemoteDeviceManager::dropSilentPagesLocked(const ArtNetDeviceIdentifier& key,
                                                      ArtNetRemoteDeviceInfo& record, int64_t heardBefore) {
    bool dropped = false;
    for (auto it = record.pageLastSeen.begin(); it != record.pageLastSeen.end();) {
        // Advances only here or through the iterator that erase returns, so erasing during the
        // walk is sound.
        if (it->second >= heardBefore) {
            ++it;
            continue;
        }
        ARTNET_LOG_INFO("ArtNet device " + key.ip.toString() + " page " + std::to_string(it->first) +
                        " timed out; the node's other pages answer");
        // Erased by bind index while the iterator is still valid; the next line removes the time
        // that belongs to it.
        record.info.pollReplies.erase(it->first);
        it = record.pageLastSeen.erase(it);
        dropped = true;
    }
    if (dropped) record.info.noteChanged();
    // Called once after the walk however many pages went, so the listener sees the final set of
    // ports.
    if (dropped && remoteDeviceUpdatedCallback_) remoteDeviceUpdatedCallback_(key, record);
}

std::optional<int64_t> ArtNetRemoteDeviceManager::nextTimeoutDue() const {
    const auto [limit, todTimeout] = timeouts();
    std::lock_guard guard(mutex_);
    // Empty when the TOD store has nothing to expire; the first live node then supplies the value.
    std::optional<int64_t> due = tod_->nextExpiry(todTimeout);
    for (const auto& [key, record] : records_) {
        if (record->info.state == 2) continue;
        int64_t heard = record->info.lastSeen;
        // The page silent the longest decides, because dropping it is work for the timeout pass
        // even while the node itself still answers.
        for (const auto& [bindIndex, seen] : record->pageLastSeen) heard = std::min(heard, seen);
        // The extra microsecond matches the strict comparison in the timeout pass. Heard at
        // 5,000,000 with a limit of 10,000,000, the node is due at 15,000,001; a wake-up at
        // 15,000,000 would find nothing to do.
        const int64_t at = heard + limit + 1;
        due = due ? std::min(*due, at) : at;
    }
    return due;
}

void ArtNetRemoteDeviceManager::clearAll() {
    // The loop below takes the first record afresh each time and holds no iterator across the
    // removing callback. Expected moves go as well, so a late answer cannot act on records made
    // after the clearing.
    std::lock_guard guard(mutex_);
    while (!records_.empty()) removeRecordLocked(records_.begin());
    keyOfInfo_.clear();
    expectedIpMoves_.clear();
    tod_->clear();
}

// --- look-ups

bool ArtNetRemoteDeviceManager::remoteDeviceExists(IPv4 ip) const {
    std::lock_guard guard(mutex_);
    return records_.contains(ArtNetDeviceIdentifier(ip));
}

// Stamps the record as changed even if the caller only reads it. For plain reading use
// visitRemoteDevices or remoteDeviceExists, which leave the stamp alone; otherwise each look-up
// makes the record seem new to whoever compares stamps.
ArtNetRemoteDeviceInfo* ArtNetRemoteDeviceManager::getRemoteDevice(const ArtNetDeviceIdentifier& key) {
    std::lock_guard guard(mutex_);
    auto it = records_.find(key);
    if (it == records_.end()) return nullptr;
    // Handed out to be written: stamped as changed.
    it->second->info.noteChanged();
    return it->second.get();
}

// The bind index is ignored: one record holds all pages of an address, so every index leads to the
// same record.
ArtNetRemoteDeviceInfo* ArtNetRemoteDeviceManager::getRemoteDeviceData(IPv4 ip, uint8_t) {
    return getRemoteDevice(ArtNetDeviceIdentifier(ip));
}

ArtNetRemoteDeviceInfo* ArtNetRemoteDeviceManager::getFirstBindIndexRemoteDeviceData(IPv4 ip) {
    return getRemoteDevice(ArtNetDeviceIdentifier(ip));
}

// Unlike getRemoteDevice this does not stamp the records it returns. A second address without a
// record is passed over, and the list holds at least the primary.
std::vector<ArtNetRemoteDeviceInfo*> ArtNetRemoteDeviceManager::recordsShownWith(ArtNetRemoteDeviceInfo& primary) {
    std::lock_guard guard(mutex_);
    std::vector<ArtNetRemoteDeviceInfo*> shown{&primary};
    for (IPv4 address : primary.secondAddresses) {
        auto it = records_.find(ArtNetDeviceIdentifier(address));
        if (it == records_.end() || !it->second || it->second.get() == &primary) continue;
        const ArtNetRemoteDeviceInfo& second = *it->second;
        // The MAC address ties the records to one physical node; without that test, an unrelated
        // node that has since taken the address would have its ports shown here.
        if (second.sourceOnly || second.info.state == 2 || second.info.macAddress != primary.info.macAddress) continue;
        shown.push_back(it->second.get());
    }
    return shown;
}

// Compares the pointer without following it, so an info that belongs to no record simply gives an
// empty result.
std::optional<ArtNetDeviceIdentifier> ArtNetRemoteDeviceManager::findKeyOfDeviceInfo(const ArtNetDeviceInfo* info) const {
    std::lock_guard guard(mutex_);
    auto it = keyOfInfo_.find(info);
    if (it == keyOfInfo_.end()) return std::nullopt;
    return ArtNetDeviceIdentifier(it->second);
}

size_t ArtNetRemoteDeviceManager::remoteDeviceCount() const {
    std::lock_guard guard(mutex_);
    return records_.size();
}

void ArtNetRemoteDeviceManager::visitRemoteDevices(
    const std::function<bool(const ArtNetDeviceIdentifier&, const ArtNetRemoteDeviceInfo&)>& visitor) const {
    // Held for the whole walk, so the visitor should be quick and must not add or remove records.
    std::lock_guard guard(mutex_);
    for (const auto& [key, record] : records_)
        if (!visitor(key, *record)) break;
}

void ArtNetRemoteDeviceManager::receivedTodData(IPv4 source, NXNetworkLinkInterface* link, const ArtTodDataView& packet) {
    std::lock_guard guard(mutex_);
    tod_->receivedTodData(source, link, packet);
}

bool ArtNetRemoteDeviceManager::findTodEntry(const RdmUid& uid, ArtNetTodEntry& out) const {
    std::lock_guard guard(mutex_);
    const auto& entries = tod_->getTodEntries();
    auto it = entries.find(uid);
    if (it == entries.end()) return false;
    // Copied while the lock is held, so the caller can use the result after the store has changed;
    // out is left untouched when there is no entry.
    out = it->second;
    return true;
}

std::optional<ArtNetRemoteDeviceManager::TodRoute> ArtNetRemoteDeviceManager::findTodRoute(const RdmUid& uid) const {
    std::lock_guard guard(mutex_);
    const auto& entries = tod_->getTodEntries();
    auto it = entries.find(uid);
    if (it == entries.end()) return std::nullopt;
    // Copies only the three route fields, so the result stays usable once the lock is released.
    return TodRoute{it->second.ip, it->second.net, it->second.address};
}

bool ArtNetRemoteDeviceManager::hasTodEntryForUid(const RdmUid& uid) const {
    std::lock_guard guard(mutex_);
    return tod_->getTodEntries().contains(uid);
}

void ArtNetRemoteDeviceManager::visitTodEntries(
    const std::function<bool(const RdmUid&, const ArtNetTodEntry&)>& visitor) const {
    // The same terms as in visitRemoteDevices: the visitor runs under the lock, must leave the
    // entries in place, and should not keep the references it is given.
    std::lock_guard guard(mutex_);
    for (const auto& [uid, entry] : tod_->getTodEntries())
        if (!visitor(uid, entry)) break;
}
