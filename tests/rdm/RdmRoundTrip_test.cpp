// Every handled PID once around the loop: the controller side builds the request, the device side
// answers it from its local record, and the answer is dispatched back into the server's remote record.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>

#include <set>

#include "rdm/RdmDeviceDescriptionHandlers.h"
#include "rdm/RdmDmxSetupHandlers.h"
#include "rdm/RdmHandlerTable.h"
#include "rdm/RdmNetworkInterfaceHandlers.h"
#include "rdm/RdmSensorHandlers.h"
#include "RdmTestSupport.h"

using namespace rdm_test;
using rdm::RDMCommandClass;
using rdm::RDMParameterID;

namespace {

using Buffer = std::array<uint8_t, rdm::kMaxMessageSize>;

// Every field a handler fills, as text, for comparing records.
std::string describe(const RdmDevice& d, bool withSensorValues = true) {
    std::string out = fmt::format(
        "model={} cat={} desc={} mfg={} label={} sw={} swl={} boot={} bootl={} ver={},{} sub={} sensors={} id={} "
        "fd={} start={} foot={} pers={}/{} cal={} hours={} lamp={} strikes={} state={} onmode={} cycles={} slots={}",
        d.deviceModelId, d.productCategory, text(d.deviceModelDescription), text(d.manufacturerLabel),
        text(d.deviceLabel), d.softwareVersionId, text(d.softwareVersionLabel), d.bootSoftwareVersionId,
        text(d.bootSoftwareVersionLabel), d.rdmProtocolVersion[0], d.rdmProtocolVersion[1], d.subDeviceCount,
        d.sensorCount, d.identify, d.factoryDefaults, d.dmxStartAddress, d.dmxFootprint, d.currentPersonality,
        d.personalityCount, d.calibration, d.deviceHours, d.lampHours, d.lampStrikes, d.lampState, d.lampOnMode,
        d.devicePowerCycles, d.slotCount);
    for (auto id : d.productDetailIds)
        out += fmt::format(" detail={:04x}", id);
    for (auto code : d.languageCapabilities)
        out += fmt::format(" lang={}{}", code[0], code[1]);
    for (auto pid : d.supportedParameters)
        out += fmt::format(" pid={:04x}", static_cast<uint16_t>(pid));
    for (uint8_t i = 0; i < d.personalityCount; ++i)
        out += fmt::format(" p{}={}/{}", i + 1, d.personalities[i].footprint, text(d.personalities[i].description));
    for (size_t i = 0; i < d.usedSlotCount(); ++i) {
        const SlotDetails& s = d.slots[i];
        out += fmt::format(" slot={}/{}/{}/{}/{}", s.offset, s.type, s.labelId, text(s.description), s.defaultValue);
    }
    for (const auto& [number, s] : d.sensors) {
        out += fmt::format(" sensor{}={}/{}/{}/{}/{}/{}/{}/{}/{}", number, s.type, s.unit, s.prefix, s.rangeMin,
                           s.rangeMax, s.normalMin, s.normalMax, s.recordedValueSupport, s.description.data());
        if (withSensorValues)
            out += fmt::format("/{}/{}/{}/{}", s.presentValue, s.lowestValue, s.highestValue, s.recordedValue);
    }
    out += fmt::format(" host={}", std::string(d.hostname.data(), strnlen(d.hostname.data(), d.hostname.size())));
    // Zeroconf mode and default route have no controller side: they are not compared.
    for (const auto& [id, i] : d.interfaces)
        out += fmt::format(" if{}={}/{}/{:02x}/{}/{:08x}/{}", id, i.hardwareType,
                           std::string(i.label.data(), strnlen(i.label.data(), i.label.size())),
                           fmt::join(i.macAddress, ":"), i.dhcp, i.address, i.prefixLength);
    return out;
}

struct Loop {
    Stack device{kDeviceUid};
    Stack server{kControllerUid};
    int exchanges = 0;

    RdmDevice& local() { return device.store.getLocalDevice(); }
    RdmDevice* remote() { return server.store.getRemoteDevice(kDeviceUid); }

    // Device answers, the answer goes back to the server. Every answer must be an ACK.
    void exchange(std::span<const uint8_t> request, const char* what) {
        ASSERT_FALSE(request.empty()) << what;
        ReplyBuffer reply;
        ASSERT_TRUE(device.answer(request, reply)) << what;
        ASSERT_TRUE(reply.isAck()) << what << " answered NACK " << reply.nackReason();
        ASSERT_TRUE(reply.checksumValid()) << what;
        ReplyBuffer none;
        server.manager.receivedMessage(reply.replyBytes(), none.response, RdmTransport::Llrp);
        ASSERT_EQ(none.response.error, rdm::kValid) << what;
        ASSERT_FALSE(none.response.answered) << what;
        ++exchanges;
    }

    // GET of every handled PID.
    void getEverything() {
        RdmControllerManager& m = server.manager;
        const RdmDeviceInfoManager& s = server.store;
        const RdmUid to = kDeviceUid;
        Buffer b{};
        exchange(RdmDeviceInfoHandler::buildRequest(to, s, b, m.currentTransactionNumber()), "DEVICE_INFO");
        exchange(m.buildGetIdentifyRequest(to, b), "IDENTIFY_DEVICE");
        exchange(m.buildGetDeviceLabelRequest(to, b), "DEVICE_LABEL");
        exchange(m.buildGetDeviceModelDescriptionRequest(to, b), "DEVICE_MODEL_DESCRIPTION");
        exchange(m.buildGetManufacturerLabelRequest(to, b), "MANUFACTURER_LABEL");
        exchange(m.buildGetSoftwareVersionLabelRequest(to, b), "SOFTWARE_VERSION_LABEL");
        exchange(m.buildGetBootSoftwareVersionIdRequest(to, b), "BOOT_SOFTWARE_VERSION_ID");
        exchange(m.buildGetBootSoftwareVersionLabelRequest(to, b), "BOOT_SOFTWARE_VERSION_LABEL");
        exchange(RdmProductDetailIdListHandler::buildGetRequest(to, s, b, 1), "PRODUCT_DETAIL_ID_LIST");
        exchange(m.buildGetFactoryDefaultsRequest(to, b), "FACTORY_DEFAULTS");
        exchange(RdmLanguageCapabilitiesHandler::buildGetRequest(to, s, b, 2), "LANGUAGE_CAPABILITIES");
        exchange(RdmSupportedParametersHandler::buildGetRequest(to, s, b, 3), "SUPPORTED_PARAMETERS");
        for (uint8_t p = 1; p <= local().personalityCount; ++p)
            exchange(RdmDmxPersonalityDescriptionHandler::buildGetRequest(to, s, b, p, 4), "DMX_PERSONALITY_DESCRIPTION");
        exchange(RdmPersonalityHandler::buildGetRequest(to, s, b, 5), "DMX_PERSONALITY");
        exchange(m.buildGetDmxStartAddressRequest(to, b), "DMX_START_ADDRESS");
        exchange(RdmSlotInfoHandler::buildGetRequest(to, s, b, 6), "SLOT_INFO");
        for (size_t i = 0; i < local().usedSlotCount(); ++i)
            if (local().slots[i].description[0] != '\0')
                exchange(RdmSlotDescriptionHandler::buildGetRequest(to, s, b, local().slots[i].offset, 7),
                         "SLOT_DESCRIPTION");
        exchange(RdmDefaultSlotValueHandler::buildGetRequest(to, s, b, 8), "DEFAULT_SLOT_VALUE");
        exchange(m.buildGenericRequest(to, b, RDMCommandClass::GET_COMMAND, RDMParameterID::MANUFACTURER_CALIBRATION, {}),
                 "calibration");
        exchange(m.buildGetDeviceHoursRequest(to, b), "DEVICE_HOURS");
        exchange(m.buildGetLampHoursRequest(to, b), "LAMP_HOURS");
        exchange(m.buildGetLampStrikesRequest(to, b), "LAMP_STRIKES");
        exchange(m.buildGetLampStateRequest(to, b), "LAMP_STATE");
        exchange(m.buildGetLampOnModeRequest(to, b), "LAMP_ON_MODE");
        exchange(m.buildGetDevicePowerCyclesRequest(to, b), "DEVICE_POWER_CYCLES");
        for (const auto& [number, sensor] : local().sensors) {
            exchange(RdmSensorDefinitionHandler::buildGetRequest(to, s, b, number, 9), "SENSOR_DEFINITION");
            exchange(RdmSensorValueHandler::buildGetRequest(to, s, b, number, 10), "SENSOR_VALUE");
        }
        exchange(m.buildGetDnsHostnameRequest(to, b), "DNS_HOSTNAME");
        exchange(RdmListInterfacesHandler::buildGetRequest(to, s, b, 0, 11), "LIST_INTERFACES");
        for (const auto& [id, entry] : local().interfaces) {
            exchange(RdmInterfaceLabelHandler::buildGetRequest(to, s, b, id, 12), "INTERFACE_LABEL");
            exchange(RdmInterfaceHardwareAddressHandler::buildGetRequest(to, s, b, id, 13), "INTERFACE_HARDWARE_ADDRESS");
            exchange(RdmIpv4DhcpModeHandler::buildGetRequest(to, s, b, id, 14), "IPV4_DHCP_MODE");
            exchange(RdmIpv4StaticAddressHandler::buildGetRequest(to, s, b, id, 15), "IPV4_STATIC_ADDRESS");
            exchange(RdmIpv4CurrentAddressHandler::buildGetRequest(to, s, b, id, 16), "IPV4_CURRENT_ADDRESS");
            const uint8_t interfaceId[4] = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
            exchange(m.buildGenericRequest(to, b, RDMCommandClass::GET_COMMAND, RDMParameterID::IPV4_ZEROCONF_MODE,
                                           interfaceId),
                     "IPV4_ZEROCONF_MODE");
        }
        exchange(m.buildGenericRequest(to, b, RDMCommandClass::GET_COMMAND, RDMParameterID::IPV4_DEFAULT_ROUTE, {}),
                 "IPV4_DEFAULT_ROUTE");
        // The file-transfer PIDs answer every well-formed GET with an ACK carrying a status.
        const uint8_t initiate[6] = {0, 1, 0x01, 0x00, 0x00, 0x02};
        const uint8_t session[1] = {1};
        const uint8_t commit[3] = {1, 0, 0};
        const uint8_t download[6] = {1, 1, 0, 0, 0, 0};
        exchange(m.buildGenericRequest(to, b, RDMCommandClass::GET_COMMAND, RDMParameterID::FTC_FILELIST, {}),
                 "FTC_FILELIST");
        exchange(m.buildGenericRequest(to, b, RDMCommandClass::GET_COMMAND, RDMParameterID::FTC_INITIATE, initiate),
                 "FTC_INITIATE");
        exchange(m.buildGenericRequest(to, b, RDMCommandClass::GET_COMMAND, RDMParameterID::FTC_TRANSFER_UPLOAD,
                                       session),
                 "FTC_TRANSFER_UPLOAD");
        exchange(m.buildGenericRequest(to, b, RDMCommandClass::GET_COMMAND, RDMParameterID::FTC_COMMIT, commit),
                 "FTC_COMMIT");
        exchange(m.buildGenericRequest(to, b, RDMCommandClass::GET_COMMAND, RDMParameterID::FTC_TRANSFER_DOWNLOAD,
                                       download),
                 "FTC_TRANSFER_DOWNLOAD");
    }
};

}  // namespace

TEST(RdmRoundTrip, DefaultsOfAFreshDevice) {
    Loop loop;
    loop.getEverything();
    ASSERT_NE(loop.remote(), nullptr);
    const RdmDevice& remote = *loop.remote();
    EXPECT_EQ(remote.languageCapabilities, (std::vector<RdmLanguageCode>{{'e', 'n'}}));
    EXPECT_EQ(remote.productDetailIds, (std::vector<uint16_t>{0x0000}));
    EXPECT_EQ(remote.rdmProtocolVersion, (std::array<uint8_t, 2>{1, 0}));
    EXPECT_EQ(remote.supportedParameters, loop.device.store.copyLocalSupportedParameters());
    EXPECT_EQ(remote.state, 1);
}

TEST(RdmRoundTrip, EveryHandledPidCarriesItsFields) {
    Loop loop;
    fillDevice(loop.local());
    loop.getEverything();
    ASSERT_NE(loop.remote(), nullptr);
    EXPECT_EQ(describe(*loop.remote()), describe(loop.local()));

    // Every PID with a handler was asked for at least once (STATUS_MESSAGES is read, never served).
    std::set<uint16_t> covered;
    loop.server.manager.addRdmResponseCallback([&](const RdmResponseDetails& details) {
        covered.insert(rdm::readU16(details.packet->parameterId));
    });
    loop.getEverything();
    for (const auto& [pid, handler] : rdmHandlerMap()) {
        const bool setOnly = pid == 0x0202 || pid == 0x1001 || pid == 0x0708 || pid == 0x0709 || pid == 0x1203;
        if (handler != nullptr && !setOnly && pid != 0x0030) {
            EXPECT_TRUE(covered.count(pid)) << std::hex << pid;
        }
    }
}

TEST(RdmRoundTrip, SetsChangeTheDeviceButOnlySensorValueResponsesAreStored) {
    Loop loop;
    fillDevice(loop.local());
    loop.getEverything();
    const std::string before = describe(*loop.remote(), false);

    RdmControllerManager& m = loop.server.manager;
    const RdmDeviceInfoManager& s = loop.server.store;
    const RdmUid to = kDeviceUid;
    Buffer b{};
    auto tn = [&] { return m.currentTransactionNumber(); };
    loop.exchange(RdmIdentifyHandler::instance().buildSetRequest(to, s, b, tn(), 0), "SET IDENTIFY_DEVICE");
    EXPECT_EQ(loop.local().identify, 0);
    loop.exchange(m.buildSetDeviceLabelRequest(to, b, makeRdmLabel("Renamed")), "SET DEVICE_LABEL");
    EXPECT_EQ(text(loop.local().deviceLabel), "Renamed");
    loop.exchange(RdmFactoryDefaultsHandler::instance().buildSetRequest(to, s, b, tn(), false), "SET FACTORY_DEFAULTS");
    EXPECT_FALSE(loop.local().factoryDefaults);
    loop.exchange(RdmPersonalityHandler::buildSetRequest(to, s, b, tn(), 1), "SET DMX_PERSONALITY");
    EXPECT_EQ(loop.local().currentPersonality, 1);
    EXPECT_EQ(loop.local().dmxFootprint, 4);
    loop.exchange(RdmDmxStartAddressHandler::instance().buildSetRequest(to, s, b, tn(), 42), "SET DMX_START_ADDRESS");
    EXPECT_EQ(loop.local().dmxStartAddress, 42);
    loop.exchange(RdmUserPid_CalibrationHandler::instance().buildSetRequest(to, s, b, tn(), 7), "SET calibration");
    EXPECT_EQ(loop.local().calibration, 7);
    loop.exchange(RdmDeviceHoursHandler::instance().buildSetRequest(to, s, b, tn(), 1), "SET DEVICE_HOURS");
    loop.exchange(RdmLampHoursHandler::instance().buildSetRequest(to, s, b, tn(), 2), "SET LAMP_HOURS");
    loop.exchange(RdmLampStrikesHandler::instance().buildSetRequest(to, s, b, tn(), 3), "SET LAMP_STRIKES");
    loop.exchange(RdmLampStateHandler::instance().buildSetRequest(to, s, b, tn(), 4), "SET LAMP_STATE");
    loop.exchange(RdmLampOnModeHandler::instance().buildSetRequest(to, s, b, tn(), 5), "SET LAMP_ON_MODE");
    loop.exchange(RdmDevicePowerCyclesHandler::instance().buildSetRequest(to, s, b, tn(), 6), "SET DEVICE_POWER_CYCLES");
    EXPECT_EQ(loop.local().deviceHours + loop.local().lampHours + loop.local().lampStrikes + loop.local().lampState +
                  loop.local().lampOnMode + loop.local().devicePowerCycles,
              21u);
    loop.local().sensors.findEntry(0)->second.presentValue = 50;
    loop.exchange(RdmRecordSensorsHandler::buildSetRequest(to, s, b, 0, 11), "SET RECORD_SENSORS");
    EXPECT_EQ(loop.local().sensors.findEntry(0)->second.recordedValue, 50);
    loop.exchange(RdmResetDeviceHandler::buildSetRequest(to, s, b, 1, 12), "SET RESET_DEVICE");

    // None of these SET responses changed the server's record.
    EXPECT_EQ(describe(*loop.remote(), false), before);

    // SENSOR_VALUE's SET response is filed: the reset values arrive in the remote record.
    loop.exchange(RdmSensorValueHandler::buildSetRequest(to, s, b, 0, 13), "SET SENSOR_VALUE");
    const SensorDefinition& filed = loop.remote()->sensors.findEntry(0)->second;
    EXPECT_EQ(filed.presentValue, 50);
    EXPECT_EQ(filed.lowestValue, 50);
    EXPECT_EQ(filed.highestValue, 50);
    EXPECT_EQ(filed.recordedValue, 50);
    EXPECT_EQ(describe(*loop.remote(), false), before);

    // A new round of GETs brings every changed field across.
    loop.getEverything();
    EXPECT_EQ(describe(*loop.remote()), describe(loop.local()));
}
