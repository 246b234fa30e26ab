#pragma once
#include <array>
#include <optional>
#include <string>

#include "sets/SnapshotFields.h"

struct ResolvedDevice;

// The rules that comparison and recall share: the recall group of a field path, which writes a resolved
// device can take, and which name field a changed device name follows. Pure functions of their
// arguments (recallFacts reads the device stores); any thread that does not hold the tick lock.
namespace ks::sets {

// The four address fields, restored together as the group "network".
inline constexpr std::array<const char*, 4> kNetworkFields = {"ipConfig", "ipAddress", "subnetMask",
                                                              "defaultGateway"};

// "network" for the address fields; "ports.<n>" for a port or a member of one; "kaldor.<section>" for a
// gateway setting; otherwise the path itself.
std::string restoreGroup(const std::string& path);

// The ways a resolved device can be written.
struct RecallFacts {
    bool rdmRecord = false;       // an RDM device record
    bool llrpRecord = false;      // an LLRP device record
    bool artNetNode = false;      // the Art-Net node record of the device
    bool artNetRdmRoute = false;  // its RDM UID is in an Art-Net node's table of devices
    bool gatewayHandle = false;   // the Kaldor gateway device object
    bool signet = false;          // the unified device supports Sig-Net
};

// The facts of a resolved device, read now: the RDM and LLRP records through their handles, and Sig-Net
// support from the unified device found again by its id under the tick lock (the resolution's pointers
// are not read). Takes the tick lock; never call it holding it.
RecallFacts recallFacts(const ResolvedDevice& device);

// Why recall cannot restore the setting at `path` on the device, or nothing when it can. `saved` and
// `current` are the comparable fields of the saved and the live device.
std::optional<std::string> recallBlocker(const RecallFacts& device, const std::string& path, const FieldMap& saved,
                                         const FieldMap& current);
std::optional<std::string> recallBlocker(const ResolvedDevice& device, const std::string& path,
                                         const FieldMap& saved, const FieldMap& current);

// The name field ("rdmDeviceLabel", then "artnetLongName", then a gateway's
// "kaldor.settings.deviceName") whose saved value the saved device name equals and whose live value
// differs or is missing: restoring it restores the name.
std::optional<std::string> nameFollows(const FieldMap& saved, const FieldMap& current);

} // namespace ks::sets
