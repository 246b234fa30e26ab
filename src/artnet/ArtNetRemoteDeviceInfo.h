#pragma once
#include <algorithm>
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
    // Where the node's ports sit in its port list: every page (bind index) heard since the record was
    // made, in bind-index order, with the most ports it has reported (at most 4), each port a place of
    // its own. A page that stops answering keeps its places, so no port after it moves, and its ports are
    // shown gone until it answers again. At most ArtNetDeviceInfo::kMaxPages pages: a new page that finds
    // the table full takes the places of the pages gone (the ports after those move then), and finds
    // none while every page kept answers.
    std::map<uint8_t, uint8_t> portPlaces;

    // Gives the reply's page its places, or more of them when it reports more ports than before.
    void notePortPlaces(const ArtPollReplyMembers& page) {
        const uint8_t count = uint8_t(page.portCount());
        if (auto it = portPlaces.find(page.bindIndex()); it != portPlaces.end()) {
            it->second = std::max(it->second, count);
            return;
        }
        if (portPlaces.size() >= ArtNetDeviceInfo::kMaxPages)
            std::erase_if(portPlaces, [&](const auto& place) { return !info.pollReplies.contains(place.first); });
        if (portPlaces.size() < ArtNetDeviceInfo::kMaxPages) portPlaces.emplace(page.bindIndex(), count);
    }
    // The number of places: the record's ports, those of pages gone included.
    size_t placeCount() const {
        size_t count = 0;
        for (const auto& [bindIndex, ports] : portPlaces) count += ports;
        return count;
    }
    // The place of port `slot` (0-3) of page `bindIndex`, or none when the page has no such place.
    std::optional<size_t> placeOf(uint8_t bindIndex, uint8_t slot) const {
        size_t first = 0;
        for (const auto& [key, ports] : portPlaces) {
            if (key == bindIndex) return slot < ports ? std::optional<size_t>(first + slot) : std::nullopt;
            first += ports;
        }
        return std::nullopt;
    }
    // (slot, bind index) of the port at `place`, whether or not its page answers; none past the places.
    std::optional<std::pair<uint8_t, uint8_t>> portAtPlace(size_t place) const {
        size_t first = 0;
        for (const auto& [key, ports] : portPlaces) {
            if (place < first + ports) return std::make_pair(uint8_t(place - first), key);
            first += ports;
        }
        return std::nullopt;
    }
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
