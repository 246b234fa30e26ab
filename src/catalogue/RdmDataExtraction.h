#pragma once
#include <cstdint>
#include <string>

#include "catalogue/ProtocolData.h"

class RdmDevice;
class UnifiedDevice;

// The RDM section of a device snapshot, from the unified device's RDM record: labels, counters and the
// personality, slot, sensor and network-interface records a fixture's detail page shows. Reads the record
// in place: call it where the record may be read (under the tick lock, as the network updater does).
// Pure: no state, nothing sent, any thread under that condition.
//
// A device without an RDM record gives a section with every member empty.
ProtocolData extractRdmData(const UnifiedDevice& device);
// The same from the record itself; `seenOverArtNet` withholds the node type (the Art-Net section
// gives it).
ProtocolData extractRdmData(const RdmDevice& record, bool seenOverArtNet);

// The maker text of a device: the registered name of its ESTA manufacturer id; for an id the table
// lacks, the manufacturer label the device reported (as given, made valid UTF-8 and trimmed); without
// one, EstaManId::to_string's "Unknown (0x…)".
std::string manufacturerText(uint16_t estaId, const std::string& reportedLabel = {});

namespace rdm {

// Sensor scale factor of an E1.20 unit prefix: 10^-1, -2, -3, -6, -9, -12, -15, -18, -21, -24 for
// prefixes 1-10 (deci to yocto), 10^1, 2, 3, 6, 9, 12, 15, 18, 21, 24 for 17-26 (deca to yotta), else 1.
double sensorPrefixFactor(uint8_t prefix);
// The English names of the sensor type, unit and prefix codes, and the short display unit.
std::string sensorTypeLabel(uint8_t type);
std::string sensorUnitLabel(uint8_t unit);
std::string sensorDisplayUnit(uint8_t unit);
std::string sensorPrefixLabel(uint8_t prefix);

}  // namespace rdm
