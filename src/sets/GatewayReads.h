#pragma once
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class IDeviceController;
class INetworkController;
class UIDevice;

// The gateway sections a comparison judges but the gateway has not reported since the server started
// (gateways report their sections on demand only), asked for before the comparison is made.
namespace ks::sets {

// How long a comparison or recall waits for the sections it asked for: the limit of a gateway section
// command (its write and read-back), so a comparison waits no longer than a write would.
inline constexpr std::chrono::milliseconds kGatewayReadLimit{10'000};

// The configuration sections of a gateway record ("settings", "dmxPorts", …) that `device` has not
// reported; empty for a device that is no gateway. With `beingWritten` (a write to the device has not
// ended) every section: those reported were read before the write, which reads them again as it ends.
std::vector<std::string> unreadGatewaySections(const UIDevice& device, bool beingWritten = false);

struct GatewayRead {
    std::string stableId;
    std::string deviceId;               // the live device's id, which the device controller resolves
    std::vector<std::string> sections;  // each held by the saved device and marked "notRead" live
};

// The reads a comparison of the saved snapshot with the live one wants: for each paired, writable
// gateway, the sections the saved device holds fields of and the live coverage marks "notRead".
std::vector<GatewayRead> wantedGatewayReads(const nlohmann::json& savedSnapshot, const nlohmann::json& liveSnapshot);

// Asks the device controller for each read and waits until every asked gateway has reported its
// sections (or is gone), at most `limit` of the process time source's monotonic clock; then lets the
// demands go. True when some read was asked for, so a live snapshot built before is stale. Holds no
// lock while it waits: the caller must hold none that the gateway reads need (the tick lock, the
// network controller's), as holding `setStateMutex()` is fine (the reads never take it).
bool readGatewaySections(const std::vector<GatewayRead>& reads, INetworkController& network,
                         IDeviceController& devices, std::chrono::milliseconds limit = kGatewayReadLimit);

} // namespace ks::sets
