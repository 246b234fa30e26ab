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

}  // namespace signet::test
