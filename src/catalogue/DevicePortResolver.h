#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>
#include "catalogue/DevicePortKeys.h"

class INetworkManagers;
class IDeviceRegistry;
class IRdmChainResolver;
class UIDevice;
namespace org::openapitools::server::model {
class Port;
}

// Writes the `ports` of the client devices after each refresh: the server's own controller device gets
// one output port per IP device it drives; every IP-addressed device gets one port per distinct port
// number and owner of its raw (extracted) ports (devicePortKeys: Art-Net port 1 and Sig-Net endpoint 1
// are two ports), whose target is the first RDM device of the chain on that port.
class IDevicePortResolver {
public:
    virtual ~IDevicePortResolver() = default;
    // Returns the controller device with its new ports (null when `controller` is null): `controller`
    // itself when its ports are those already, else a new version, published.
    virtual std::shared_ptr<const UIDevice> updateControllerPorts(std::shared_ptr<const UIDevice> controller) const = 0;
    virtual void updateDevicesPorts() = 0;
    // One device's published ports brought up to its raw ports at once (protocol, name, universe), each
    // port's target (the chain on it) kept: a confirmed port write shows before the next pass, which
    // builds the chains again. A device whose port layout changed is left to that pass. Safe on any
    // thread and under the tick lock (it reads and writes the client devices alone); called outside the
    // network controller's mutex, it publishes with replaceDeviceIfCurrent (again on a newer copy).
    virtual void refreshPortValues(const std::string& deviceId) { (void)deviceId; }
};

// Threads: no lock of its own; the network controller calls it under its network-operation mutex. The
// unified devices behind the IP index are read under the tick lock (id text and Art-Net style only);
// everything else works on those copies and the client devices.
class DevicePortResolver final : public IDevicePortResolver {
public:
    using Port = org::openapitools::server::model::Port;

    DevicePortResolver(INetworkManagers& networkManagers, IDeviceRegistry& deviceRegistry,
                       IRdmChainResolver& chainResolver);

    // A null controller logs "Controller not present, cannot update ports" and returns null. The new
    // version is published through the registry when the registry holds the controller's id.
    std::shared_ptr<const UIDevice> updateControllerPorts(std::shared_ptr<const UIDevice> controller) const override;
    // A client device whose address does not parse is skipped with a warning, written once while that
    // address stays; the others are resolved. A pass whose inputs are those the last one left (the IP
    // index, every client device's address, raw ports, RDM UID, universe and ports, the RDM UIDs of the
    // disconnected devices and the stored chain orders) writes nothing, so it is not run again.
    void updateDevicesPorts() override;
    void refreshPortValues(const std::string& deviceId) override;

    // One IP index entry as read under the tick lock.
    struct IpEntry {
        std::string deviceId;
        bool isArtNetController = false;  // has an Art-Net record with style code 1
    };
    // The IP index in address order (takes the tick lock, then the unified device manager's lock).
    std::vector<IpEntry> copyIpEntries() const;

    // The client ports of one device from its raw ports (exposed for tests).
    std::vector<Port> buildFilteredPortsForDevice(const UIDevice& device);

private:
    using DevicePtr = std::shared_ptr<const UIDevice>;
    // The fields of one client device that a pass reads or writes.
    struct DeviceInputs {
        std::string ipAddress;
        std::string rdmUid;
        std::int32_t dmxUniverse = 0;
        std::vector<Port> extractedPorts;
        std::vector<Port> ports;
    };
    // What the last full pass left: the inputs a pass reads, as they stood after it.
    struct ResolvedInputs {
        std::vector<IpEntry> entries;
        std::unordered_map<std::string, DeviceInputs> connected;
        std::unordered_map<std::string, std::string> awayUids;  // disconnected device id -> RDM UID
        // The versions a pass last found with those inputs, in the order the registry listed them: a
        // device listed at the same place as the version kept there, or as one the refresh pass marked
        // as differing from it in its times only, has that version's inputs (no lookup, no comparison).
        std::vector<DevicePtr> connectedSeen;
        std::vector<DevicePtr> awaySeen;
        std::uint64_t chainRevision = 0;
    };
    // Also moves the kept versions on to those found with the same inputs.
    bool inputsUnchanged(const std::vector<IpEntry>& entries);
    void keepResolvedInputs(std::vector<IpEntry> entries);
    void updateSingleDevicePorts(const std::string& deviceId);
    Port buildPortFromPortGroup(const UIDevice& device, const DevicePortKey& key, const std::vector<const Port*>& group,
                                int position, int total);
    // The port of one group of raw ports without its target (the chain).
    Port portValuesOf(const UIDevice& device, const DevicePortKey& key, const std::vector<const Port*>& group, int position,
                      int total) const;
    std::string reconcilePortName(const std::string& deviceId, const DevicePortKey& key,
                                  const std::vector<const Port*>& group) const;

    INetworkManagers& networkManagers_;
    IDeviceRegistry& deviceRegistry_;
    IRdmChainResolver& chainResolver_;
    std::optional<ResolvedInputs> resolved_;

    // What the last warnings said: each is written once while its condition lasts and again when it
    // changes (a refresh pass runs every second). Its own lock: the port builder is also called alone.
    mutable std::mutex warnedMutex_;
    std::map<std::string, std::string> warnedInvalidIp_;                  // device id -> address text
    mutable std::map<std::pair<std::string, DevicePortKey>, std::string> warnedNames_;  // (device id, port) -> names
};
