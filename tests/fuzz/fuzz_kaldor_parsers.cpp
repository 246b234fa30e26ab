// Every gateway page parser on arbitrary reply bodies: none may crash, hang or throw.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kaldor/KaldorEnums.h"
#include "kaldor/KaldorJsonParser.h"
#include "kaldor/KaldorRecords.h"

// Copies the input into one string and hands that same text to each page parser in turn, then to
// two text helpers. Results are thrown away and nothing is caught, so an exception that escapes
// ends the run just as a crash does.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The length is passed explicitly, so a zero byte inside the input stays in the body instead
    // of ending it.
    const std::string body(reinterpret_cast<const char*>(data), size);
    using P = kaldor::KaldorJsonParser;
    (void)P::parseIndex(body);
    (void)P::parseSettings(body);
    (void)P::parseDmxPorts(body);
    (void)P::parseDmxPortStatus(body);
    (void)P::parseOutputSource(body);
    (void)P::parseOutputPorts(body);
    (void)P::parseDmxInputs(body);
    (void)P::parseDmxInputsTQ10(body);
    (void)P::parseDmxMerge(body);
    (void)P::parseIpConfig(body);
    (void)P::parseCues(body);
    (void)P::parseKaldorPresets(body);
    (void)P::parseUserPresets(body);
    (void)P::parseCueSettings(body);
    (void)P::parseCueStatus(body);
    (void)P::parseIdentify(body);
    (void)P::parseRemoteInputs(body);
    (void)P::parseRemoteInputSettings(body);
    (void)P::parseEmergencyCue(body);
    (void)P::parseNetworkPorts(body);
    (void)P::parseNetworkPortStatus(body);
    (void)P::parseNetworkVlans(body);
    (void)P::parseNetworkIgmpGroups(body);
    (void)P::parseNetworkQoS(body);
    (void)P::parseNetworkIgmp(body);
    (void)P::parseNetworkIgmps(body);
    (void)kaldor::stripLeadingZeros(body);
    // Only gives the call somewhere to write; neither the result nor this value is looked at.
    std::uint32_t seconds = 0;
    (void)kaldor::parseMinutesSeconds(body, seconds);
    return 0;
}
