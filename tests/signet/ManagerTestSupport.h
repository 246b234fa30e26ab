#pragma once
// Helpers of the manager-side tests: a manager on a manual clock with the key sets of the public test
// root key, and parsed views of what it builds.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NodeTestSupport.h"
#include "dmx/UniverseOwner.h"
#include "foundation/NXSystemTimeInterface.h"
#include "signet/Datagram.h"
#include "signet/KeyDerivation.h"
#include "signet/PacketBuilder.h"
#include "signet/Uri.h"
#include "signet/manager/Manager.h"

namespace signet::test {

inline ManagerConfig manager_config(SecurityMode mode = SecurityMode::Secure) {
    ManagerConfig c;
    c.managerTuid = MANAGER_TUID;
    c.manufacturerCode = 0x7FF7;
    c.productVariantId = 1;
    c.securityMode = mode;
    return c;
}

// A key set of `k0` with both derived keys.
inline DiscoveryKeySet key_set(std::string id, std::string name, const Key32& k0 = ROOT_KEY) {
    DiscoveryKeySet set;
    set.id = std::move(id);
    set.name = std::move(name);
    set.k0.assign(k0);
    set.managerGlobalKey.assign(role_key(KeyRole::ManagerGlobal, nullptr, k0));
    set.citizenKey.assign(role_key(KeyRole::Citizen, nullptr, k0));
    return set;
}

inline const Key32 OTHER_ROOT_KEY = hex_array<32>("1111111111111111111111111111111111111111111111111111111111111111");

inline std::optional<Bytes> first_tlv(const ParsedPacket& packet, std::uint16_t type) {
    for (const ParsedTlv& t : packet.tlvs) {
        if (t.type == type) return t.value;
    }
    return std::nullopt;
}

inline ConnectionInfo connection_from(IPv4 source, std::uint16_t port = SIGNET_UDP_PORT) {
    ConnectionInfo c;
    c.sourceIp = source;
    c.sourcePort = port;
    return c;
}

// Builds node packets of any content, signed with the citizen key of `k0`, counting its own sequence.
struct NodePacketMaker {
    Tuid tuid = NODE_TUID;
    SecurityMode mode = SecurityMode::Secure;
    std::uint32_t session = 5;
    std::uint32_t sequence = 100;
    std::string scope = "local";
    Key32 key = role_key(KeyRole::Citizen);

    // A node packet about `endpoint`; `uri` replaces the node URI when given.
    BuiltPacket make(const std::function<void(PacketBuffer&)>& tlvs, std::uint16_t endpoint = 0,
                     std::string uri = {}, std::uint16_t messageId = 77) {
        PacketBuffer payload;
        tlvs(payload);
        if (uri.empty()) uri = build_node_uri(EndpointAddress{tuid, endpoint}, scope);
        const PacketParameters parameters{mode, make_sender_id(tuid, endpoint), session, ++sequence, messageId};
        auto built = build_packet(uri, parameters, payload.bytes(), key);
        EXPECT_TRUE(built.has_value()) << uri;
        return built.value_or(BuiltPacket{});
    }
    void pollReply(PacketBuffer& b, std::uint16_t changeCount = 1) const {
        encode_tid_poll_reply(b, tuid, 0x7FF7, 1, changeCount);
    }
};

// A universe input that records every frame written into it (the DMX monitor's tests).
class FrameRecordingInput : public UniverseInput {
public:
    void processDmxDataFromNetwork(std::span<const std::uint8_t> data, std::uint8_t unused) override {
        frames.emplace_back(data.begin(), data.end());
        UniverseInput::processDmxDataFromNetwork(data, unused);
    }
    std::vector<std::vector<std::uint8_t>> frames;
};

// A level sender (TUID and endpoint) signing with the sender key of `k0`: level, priority and preview
// packets, and universe announcements of its root signed with the citizen key.
struct LevelSender {
    Tuid tuid = NODE_TUID;
    std::uint16_t endpoint = 1;
    SecurityMode mode = SecurityMode::Secure;
    std::uint32_t session = 1;
    std::uint32_t sequence = 0;
    std::string scope = "local";
    Key32 key = role_key(KeyRole::Sender);
    Key32 citizen = role_key(KeyRole::Citizen);

    static LevelSender numbered(std::uint8_t n) {
        LevelSender s;
        s.tuid = Tuid{0x7F, 0xF7, 0, 0, 0, n};
        return s;
    }
    // A priority TLV (when given) before or after the level TLV (when not empty).
    BuiltPacket levels(std::uint16_t universe, const std::vector<std::uint8_t>& slots,
                       std::optional<std::vector<std::uint8_t>> priorities = std::nullopt, bool priorityFirst = true) {
        PacketBuffer payload;
        if (priorities && priorityFirst) encode_tlv(payload, TID_PRIORITY, *priorities);
        if (!slots.empty()) encode_tid_level(payload, slots);
        if (priorities && !priorityFirst) encode_tlv(payload, TID_PRIORITY, *priorities);
        return build(build_level_uri(universe, scope), payload, endpoint, key);
    }
    BuiltPacket preview(std::uint16_t universe, const std::vector<std::uint8_t>& slots) {
        PacketBuffer payload;
        encode_tlv(payload, TID_PREVIEW, slots);
        return build(build_preview_uri(universe, scope), payload, endpoint, key);
    }
    BuiltPacket announce(const std::vector<UniverseAnnouncementInfo>& universes) {
        PacketBuffer payload;
        for (const auto& info : universes) encode_tid_universe(payload, info);
        return build(build_node_uri(EndpointAddress{tuid, 0}, scope), payload, 0, citizen);
    }
    BuiltPacket build(const std::string& uri, const PacketBuffer& payload, std::uint16_t senderEndpoint,
                      const Key32& signingKey) {
        const PacketParameters parameters{mode, make_sender_id(tuid, senderEndpoint),
                                          mode == SecurityMode::Open ? 0u : session,
                                          mode == SecurityMode::Open ? 0u : ++sequence, 1};
        auto built = build_packet(uri, parameters, payload.bytes(), signingKey);
        EXPECT_TRUE(built.has_value()) << uri;
        return built.value_or(BuiltPacket{});
    }
};

}  // namespace signet::test
