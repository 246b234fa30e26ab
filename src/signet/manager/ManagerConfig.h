#pragma once
// The identity of the server's Sig-Net manager role and one set of its keys: plain values that the
// controller's Sig-Net support copies into the protocol manager, its service, the manager's builders,
// its local role and its intake. Each holder keeps its own copy. Keys are SecretKey32 (wiped on
// destruction and overwrite, no text output); neither record is logged or written to a file.
#include <cstdint>
#include <string>

#include "signet/Datagram.h"
#include "signet/SecretKey.h"
#include "signet/Types.h"

namespace signet {

struct ManagerConfig {
    Tuid managerTuid{};
    std::uint16_t manufacturerCode = 0;
    std::uint16_t productVariantId = 0;
    std::string scope{"local"};  // the primary scope
    std::uint32_t sessionId = 1;
    std::uint32_t sequence = 1;  // the next sequence number of the session
    SecurityMode securityMode = SecurityMode::Secure;  // Secure or Open
    // What the manager reports when it answers as a node (its local role): role bits (1 node, 2 sender,
    // 4 manager, 8 visualiser), firmware and texts; protocol version 1 is implied.
    std::uint32_t roleCapability = 0;
    std::uint32_t firmwareVersion = 0;
    std::string firmwareVersionText;
    std::string deviceLabel;
    std::string modelName;
};

// One set of Sig-Net keys: the root key K0 and the two keys derived from it that discovery needs. A key
// of 32 zero bytes counts as absent. The settings code builds these (as NXSignetDiscoveryKeySet, the
// same type) from the stored settings and the credential store.
struct DiscoveryKeySet {
    std::string id;
    std::string name;
    SecretKey32 k0;
    SecretKey32 managerGlobalKey;  // signs polls; verifies other managers' polls
    SecretKey32 citizenKey;        // verifies what nodes send

    static bool present(const SecretKey32& key) noexcept { return !key.isZero(); }
    // Usable for discovery: both the manager-global and the citizen key are present.
    bool usable() const noexcept { return present(managerGlobalKey) && present(citizenKey); }
};

}  // namespace signet
