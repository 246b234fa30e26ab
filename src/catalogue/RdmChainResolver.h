#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/IPv4.h"
#include "foundation/RdmUid.h"

class IDeviceRegistry;
class IDeviceActivityLogger;
namespace org::openapitools::server::model {
class RdmDeviceChain;
}

// What buildChain decided for one node port: the client device id of the chain's first device (none
// without a chain) and whether the stored order was written or moved by this call.
struct RdmChainBuildResult {
    std::optional<std::string> firstDeviceId;
    bool changed = false;
};

// The order of the RDM responders on each node port ("universe map": chain key "a.b.c.d:port" to RDM UID
// texts in chain order), kept across refreshes, restored from and saved with the rig's server state.
class IRdmChainResolver {
public:
    using UniverseMap = std::map<std::string, std::vector<std::string>>;

    virtual ~IRdmChainResolver() = default;
    // Orders the chain on one node port, stores the order and writes the chain's client device ports
    // and universes (copies published through the registry).
    virtual RdmChainBuildResult buildChain(const std::vector<RdmUid>& uids, const IPv4& nodeAddress,
                                           uint16_t port, int universe) = 0;
    // Stores user-given orders; true when at least one stored order changed.
    virtual bool reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>& chains,
                                const std::string& requestId) = 0;
    virtual void restoreFromState(const UniverseMap& universeMap) = 0;
    virtual UniverseMap getUniverseMap() const = 0;
    virtual void clear() = 0;
    // A mark that moves whenever a stored order changes, so that a caller can tell that the orders it
    // resolved from still hold; none when the implementation keeps no such mark (then nothing may be
    // taken as unchanged).
    virtual std::optional<std::uint64_t> revision() const { return std::nullopt; }
};

// Threads: none of its own and no lock; the network controller serialises every call with its
// network-operation mutex (which also serialises the registry's writers).
class RdmChainResolver final : public IRdmChainResolver {
public:
    RdmChainResolver(IDeviceRegistry& deviceRegistry, IDeviceActivityLogger& activityLogger);

    RdmChainBuildResult buildChain(const std::vector<RdmUid>& uids, const IPv4& nodeAddress, uint16_t port,
                                   int universe) override;
    // A node that is not connected, or whose address does not parse, or a port index that is negative,
    // not finite or above 65535, skips its chain with a warning; the other chains are applied.
    bool reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>& chains,
                        const std::string& requestId) override;
    void restoreFromState(const UniverseMap& universeMap) override;
    UniverseMap getUniverseMap() const override;
    void clear() override;
    std::optional<std::uint64_t> revision() const override { return revision_; }

    // "a.b.c.d:port".
    static std::string makeUniverseKey(const IPv4& address, uint16_t port);

private:
    std::optional<std::string> findUuidByRdmUid(const RdmUid& uid) const;
    std::optional<std::string> findExistingKeyForUidSet(const std::string& key,
                                                        const std::vector<std::string>& uids) const;
    bool migrateStoredChainForMovedBus(const std::string& key, const std::vector<std::string>& current);
    std::vector<std::string> reconcileChain(const std::vector<std::string>& current,
                                            const std::vector<std::string>& stored) const;
    void writeChainPorts(const std::vector<std::string>& deviceIds, int universe);
    // Stores the order of one chain, moving the revision when it differs from the stored one.
    void storeChain(const std::string& key, std::vector<std::string> order);

    UniverseMap universeMap_;
    std::uint64_t revision_ = 0;
    IDeviceRegistry& deviceRegistry_;
    IDeviceActivityLogger& activityLogger_;
};
