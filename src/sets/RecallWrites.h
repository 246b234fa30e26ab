#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/IPv4.h"

class IDeviceController;
class INetworkController;
class UIDevice;
struct ResolvedDevice;

// The write side of a recall: which device operation each saved setting takes, in which order, and the
// outcome entries the writes report. One RecallWriter serves one recall on the thread that runs it; it
// holds no lock of its own and calls the device and network controllers (never under the tick lock).
namespace ks::sets {

// The settings still to be written, per stable device id, each set in ascending path order. A path
// covers itself and every path below it ("ports.1" covers "ports.1.x", never "ports.10").
class PendingPaths {
public:
    void create(const std::string& stableId) { devices_[stableId]; }
    void add(const std::string& stableId, const std::string& path) { devices_[stableId].insert(path); }
    void drop(const std::string& stableId) { devices_.erase(stableId); }
    bool hasDevice(const std::string& stableId) const { return devices_.contains(stableId); }
    bool emptyFor(const std::string& stableId) const;
    bool pending(const std::string& stableId, const std::string& path) const;
    void consume(const std::string& stableId, const std::string& path);
    // By stable id, paths in ascending order.
    const std::map<std::string, std::set<std::string>>& all() const { return devices_; }

private:
    std::map<std::string, std::set<std::string>> devices_;
};

// One outcome entry {stableDeviceId, field, status, message} appended to `outcomes` (an array); returns
// the entry so that a caller can add to it.
nlohmann::json& appendOutcome(nlohmann::json& outcomes, const std::string& stableDeviceId, const std::string& field,
                              const std::string& status, const std::string& message);

// The fingerprint of an imported plan's review entries against the live `devices`: what its "changes"
// entries depend on (identity, universes, address, mode, label of each device), hashed. Stable for the
// life of the process only.
std::string mvrReviewFingerprint(const nlohmann::json& reviewEntries, const nlohmann::json& liveDevices);

// The port write of one saved port entry, or nothing when its index or universe does not fit the 16 bits
// the device takes (a negative universe is left out, not refused). A member of the wrong JSON type
// raises the library's type error.
struct PortWrite {
    std::uint16_t index = 0;
    std::optional<std::string> name;
    std::optional<std::uint16_t> universe;
    std::optional<bool> sacn;
};
std::optional<PortWrite> portWrite(const nlohmann::json& port);

// The address write of a comparable configuration, or nothing when it names no usable address.
struct NetworkWrite {
    bool dhcp = false;
    IPv4 address{};
    IPv4 mask{};
    std::optional<IPv4> gateway{};
};
std::optional<NetworkWrite> networkWrite(const nlohmann::json& configuration);

inline constexpr const char* kCommandFailed =
    "The device did not confirm the change. Check its connection and try again.";
inline constexpr const char* kChangeAccepted = "Change accepted";

// The write steps of one recall. `openRigId` is requireRigId of the service (raising when no Rig is
// open); `startRig` the Rig the recall began in.
class RecallWriter {
public:
    // `devices` may be null (no device command front end): then only the topology can be restored.
    // `handingOver`, when set, is called with a device's stable id just before a write to it is handed
    // over (for a reordered port: the node and every device of its chain), whatever the write's outcome.
    RecallWriter(IDeviceController* devices, INetworkController& network, std::function<std::string()> openRigId,
                 std::string startRig, nlohmann::json& outcomes, PendingPaths& pending,
                 std::function<void(const std::string&)> handingOver = {});

    // Why the live device cannot be written now, or nothing: another Rig is open, or it is read-only.
    std::optional<std::string> deviceGuard(const UIDevice& device) const;

    // The device writes of one changed device, in their fixed order, from the comparable configuration.
    void writeDevice(const std::string& stableId, const std::shared_ptr<const UIDevice>& live,
                     const ResolvedDevice& resolved, const nlohmann::json& configuration);
    // The saved device order on ports, from the comparison's topology chains, in one reorder call.
    void restoreTopology(const nlohmann::json& chains, bool selectionInForce);
    // The address writes of every "changed" device of the comparison, last of all.
    void writeNetworks(const nlohmann::json& comparisonDevices, const nlohmann::json& savedDevices);

private:
    // One write: the guard again, the call, its outcome; the paths are consumed whatever happens.
    nlohmann::json* runCommand(const std::string& stableId, const std::shared_ptr<const UIDevice>& live,
                               const std::string& field, const std::vector<std::string>& consumed,
                               const std::function<bool()>& write);
    void writePorts(const std::string& stableId, const std::shared_ptr<const UIDevice>& live,
                    const ResolvedDevice& resolved, const nlohmann::json& ports);
    void writeGatewaySections(const std::string& stableId, const std::shared_ptr<const UIDevice>& live,
                              const ResolvedDevice& resolved, const nlohmann::json& kaldor);
    void writeNetwork(const std::string& stableId, const std::shared_ptr<const UIDevice>& live,
                      const ResolvedDevice& resolved, const nlohmann::json& configuration);

    IDeviceController* devices_;
    INetworkController& network_;
    std::function<std::string()> openRigId_;
    std::string startRig_;
    nlohmann::json& outcomes_;
    PendingPaths& pending_;
    std::function<void(const std::string&)> handingOver_;
};

} // namespace ks::sets
