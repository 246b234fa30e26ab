#pragma once
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "artnet/ArtNetDeviceInfo.h"
#include "artnet/ArtNetPackets.h"
#include "artnet/ArtNetTypes.h"
#include "devicemodel/DeviceInfoBase.h"
#include "devicemodel/RemoteDeviceData.h"
#include "foundation/IPv4.h"

// The key of a remote Art-Net node: its IPv4 address alone (numeric order). One node has one record
// however many ArtPollReply pages (bind indexes) it reports; the pages live inside the record.
struct ArtNetDeviceIdentifier {
    IPv4 ip;

    ArtNetDeviceIdentifier() = default;
    explicit ArtNetDeviceIdentifier(IPv4 address) : ip(address) {}

    friend bool operator==(const ArtNetDeviceIdentifier&, const ArtNetDeviceIdentifier&) = default;
    friend std::strong_ordering operator<=>(const ArtNetDeviceIdentifier&, const ArtNetDeviceIdentifier&) = default;
};

// The controller's record of one remote node: its description (names, network settings, codes, MAC,
// default responder UID and the stored ArtPollReply pages by bind index), the connection of its latest
// datagram and the TOD bookkeeping. The node's state (0 new, 1 answering, 2 timed out or DMX source
// only), lastSeen and host link are those of `info` (its util::DeviceInfoBase part): a unified device
// that carries the node points at `info`.
//
// Times are monotonic microseconds of the time source; an empty optional means "never".
//
// Ownership: the remote device manager keeps each record at a fixed address from its creation until it
// is cleared or replaced (see ArtNetRemoteDeviceManager), so `&info` stays valid while the record lives.
class ArtNetRemoteDeviceInfo : public util::RemoteDeviceData<ArtNetDeviceInfo, ArtNetConnectionInfo> {
public:
    ArtNetRemoteDeviceInfo() { info.bindIndex = ArtNetDeviceInfo::kRemoteInitialBindIndex; }

    std::optional<int64_t> lastTodDataTime;     // written by the TOD store
    std::optional<int64_t> lastTodControlTime;  // last ArtTodControl queued for the node
    std::optional<int64_t> lastTodRequestTime;  // last ArtTodRequest queued for the node
    // The (net, address) pairs the requests since lastTodRequestTime asked for: a page heard after the
    // request (the later pages of one poll) has its new addresses asked at once. At most one pair per
    // port of the node; cleared by the next full request.
    std::vector<std::pair<uint8_t, uint8_t>> todRequestedAddresses;
    // When each page (bind index) last answered: a page silent for the node time-out leaves the record
    // while the node's other pages answer. One entry per page of `info.pollReplies`, leaving with it.
    std::map<uint8_t, int64_t> pageLastSeen;
    // The other addresses the same node (same MAC address) answers from while this address answers too:
    // the node's one device shows their ports after this record's, in this order. Written by the unified
    // device helper; an address leaves when its record goes or when the node is found there alone (a
    // move). At most one entry per record of the manager (a record is a second address of one node).
    std::vector<IPv4> secondAddresses;
    // Registered from ArtDmx alone; it has not answered ArtPoll (yet).
    bool sourceOnly = false;
    std::string sourceOnlyReason;
};

// The controller's own Art-Net presence as it answers polls: a copy of its ArtPollReply and of the
// connection under which it is sent.
class ArtNetLocalDeviceInfo : public util::DeviceInfoBase {
public:
    ArtPollReplyMembers pollReply;
    ArtNetConnectionInfo connection;
};

// The records by key. Each record sits behind its own allocation, so re-keying (an IP move) never moves
// the record itself.
using ArtNetRemoteDeviceMap = std::map<ArtNetDeviceIdentifier, std::unique_ptr<ArtNetRemoteDeviceInfo>, std::less<>>;
