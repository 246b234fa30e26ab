#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/UIDeviceSnapshot.h"
#include "rdm/RdmDevice.h"

class IFirmwareVersionLookup;
class SensorHistorySampler;
class UIDevice;
class UnifiedDevice;

namespace org::openapitools::server::model {
class ProtocolStatus;
}

// Builds the client devices from the unified device model, in two steps: extractSnapshot reads what a
// client device needs from a unified device and its protocol records (under the tick lock), and
// applySnapshot writes a snapshot into a client device (after the lock is released), choosing field by
// field which protocol's value wins.
//
// Two process-wide hooks, set by the bootstrap before the first runtime starts and cleared at shutdown
// before their objects go: the firmware catalogue (newest versions of a gateway model; without it the
// gateway's latest versions stay empty) and the sensor history sampler (without it no sensor reading is
// recorded). Both are atomic; everything else is static and stateless.
class UIDeviceFactory {
public:
    using WallTime = std::chrono::sys_time<std::chrono::microseconds>;

    static void setFirmwareCatalog(const IFirmwareVersionLookup* catalog);
    static const IFirmwareVersionLookup* firmwareCatalog();
    static void setSensorHistorySampler(SensorHistorySampler* sampler);
    // Returns once the sensor rows queued so far are written (nothing to do without a sampler): a rig's
    // delete or reset runs after it, so no row queued before is written after.
    static void flushSensorHistory();

    // Everything one refresh takes from the unified device. The caller holds the tick lock (and the
    // gateway manager's state lock when gateways are managed).
    static UIDeviceSnapshot extractSnapshot(const UnifiedDevice& device);
    // The same with the device's stable id already known (StableDeviceId::compute of it).
    static UIDeviceSnapshot extractSnapshot(const UnifiedDevice& device, std::string stableId);
    // The protocol statuses extractSnapshot takes (UIDeviceSnapshot::protocolStatuses): the most recently
    // seen record of each protocol, by name, with its state and last-seen time.
    static std::vector<org::openapitools::server::model::ProtocolStatus> extractProtocolStatuses(const UnifiedDevice& device);
    // Writes the snapshot into `device`, an unpublished copy (published devices never change). Fields the
    // snapshot does not provide keep their values, but for the DMX address, the sensors and the gateway
    // record and summary, which are cleared; a valid MAC address is never replaced; read-only once set
    // stays set. Feeds the installed sensor history sampler.
    static void applySnapshot(UIDevice& device, const UIDeviceSnapshot& snapshot);
    // For a device that applySnapshot(device, snapshot) wrote and nothing changed since: whether writing the
    // same snapshot again gives the same device, that is whether what applySnapshot reads besides the two
    // (the MAC address cache for a device without a valid MAC address, the host links of the subnet mark)
    // still gives what it gave. Asks the MAC address cache as applySnapshot does; feeds no sampler.
    static bool appliesUnchanged(const UIDevice& device, const UIDeviceSnapshot& snapshot);
    // What applySnapshot hands the installed sensor history sampler (nothing without one).
    static void observeSampledSensors(const std::string& deviceId, const UIDeviceSnapshot& snapshot);
    // A new device with the id and the snapshot's stable id, the starting values, then the snapshot.
    static std::shared_ptr<UIDevice> createFromSnapshot(const std::string& deviceId, const UIDeviceSnapshot& snapshot);
    static std::shared_ptr<UIDevice> createFromUnifiedDevice(const std::string& deviceId, const UnifiedDevice& device);
    static void updateFromUnifiedDevice(UIDevice& device, const UnifiedDevice& unified);
    // Last polled and last seen := `time`.
    static void updateDiscoveryDetails(UIDevice& device, WallTime time);
    // The same with the time's text already made (formatUtcSeconds of it): a pass stamps every device
    // with one time.
    static void updateDiscoveryDetails(UIDevice& device, const std::string& timeText);
    // The server's own controller node.
    static std::shared_ptr<UIDevice> createController(const std::string& deviceId);
    // Whether `device` is that node (its node type and model id; no discovered device carries both).
    static bool isOwnController(const UIDevice& device);
    // Whether any supported protocol (RDM, ARTNET, SACN, LLRP, RDMNET, DMX, KALDOR, SIGNET) has a record
    // in state 0 (unknown) or 1 (connected).
    static bool isUnifiedDeviceConnected(const UnifiedDevice& device);

    // The E1.20 product detail name of each id, in input order.
    static std::vector<std::string> buildProductDetailsLabels(const std::vector<uint16_t>& productDetailIds);
    // Each two-character language code as its own text, in input order, untranslated. A code that is
    // not two printable UTF-8 characters is cut like every device text (it must never break the JSON).
    static std::vector<std::string> buildLanguageCapabilitiesLabels(const std::vector<RdmLanguageCode>& codes);
};

// A wall-clock time (microseconds since the epoch) as local "%Y-%m-%dT%H:%M:%S.mmm". Empty for 0 or
// less (no log); empty with the warning "Ignoring invalid protocol timestamp" before 2000 or more than
// a day after now.
std::string formatTimestamp(int64_t wallMicros);
// A record's last-seen time (monotonic microseconds of the process time source) as formatTimestamp
// shows it: wall now − (monotonic now − lastSeen). Empty for 0 or less.
std::string formatLastSeen(int64_t monotonicMicros);

// The Sig-Net trust state, key-set name and scope of the device's Sig-Net record into `status`; unchanged
// without one.
void populateSignetStatusInfo(const UnifiedDevice& device, org::openapitools::server::model::ProtocolStatus& status);

namespace SpecialDeviceHandling {
// The gateway settings' device type (else the model description), letters and digits only, upper-cased,
// is exactly "HELIOTRAQ".
bool isHeliotraqDevice(const UIDevice& device);
// Sets read-only for such a device (never clears it); returns the answer.
bool apply(UIDevice& device);
}  // namespace SpecialDeviceHandling
