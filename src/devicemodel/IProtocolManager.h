#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The discovery mode of a protocol manager. What each mode does is decided by the manager and the
// controller's discovery coordinator.
enum class ProtocolMode : uint8_t {
    Active = 0,
    Passive = 1,
    Disabled = 2,
};

// What a manager's protocolId() returns. Any other value is filed under ARTNET by the registry.
enum class ProtocolManagerId : int32_t {
    ArtNet = 0,
    Rdm = 1,
    Llrp = 2,
    Sacn = 3,
    RdmNet = 4,
    Kaldor = 5,
    SigNet = 6,
};

// The kind of a link between two devices reported by a manager. Only the parent-child link (0) exists.
enum class DeviceRelationType : uint8_t {
    ParentChild = 0,
};

// One link between two devices, named by protocol and protocol-specific id text.
struct DeviceRelationship {
    std::string parentProtocol;
    std::string parentId;
    std::string childProtocol;
    std::string childId;
    DeviceRelationType kind = DeviceRelationType::ParentChild;

    DeviceRelationship() = default;
    DeviceRelationship(const std::string& parentProtocol, const std::string& parentId,
                       const std::string& childProtocol, const std::string& childId, DeviceRelationType kind)
        : parentProtocol(parentProtocol), parentId(parentId), childProtocol(childProtocol), childId(childId),
          kind(kind) {}
};

// A protocol stack that discovers devices: it names its protocol, has a discovery mode, deals with the
// remote devices it has not heard from for too long, and can forget them all. Implementations take
// their own locks; the unified device manager calls them without holding any lock of its own.
class IProtocolManager {
public:
    virtual ~IProtocolManager() = default;
    virtual ProtocolManagerId protocolId() const = 0;
    virtual std::string getProtocolName() const = 0;
    // `now` is the current time of the process time source (microseconds).
    virtual void removeTimeoutedDevices(std::chrono::microseconds now) = 0;
    virtual void setMode(ProtocolMode mode) = 0;
    virtual ProtocolMode mode() const = 0;
    virtual void clearRemoteDevices() = 0;
    // A device of the unified model carries newUuid from now on instead of oldUuid (reassignUuid): a
    // manager that remembers devices by UUID follows it. Called without the model's lock, on the thread
    // that re-keyed the device.
    virtual void onDeviceUuidReassigned(const std::array<uint8_t, 16>& oldUuid, const std::array<uint8_t, 16>& newUuid) {
        (void)oldUuid;
        (void)newUuid;
    }
};

// A protocol manager whose devices appear in the unified device model, with queries about links.
class IUnifiedDeviceProtocolManager : public IProtocolManager {
public:
    virtual std::vector<DeviceRelationship> getDeviceRelationships() const { return {}; }
    // The two arguments are a protocol name and a device id text; every manager answers false and an
    // empty list.
    virtual bool canProvideChildrenFor(const std::string& /*protocol*/, const std::string& /*deviceId*/) const {
        return false;
    }
    virtual std::vector<std::string> getChildrenFor(const std::string& /*protocol*/,
                                                    const std::string& /*deviceId*/) const {
        return {};
    }
};
