#pragma once
#include <cstdint>
#include <string>

class INetworkManagers;
class UnifiedDevice;

// Writes an identify state into every protocol record of the unified device at once, so lists show the
// new state before the next poll: the RDM record's identify flag, the Art-Net node's Status1 indicator
// bits (01 locate when on, 11 normal when off), the LLRP record's identify flag and the gateway record's
// identify state (2 on, 0 off: any non-zero input counts as on). Nothing for a null
// device. The caller holds the tick lock.
void reflectIdentifyAcrossProtocols(UnifiedDevice* device, uint8_t identify);

// The same for the device with this id text, looked up again in the unified device model (a device
// that vanished since the command was built is skipped: false). Takes the owner-aware tick lock, so it
// may run inside a completion callback that already holds it.
bool reflectIdentifyByDeviceId(INetworkManagers* networkManagers, const std::string& deviceId, uint8_t identify);
