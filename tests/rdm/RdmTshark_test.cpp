// Every frame kind this code writes, wrapped in ArtRdm and decoded by Wireshark's dissectors.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "rdm/RdmDeviceDescriptionHandlers.h"
#include "rdm/RdmDmxSetupHandlers.h"
#include "rdm/RdmNetworkInterfaceHandlers.h"
#include "rdm/RdmSensorHandlers.h"
#include "RdmTestSupport.h"
#include "support/Peers.h"

using namespace rdm_test;
using rdm::RDMCommandClass;
using rdm::RDMParameterID;

namespace {

using Buffer = std::array<uint8_t, rdm::kMaxMessageSize>;

// One frame to be decoded and what tshark should print for it. Entry i of the collected list
// becomes packet i of the capture and then line i of tshark's output, so position alone ties the
// three together. The message is an owned copy, because the buffers that frames are built in get
// reused.
struct Expected {
    std::string what;
    Frame message;  // the RDM message from its start code
    std::vector<std::pair<std::string, std::string>> fields;  // tshark field -> value (all occurrences, ",")
};

// ArtRdm (Art-Net 4): ID, OpCode 0x8300 (little-endian), protocol 14, RDM version 1, filler, 7 spares,
// net, command, address, then the RDM message without its start code.
Frame artRdm(const Frame& message) {
    // These 14 bytes cover everything up to the filler. The opcode goes low byte first (0x00,
    // 0x83), while the protocol version goes high byte first (0, 14).
    Frame packet = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x83, 0, 14, 0x01, 0};
    // Seven spares plus net, command and address, all zero, bring the header to 14 + 7 + 3 = 24
    // bytes.
    packet.resize(packet.size() + 7 + 3, 0);
    // Skipping the start code needs a message of at least one byte; Collector::add refuses empty
    // ones. A 26-byte RDM message gives a packet of 24 + 25 = 49 bytes.
    packet.insert(packet.end(), message.begin() + 1, message.end());
    return packet;
}

// Copies the value in the host's byte order. That suits pcap headers, whose reader learns the
// order from the magic number, but not the network headers, which are spelled out byte by byte.
void put16(std::ostream& out, uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); }
void put32(std::ostream& out, uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); }

// A classic pcap of Ethernet/IPv4/UDP datagrams from 10.0.0.1:6454 to 10.0.0.2:6454.
void writePcap(const std::string& path, const std::vector<Frame>& payloads) {
    std::ofstream out(path, std::ios::binary);
    // The magic number must come first: from it the reader recognises the byte order of the header
    // fields that follow and that timestamps are in microseconds.
    put32(out, 0xa1b2c3d4);
    // Format version 2.4, major before minor.
    put16(out, 2);
    put16(out, 4);
    // Time zone offset and timestamp accuracy, both customarily zero.
    put32(out, 0);
    put32(out, 0);
    // Snapshot length: the longest packet the file may hold in full.
    put32(out, 65535);
    // Link type 1 is Ethernet, so decoding starts at the MAC header built below.
    put32(out, 1);
    // Packets get the times 1 s, 2 s, 3 s and so on, in the order of the payloads.
    uint32_t second = 1;
    for (const Frame& payload : payloads) {
        // Broadcast destination, a locally administered source address and EtherType 0x0800 for
        // IPv4: 14 bytes.
        Frame packet = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00};
        // Each length counts its own header. A 49-byte payload gives a UDP length of 57, an IP
        // length of 77 and a packet of 91 bytes.
        const uint16_t udpLength = static_cast<uint16_t>(8 + payload.size());
        const uint16_t ipLength = static_cast<uint16_t>(20 + udpLength);
        // 0x45 means IPv4 with a header of five 32-bit words, the 20 bytes counted above. 64 is
        // the time to live, and 17 marks the content as UDP.
        const Frame ip = {0x45, 0, uint8_t(ipLength >> 8), uint8_t(ipLength), 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1,
                          10, 0, 0, 2};
        packet.insert(packet.end(), ip.begin(), ip.end());
        // 0x1936 is 6454, the Art-Net port by which Wireshark picks its dissector. A UDP checksum
        // of zero means over IPv4 that none was computed.
        const Frame udp = {0x19, 0x36, 0x19, 0x36, uint8_t(udpLength >> 8), uint8_t(udpLength), 0, 0};
        packet.insert(packet.end(), udp.begin(), udp.end());
        packet.insert(packet.end(), payload.begin(), payload.end());
        // Record header: seconds, microseconds, captured length, original length. The two lengths
        // are equal because no packet is cut short.
        put32(out, second++);
        put32(out, 0);
        put32(out, static_cast<uint32_t>(packet.size()));
        put32(out, static_cast<uint32_t>(packet.size()));
        out.write(reinterpret_cast<const char*>(packet.data()), static_cast<std::streamsize>(packet.size()));
    }
}

// Runs a shell command and returns its whole standard output. The exit status is not passed on, so
// a failure shows only as missing output, which the test notices when it counts lines.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char chunk[4096];
    size_t n;
    // The chunk is not null-terminated, so exactly the n bytes read are appended. A short read is
    // normal for a pipe; only 0 ends the loop.
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    // Waits for the command to end, so the caller may delete the capture as soon as run() returns.
    pclose(pipe);
    return output;
}

// Keeps empty fields, since a column's position is its meaning. An empty line gives no parts at
// all.
std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    // getline reports no empty last field. For "a", tab, tab it yields "a" and "", and this adds
    // the third, empty part.
    if (!line.empty() && line.back() == separator)
        parts.push_back("");
    return parts;
}

// Holds both ends of the conversation: requests are built from the controller stack and answered
// by the device stack, in memory. Each frame is recorded in the order it would travel.
struct Collector {
    Stack device{kDeviceUid};
    Stack controller{kControllerUid};
    std::vector<Expected> frames;

    // The device record is filled before any request is answered, because the expected answer
    // values in the test rest on it.
    Collector() { fillDevice(device.store.getLocalDevice()); }

    // Records one frame. A failed assertion returns from this helper only, so the test carries on
    // without that frame.
    void add(std::string what, std::span<const uint8_t> message,
             std::vector<std::pair<std::string, std::string>> fields = {}) {
        // An empty span means there is no message to decode, and artRdm() could not skip its start
        // code.
        ASSERT_FALSE(message.empty()) << what;
        // Copies the bytes out of the span, which views a buffer that the next request overwrites
        // or that ends with the caller's scope.
        frames.push_back({std::move(what), Frame(message.begin(), message.end()), std::move(fields)});
    }

    // The request and the device's answer to it.
    void exchange(const std::string& what, std::span<const uint8_t> request,
                  std::vector<std::pair<std::string, std::string>> requestFields,
                  std::vector<std::pair<std::string, std::string>> answerFields) {
        // Recorded before the device is asked, so the request is still decoded when the answer
        // fails one of the checks below.
        add(what + " request", request, std::move(requestFields));
        ReplyBuffer reply;
        ASSERT_TRUE(device.answer(request, reply)) << what;
        // A refusal would also decode as a well-formed frame, so the answer must be an ACK before
        // its fields are worth comparing.
        ASSERT_TRUE(reply.isAck()) << what;
        add(what + " answer", reply.replyBytes(), std::move(answerFields));
    }
};

}  // namespace

TEST(RdmTshark, EveryFrameKindDecodesCleanly) {
    // Checked before anything is built, since the whole test rests on running tshark. An empty
    // reason lets it go ahead.
    if (const std::string reason = korvtest::missingProgram({"tshark"}); !reason.empty()) KORV_NEEDS_PEER(reason);

    Collector c;
    RdmControllerManager& m = c.controller.manager;
    const RdmDeviceInfoManager& s = c.controller.store;
    const RdmUid to = kDeviceUid;
    // One buffer serves the requests below. A built request is valid only until the next one is
    // built, which is enough because exchange() answers and copies it at once.
    Buffer b{};

    // Expected values are text in tshark's own format for the field: the model ID in four hex
    // digits, the footprint in decimal. The footprint of 12 has to agree with the twelve slots
    // listed under SLOT_INFO.
    c.exchange("DEVICE_INFO", RdmDeviceInfoHandler::buildRequest(to, s, b, 1), {},
               {{"rdm.pd.device_model_id", "0x0a0b"}, {"rdm.pd.product_cat", "0x0101"},
                {"rdm.pd.software_version_id", "0x01020304"}, {"rdm.pd.dmx_footprint", "12"},
                {"rdm.pd.dmx_pers_current", "2"}, {"rdm.pd.dmx_pers_total", "2"},
                {"rdm.pd.dmx_start_address", "511"}, {"rdm.pd.sensor_count", "2"}});
    // The GET answer and the SET request are decoded into different fields: identify_device.state
    // here, plain identify_device in the next exchange.
    c.exchange("IDENTIFY_DEVICE", m.buildGetIdentifyRequest(to, b), {}, {{"rdm.pd.identify_device.state", "0x01"}});
    // An empty answer list means no parameter fields are compared. Class, PID, length, checksum
    // and malformed state are still tested for the answer.
    c.exchange("SET IDENTIFY_DEVICE", RdmIdentifyHandler::instance().buildSetRequest(to, s, b, 2, 1),
               {{"rdm.pd.identify_device", "0x01"}}, {});
    // 32 characters is the longest label RDM allows, so this covers a text field that is filled to
    // the end.
    c.exchange("DEVICE_LABEL", m.buildGetDeviceLabelRequest(to, b), {},
               {{"rdm.pd.device_label", std::string(32, 'L')}});
    c.exchange("SET DEVICE_LABEL", m.buildSetDeviceLabelRequest(to, b, makeRdmLabel(std::string(32, 'L'))),
               {{"rdm.pd.device_label", std::string(32, 'L')}}, {});
    c.exchange("DEVICE_MODEL_DESCRIPTION", m.buildGetDeviceModelDescriptionRequest(to, b), {},
               {{"rdm.pd.device_model_description", "Wash 7"}});
    c.exchange("MANUFACTURER_LABEL", m.buildGetManufacturerLabelRequest(to, b), {},
               {{"rdm.pd.manu_label", "Korv Lighting"}});
    c.exchange("SOFTWARE_VERSION_LABEL", m.buildGetSoftwareVersionLabelRequest(to, b), {},
               {{"rdm.pd.software_version.label", "1.2.3"}});
    c.exchange("BOOT_SOFTWARE_VERSION_ID", m.buildGetBootSoftwareVersionIdRequest(to, b), {},
               {{"rdm.pd.boot_software_version.id", "0xdeadbeef"}});
    c.exchange("BOOT_SOFTWARE_VERSION_LABEL", m.buildGetBootSoftwareVersionLabelRequest(to, b), {},
               {{"rdm.pd.boot_software_version.label", "boot 9"}});
    // Repeated fields come back joined by commas, in message order, so two IDs become one string.
    c.exchange("PRODUCT_DETAIL_ID_LIST", RdmProductDetailIdListHandler::buildGetRequest(to, s, b, 3), {},
               {{"rdm.pd.product_detail_id_list", "0x0401,0x0900"}});
    c.exchange("FACTORY_DEFAULTS", m.buildGetFactoryDefaultsRequest(to, b), {}, {{"rdm.pd.factory_defaults", "1"}});
    // The SET must leave the values used here alone: later answers still expect personality 2 and
    // start address 511.
    c.exchange("SET FACTORY_DEFAULTS", RdmFactoryDefaultsHandler::instance().buildSetRequest(to, s, b, 4, true), {},
               {});
    c.exchange("LANGUAGE_CAPABILITIES", RdmLanguageCapabilitiesHandler::buildGetRequest(to, s, b, 5), {},
               {{"rdm.pd.language_code", "en,de"}});
    // Derived from the device's own list instead of being written out, so a newly supported
    // parameter needs no change here. The PIDs 0x0050 and 0x0051 would give "0x0050,0x0051".
    std::string supported;
    for (auto pid : c.device.store.copyLocalSupportedParameters())
        supported += fmt::format("{}0x{:04x}", supported.empty() ? "" : ",", static_cast<uint16_t>(pid));
    c.exchange("SUPPORTED_PARAMETERS", RdmSupportedParametersHandler::buildGetRequest(to, s, b, 6), {},
               {{"rdm.pd.parameter.id", supported}});
    c.exchange("DMX_PERSONALITY", RdmPersonalityHandler::buildGetRequest(to, s, b, 7), {},
               {{"rdm.pd.dmx_pers_current", "2"}, {"rdm.pd.dmx_pers.count", "2"}});
    // Sets the personality that the GET above has just reported, so the device stays as the later
    // checks expect it.
    c.exchange("SET DMX_PERSONALITY", RdmPersonalityHandler::buildSetRequest(to, s, b, 8, 2),
               {{"rdm.pd.dmx_pers.nr", "2"}}, {});
    c.exchange("DMX_PERSONALITY_DESCRIPTION", RdmDmxPersonalityDescriptionHandler::buildGetRequest(to, s, b, 1, 9),
               {{"rdm.pd.dmx_pers.requested", "1"}},
               {{"rdm.pd.dmx_pers.requested", "1"}, {"rdm.pd.dmx_pers.slots", "4"}, {"rdm.pd.dmx_pers.text", "Basic"}});
    c.exchange("DMX_START_ADDRESS", m.buildGetDmxStartAddressRequest(to, b), {}, {{"rdm.pd.dmx_start_address", "511"}});
    c.exchange("SET DMX_START_ADDRESS", RdmDmxStartAddressHandler::instance().buildSetRequest(to, s, b, 10, 511),
               {{"rdm.pd.dmx_start_address", "511"}}, {});
    // One entry per slot of the footprint. The label IDs count up with the slot, from 0x0200 for
    // slot 0 to 0x020b for slot 11.
    c.exchange("SLOT_INFO", RdmSlotInfoHandler::buildGetRequest(to, s, b, 11), {},
               {{"rdm.pd.slot_offset", "0,1,2,3,4,5,6,7,8,9,10,11"}, {"rdm.pd.slot_type", "0,1,1,1,1,1,1,1,1,1,1,1"},
                {"rdm.pd.slot_label_id", "0x0200,0x0201,0x0202,0x0203,0x0204,0x0205,0x0206,0x0207,0x0208,0x0209,0x020a,0x020b"}});
    c.exchange("SLOT_DESCRIPTION", RdmSlotDescriptionHandler::buildGetRequest(to, s, b, 3, 12),
               {{"rdm.pd.slot_nr", "3"}}, {{"rdm.pd.slot_nr", "3"}, {"rdm.pd.slot_description", "Slot 3"}});
    // The defaults are ten times the slot number, so a skipped or swapped entry changes the
    // string.
    c.exchange("DEFAULT_SLOT_VALUE", RdmDefaultSlotValueHandler::buildGetRequest(to, s, b, 13), {},
               {{"rdm.pd.slot_value", "0,10,20,30,40,50,60,70,80,90,100,110"}});
    // A manufacturer-specific parameter: no field values are listed, and the general checks alone
    // apply.
    c.exchange("calibration", m.buildGenericRequest(to, b, RDMCommandClass::GET_COMMAND,
                                                    RDMParameterID::MANUFACTURER_CALIBRATION, {}),
               {}, {});
    const uint8_t calibration[1] = {3};
    c.exchange("SET calibration", m.buildGenericRequest(to, b, RDMCommandClass::SET_COMMAND,
                                                        RDMParameterID::MANUFACTURER_CALIBRATION, calibration),
               {}, {});
    // 100000 does not fit in 16 bits, so the full 32-bit counter has to be written and decoded.
    c.exchange("DEVICE_HOURS", m.buildGetDeviceHoursRequest(to, b), {}, {{"rdm.pd.device_hours", "100000"}});
    c.exchange("SET DEVICE_HOURS", RdmDeviceHoursHandler::instance().buildSetRequest(to, s, b, 14, 100000),
               {{"rdm.pd.device_hours", "100000"}}, {});
    c.exchange("LAMP_HOURS", m.buildGetLampHoursRequest(to, b), {}, {{"rdm.pd.lamp_hours", "2000"}});
    c.exchange("SET LAMP_HOURS", RdmLampHoursHandler::instance().buildSetRequest(to, s, b, 15, 2000),
               {{"rdm.pd.lamp_hours", "2000"}}, {});
    c.exchange("LAMP_STRIKES", m.buildGetLampStrikesRequest(to, b), {}, {{"rdm.pd.lamp_strikes", "77"}});
    c.exchange("SET LAMP_STRIKES", RdmLampStrikesHandler::instance().buildSetRequest(to, s, b, 16, 77),
               {{"rdm.pd.lamp_strikes", "77"}}, {});
    c.exchange("LAMP_STATE", m.buildGetLampStateRequest(to, b), {}, {{"rdm.pd.lamp_state", "0x02"}});
    c.exchange("SET LAMP_STATE", RdmLampStateHandler::instance().buildSetRequest(to, s, b, 17, 2),
               {{"rdm.pd.lamp_state", "0x02"}}, {});
    c.exchange("LAMP_ON_MODE", m.buildGetLampOnModeRequest(to, b), {}, {{"rdm.pd.lamp_on_mode", "0x03"}});
    c.exchange("SET LAMP_ON_MODE", RdmLampOnModeHandler::instance().buildSetRequest(to, s, b, 18, 3),
               {{"rdm.pd.lamp_on_mode", "0x03"}}, {});
    c.exchange("DEVICE_POWER_CYCLES", m.buildGetDevicePowerCyclesRequest(to, b), {},
               {{"rdm.pd.device_power_cycles", "4242"}});
    c.exchange("SET DEVICE_POWER_CYCLES", RdmDevicePowerCyclesHandler::instance().buildSetRequest(to, s, b, 19, 4242),
               {{"rdm.pd.device_power_cycles", "4242"}}, {});
    // The minimum of -40 travels as 0xFFD8 and shows that the range is handled as signed.
    c.exchange("SENSOR_DEFINITION", RdmSensorDefinitionHandler::buildGetRequest(to, s, b, 0, 20),
               {{"rdm.pd.sensor.nr", "0"}},
               {{"rdm.pd.sensor.nr", "0"}, {"rdm.pd.sensor_unit", "0x01"}, {"rdm.pd.sensor.range.min_value", "-40"},
                {"rdm.pd.sensor.range.max_value", "150"}, {"rdm.pd.sensor.normal.max_value", "60"},
                {"rdm.pd.sensor.recorded_value_support", "0x03"}, {"rdm.pd.sensor.description", "Head temperature"}});
    // Asked before the two SETs below, which act on the stored values of the same sensor.
    c.exchange("SENSOR_VALUE", RdmSensorValueHandler::buildGetRequest(to, s, b, 0, 21), {{"rdm.pd.sensor.nr", "0"}},
               {{"rdm.pd.sensor.nr", "0"}, {"rdm.pd.sensor.value.present", "42"},
                {"rdm.pd.sensor.value.lowest", "20"}, {"rdm.pd.sensor.value.highest", "55"},
                {"rdm.pd.sensor.value.recorded", "40"}});
    // Sensor number 0xFF addresses all sensors at once. The answer repeats 255 and reports a
    // present value of 0.
    c.exchange("SET SENSOR_VALUE", RdmSensorValueHandler::buildSetRequest(to, s, b, 0xFF, 22),
               {{"rdm.pd.sensor.nr", "255"}}, {{"rdm.pd.sensor.nr", "255"}, {"rdm.pd.sensor.value.present", "0"}});
    // The dissector decodes no data for this request, so the sensor number cannot be compared as a
    // field.
    c.exchange("SET RECORD_SENSORS", RdmRecordSensorsHandler::buildSetRequest(to, s, b, 0, 23), {}, {});
    // The device has to go on answering after this, since many exchanges follow.
    c.exchange("SET RESET_DEVICE", RdmResetDeviceHandler::buildSetRequest(to, s, b, 0xFF, 24),
               {{"rdm.pd.reset_device", "0xff"}}, {});
    // Added without an answer: only the request's form is tested. The last argument, 3, has to
    // appear as the sub-device.
    c.add("QUEUED_MESSAGE request", m.buildGetQueuedMessageRequest(to, b, rdm::StatusType::STATUS_ERROR, std::nullopt, 3),
          {{"rdm.pd.queued_message.status", "0x04"}, {"rdm.sd", "3"}});

    // E1.37-2: network interfaces and the host name.
    c.exchange("LIST_INTERFACES", RdmListInterfacesHandler::buildGetRequest(to, s, b, 0, 25), {},
               {{"rdm.pd.list_interfaces.interface_identifier", "1,7"},
                {"rdm.pd.list_interfaces.interface_hardware_type", "1,71"}});
    c.exchange("INTERFACE_LABEL", RdmInterfaceLabelHandler::buildGetRequest(to, s, b, 1, 26),
               {{"rdm.pd.interface_label.interface_identifier", "1"}},
               {{"rdm.pd.interface_label.interface_identifier", "1"}, {"rdm.pd.interface_label.label", "eth0"}});
    c.exchange("INTERFACE_LABEL full", RdmInterfaceLabelHandler::buildGetRequest(to, s, b, 7, 27), {},
               {{"rdm.pd.interface_label.interface_identifier", "7"},
                {"rdm.pd.interface_label.label", std::string(32, 'W')}});
    c.exchange("INTERFACE_HARDWARE_ADDRESS_TYPE1", RdmInterfaceHardwareAddressHandler::buildGetRequest(to, s, b, 1, 28),
               {{"rdm.pd.hardware_address_type1.interface_identifier", "1"}},
               {{"rdm.pd.hardware_address_type1.interface_identifier", "1"},
                {"rdm.pd.hardware_address_type1.hardware_address", "02:00:00:12:34:56"}});
    c.exchange("IPV4_DHCP_MODE", RdmIpv4DhcpModeHandler::buildGetRequest(to, s, b, 1, 29),
               {{"rdm.pd.dhcp_mode.interface_identifier", "1"}},
               {{"rdm.pd.dhcp_mode.interface_identifier", "1"}, {"rdm.pd.dhcp_mode.enabled", "1"}});
    // Switches DHCP off on interface 7 only, so the current address of interface 1 can still be
    // expected with a DHCP status of 1.
    c.exchange("SET IPV4_DHCP_MODE", RdmIpv4DhcpModeHandler::buildSetRequest(to, s, b, 7, 0, 30),
               {{"rdm.pd.dhcp_mode.interface_identifier", "7"}, {"rdm.pd.dhcp_mode.enabled", "0"}}, {});
    // Interface identifiers are 32 bits, high byte first, so these four bytes are interface 7.
    const uint8_t wireless[4] = {0, 0, 0, 7};
    c.exchange("IPV4_ZEROCONF_MODE", m.buildGenericRequest(to, b, RDMCommandClass::GET_COMMAND,
                                                           RDMParameterID::IPV4_ZEROCONF_MODE, wireless),
               {{"rdm.pd.zeroconf_mode.interface_identifier", "7"}},
               {{"rdm.pd.zeroconf_mode.interface_identifier", "7"}, {"rdm.pd.zeroconf_mode.enabled", "1"}});
    c.exchange("IPV4_CURRENT_ADDRESS", RdmIpv4CurrentAddressHandler::buildGetRequest(to, s, b, 1, 31),
               {{"rdm.pd.current_address.interface_identifier", "1"}},
               {{"rdm.pd.current_address.interface_identifier", "1"},
                {"rdm.pd.current_address.ipv4_address", "10.0.0.23"},
                {"rdm.pd.current_address.netmask", "24"},
                {"rdm.pd.current_address.dhcp_status", "1"}});
    // Has to precede the SET below, which gives the same interface another address and mask.
    c.exchange("IPV4_STATIC_ADDRESS", RdmIpv4StaticAddressHandler::buildGetRequest(to, s, b, 7, 32),
               {{"rdm.pd.static_address.interface_identifier", "7"}},
               {{"rdm.pd.static_address.interface_identifier", "7"},
                {"rdm.pd.static_address.ipv4_address", "192.168.7.9"},
                {"rdm.pd.static_address.netmask", "16"}});
    // The address is passed as one integer with the first octet on top: 0xAC, 0x10, 0x0A, 0x0B
    // read as 172, 16, 10, 11. The mask is a prefix length, here 12 bits.
    c.exchange("SET IPV4_STATIC_ADDRESS",
               RdmIpv4StaticAddressHandler::buildSetRequest(to, s, b, 7, 0xAC100A0B, 12, 33),
               {{"rdm.pd.static_address.interface_identifier", "7"},
                {"rdm.pd.static_address.ipv4_address", "172.16.10.11"},
                {"rdm.pd.static_address.netmask", "12"}},
               {});
    c.exchange("IPV4_DEFAULT_ROUTE", m.buildGenericRequest(to, b, RDMCommandClass::GET_COMMAND,
                                                           RDMParameterID::IPV4_DEFAULT_ROUTE, {}),
               {},
               {{"rdm.pd.ipv4_default_route.interface_identifier", "1"},
                {"rdm.pd.ipv4_default_route.default_route", "10.0.0.1"}});
    c.exchange("SET INTERFACE_APPLY_CONFIGURATION",
               RdmInterfaceApplyConfigurationHandler::buildSetRequest(to, s, b, 7, 34),
               {{"rdm.pd.interface_apply_configuration.interface_identifier", "7"}}, {});
    c.exchange("SET INTERFACE_RELEASE_DHCP", m.buildGenericRequest(to, b, RDMCommandClass::SET_COMMAND,
                                                                   RDMParameterID::INTERFACE_RELEASE_DHCP,
                                                                   std::array<uint8_t, 4>{0, 0, 0, 1}),
               {{"rdm.pd.interface_release_dhcp.interface_identifier", "1"}}, {});
    c.exchange("DNS_HOSTNAME", m.buildGetDnsHostnameRequest(to, b), {}, {{"rdm.pd.dns_hostname", "spot-7"}});
    c.exchange("SET DNS_HOSTNAME", RdmDnsHostnameHandler::instance().buildSetRequest(to, s, b, 35, [] {
                   RdmHostname name{};
                   // Copies exactly the 22 characters without a terminator; name{} has already
                   // zeroed the rest.
                   std::memcpy(name.data(), "fixture-12.stage.local", 22);
                   return name;
               }()),
               {}, {});

    // E1.37-4: the dissector knows no FTC PIDs, so only the framing is checked here.
    c.exchange("FTC_FILELIST", m.buildGenericRequest(to, b, RDMCommandClass::GET_COMMAND, RDMParameterID::FTC_FILELIST, {}),
               {}, {});
    const uint8_t query[6] = {0, 1, 0x01, 0x00, 0x00, 0x02};
    c.exchange("FTC_INITIATE", m.buildGenericRequest(to, b, RDMCommandClass::GET_COMMAND, RDMParameterID::FTC_INITIATE,
                                                     query),
               {}, {});

    // ACK_TIMER and a NACK with every reason.
    const Frame request = makeRequest(RDMCommandClass::GET_COMMAND, 0x0082);
    // Added by hand because exchange() accepts plain ACK answers only. The data 0x000A is 10,
    // which RDM counts in tenths of a second, so one second.
    c.add("ACK_TIMER", makeFrame(kDeviceUid, kControllerUid, RDMCommandClass::GET_COMMAND_RESPONSE, 0x0082,
                                 bytes({0x00, 0x0A}), 1),
          {{"rdm.pd.ack_timer.estimated_response_time", "10"}});
    // Twelve frames, reasons 0 to 11. The expected code is four hex digits, so reason 11 becomes
    // "0x000b".
    for (uint16_t reason = 0; reason <= 11; ++reason) {
        std::array<uint8_t, rdm::kMaxMessageSize> nack{};
        auto& reply = rdm::writeNackReply(*RdmPacketMembers::over(request.data()), nack.data(),
                                          static_cast<rdm::ResponseNACKReasonCode>(reason));
        // The checksum goes on last, and size() is taken after it, so that the recorded frame
        // includes it.
        reply.appendChecksum();
        c.add("NACK " + std::to_string(reason), {nack.data(), reply.size()},
              {{"rdm.pd.nack_reason.code", fmt::format("0x{:04x}", reason)}});
    }

    // The device's refusal of a sub-device it lacks names the sub-device it was asked for.
    {
        Frame asked = makeFrame(kControllerUid, kDeviceUid, RDMCommandClass::GET_COMMAND, 0x0082, {}, 0, 16);
        RdmPacketMembers::over(asked.data())->setSubDevice(5);
        // The RDM checksum sums the bytes before it, so it is written again once the sub-device
        // has changed.
        RdmPacketMembers::over(asked.data())->appendChecksum();
        ReplyBuffer reply;
        // A refusal is still a reply, so answer() returns true here. exchange() would reject it
        // for not being an ACK.
        ASSERT_TRUE(c.device.answer(asked, reply));
        c.add("sub-device 5 request", asked, {{"rdm.sd", "5"}});
        c.add("sub-device 5 answer", reply.replyBytes(), {{"rdm.sd", "5"}, {"rdm.pd.nack_reason.code", "0x0009"}});
    }

    // Decode them all.
    char dirTemplate[] = "/tmp/korv-rdm-tshark-XXXXXX";
    // mkdtemp() replaces the X characters in place, which is why the template is a writable array
    // and not a pointer to a literal.
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string pcap = dir + "/rdm.pcap";
    std::vector<Frame> payloads;
    for (const auto& frame : c.frames)
        payloads.push_back(artRdm(frame.message));
    writePcap(pcap, payloads);

    // These columns are asked for on every frame and take the indexes 0 to 6. Fields named by
    // single frames follow from 7.
    std::vector<std::string> columns = {"rdm.cc", "rdm.pid", "rdm.rt", "rdm.checksum.status", "_ws.malformed",
                                        "_ws.expert.severity", "rdm.pdl"};
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < columns.size(); ++i)
        index[columns[i]] = i;
    // A field used by several frames gets one column: emplace() refuses the duplicate, so nothing
    // is pushed. For a new field the index is the size before the push, which is where it lands.
    for (const auto& frame : c.frames)
        for (const auto& [field, value] : frame.fields)
            if (index.emplace(field, columns.size()).second)
                columns.push_back(field);
    // A tab separates columns, because commas already join the repeated values within one.
    // occurrence=a prints every occurrence, and -n turns off name lookups.
    std::string command = "tshark -n -r " + pcap + " -T fields -E separator=/t -E occurrence=a -E aggregator=,";
    for (const auto& column : columns)
        command += " -e " + column;
    command += " 2>/dev/null";
    const std::string output = run(command);
    // Removed before the checks on the output, so a failure there leaves no files behind.
    std::filesystem::remove_all(dir);

    const auto lines = split(output, '\n');
    // At least, not exactly: the newline after the last row makes split() add an empty line. Too
    // few lines would put lines[i] out of range; an unknown field name ends here too, since tshark
    // then prints no rows.
    ASSERT_GE(lines.size(), c.frames.size()) << output;
    for (size_t i = 0; i < c.frames.size(); ++i) {
        const Expected& frame = c.frames[i];
        // Reads the header from the very bytes that were sent, so the general checks need no
        // expected values in the table.
        const RdmPacketMembers& message = *RdmPacketMembers::over(frame.message.data());
        auto values = split(lines[i], '\t');
        // Pads a short row with empty strings, so each column index is valid.
        values.resize(columns.size());
        auto value = [&](const std::string& field) { return values[index.at(field)]; };
        SCOPED_TRACE(frame.what + ": " + lines[i]);
        EXPECT_EQ(value("rdm.cc"), fmt::format("0x{:02x}", message.commandClass));
        EXPECT_EQ(value("rdm.pid"), fmt::format("0x{:04x}", rdm::readU16(message.parameterId)));
        // Requests and responses use the same header byte for different things, the port ID or the
        // response type, so it is compared for responses only.
        if (message.isResponse()) {
            EXPECT_EQ(value("rdm.rt"), fmt::format("0x{:02x}", message.portIdOrResponseType));
        }
        EXPECT_EQ(value("rdm.pdl"), std::to_string(message.parameterDataLength));
        EXPECT_EQ(value("_ws.malformed"), "");
        // This Wireshark's RDM dissector reads no data for two SET requests (FACTORY_DEFAULTS, which
        // this system sends with its one flag byte, and RECORD_SENSORS, whose sensor number E1.20
        // defines), so it looks for their checksum one byte early. checkMessage() and the responder
        // accepted both; every other frame must pass the dissector's own checksum test.
        const bool dissectorSkipsData = message.commandClass == 0x30 &&
                                        (message.getPid() == RDMParameterID::FACTORY_DEFAULTS ||
                                         message.getPid() == RDMParameterID::RECORD_SENSORS);
        if (dissectorSkipsData) {
            EXPECT_EQ(rdm::checkMessage(frame.message), rdm::kValid);
        } else {
            EXPECT_EQ(value("rdm.checksum.status"), "1");  // good
            // An empty severity means the dissector attached no remark to the frame, not even a
            // mild one.
            EXPECT_EQ(value("_ws.expert.severity"), "");
        }
        for (const auto& [field, expected] : frame.fields)
            EXPECT_EQ(value(field), expected) << field;
    }
}
