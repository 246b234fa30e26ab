#pragma once
// Helpers of the manager-side tests: a manager on a manual clock with the key sets of the public test
// root key, and parsed views of what it builds.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NodeTestSupport.h"
#include "foundation/NXSystemTimeInterface.h"
#include "signet/Datagram.h"
#include "signet/KeyDerivation.h"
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

}  // namespace signet::test
