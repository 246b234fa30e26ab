#pragma once
#include <array>
#include <cstdio>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/NXSystemTimeInterface.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmPacket.h"
#include "rdm/RdmResponse.h"

namespace rdm_test {

inline constexpr auto GET = rdm::RDMCommandClass::GET_COMMAND;
inline constexpr auto SET = rdm::RDMCommandClass::SET_COMMAND;

inline const RdmUid kControllerUid{0x7FF7, 0x10};
inline const RdmUid kDeviceUid{0x1234, 0xAB};

using Frame = std::vector<uint8_t>;

// A complete message: a request (port id 1) or, with a response class, a response of `responseType`.
inline Frame makeFrame(const RdmUid& source, const RdmUid& destination, rdm::RDMCommandClass commandClass,
                       uint16_t pid, std::span<const uint8_t> data = {}, uint8_t responseType = 0,
                       uint8_t transactionNumber = 0) {
    Frame frame(rdm::kMaxMessageSize);
    rdm::RequestFields fields;
    fields.source = source;
    fields.destination = destination;
    fields.commandClass = commandClass;
    fields.pid = static_cast<rdm::RDMParameterID>(pid);
    fields.data = data;
    fields.transactionNumber = transactionNumber;
    const auto written = rdm::writeRequest(frame, fields);
    frame.resize(written.size());
    if (static_cast<uint8_t>(commandClass) & 1) {
        frame[16] = responseType;
        auto* message = RdmPacketMembers::over(frame.data());
        message->appendChecksum();
    }
    return frame;
}

inline Frame makeRequest(rdm::RDMCommandClass commandClass, uint16_t pid, std::span<const uint8_t> data = {}) {
    return makeFrame(kControllerUid, kDeviceUid, commandClass, pid, data);
}

inline Frame makeGetResponse(uint16_t pid, std::span<const uint8_t> data, const RdmUid& source = kDeviceUid) {
    return makeFrame(source, kControllerUid, rdm::RDMCommandClass::GET_COMMAND_RESPONSE, pid, data);
}

inline Frame bytes(std::initializer_list<int> values) {
    Frame frame;
    for (int v : values)
        frame.push_back(static_cast<uint8_t>(v));
    return frame;
}

// A 257-byte reply buffer with its RdmResponse.
struct ReplyBuffer {
    std::array<uint8_t, rdm::kMaxMessageSize> bytes{};
    RdmResponse response;
    ReplyBuffer() {
        response.buffer = bytes.data();
        response.bufferSize = bytes.size();
    }
    const RdmPacketMembers& reply() const { return *RdmPacketMembers::over(bytes.data()); }
    std::span<const uint8_t> replyBytes() const { return {bytes.data(), reply().size()}; }
    std::span<const uint8_t> data() const { return reply().data(); }
    uint16_t nackReason() const { return rdm::readU16(reply().parameterData); }
    bool isNack(rdm::ResponseNACKReasonCode reason) const {
        return response.answered && reply().portIdOrResponseType == 2 && reply().parameterDataLength == 2 &&
               nackReason() == static_cast<uint16_t>(reason);
    }
    bool isAck() const { return response.answered && reply().portIdOrResponseType == 0; }
    bool checksumValid() const { return rdm::checkMessage(replyBytes()) == rdm::kValid; }
};

// A store with its controller manager, as a simulated device or the server has them.
struct Stack {
    NXManualSystemTime time{0, 1'000'000};
    RdmDeviceInfoManager store;
    RdmControllerManager manager{store, time};

    explicit Stack(const RdmUid& localUid = kDeviceUid, size_t maxRemoteDevices = 20000) : store(maxRemoteDevices) {
        store.getLocalDevice().uid = localUid;
    }
    // Answers one request as the device side does.
    bool answer(std::span<const uint8_t> request, ReplyBuffer& reply) {
        return manager.responder().handleRequest(request, reply.response, RdmTransport::ArtNet);
    }
};

inline std::string text(const RdmLabel& label) { return rdmLabelText(label); }

// A local record with every field a handler serves set to something other than its default.
inline void fillDevice(RdmDevice& d) {
    d.deviceModelId = 0x0A0B;
    d.productCategory = 0x0101;
    d.deviceModelDescription = makeRdmLabel("Wash 7");
    d.manufacturerLabel = makeRdmLabel("Korv Lighting");
    d.deviceLabel = makeRdmLabel(std::string(32, 'L'));
    d.softwareVersionId = 0x01020304;
    d.softwareVersionLabel = makeRdmLabel("1.2.3");
    d.bootSoftwareVersionId = 0xDEADBEEF;
    d.bootSoftwareVersionLabel = makeRdmLabel("boot 9");
    d.rdmProtocolVersion = {1, 0};
    d.subDeviceCount = 0;
    d.sensorCount = 2;
    d.identify = 1;
    d.productDetailIds = {0x0401, 0x0900};
    d.languageCapabilities = {{'e', 'n'}, {'d', 'e'}};
    d.factoryDefaults = true;
    d.dmxStartAddress = 0x1FF;
    d.personalityCount = 2;
    d.personalities.getOrInsert(0) = PersonalityDetails{makeRdmLabel("Basic"), 4};
    d.personalities.getOrInsert(1) = PersonalityDetails{makeRdmLabel(std::string(32, 'E')), 12};
    d.currentPersonality = 2;
    d.dmxFootprint = 12;
    d.slots.resize(12);
    for (uint16_t i = 0; i < 12; ++i)
        d.slots[i] = SlotDetails{i, uint8_t(i ? 1 : 0), uint16_t(0x0200 + i), makeRdmLabel(fmt::format("Slot {}", i)),
                                 uint8_t(10 * i)};
    d.slotCount = 12;
    d.calibration = 0x5A;
    d.deviceHours = 100000;
    d.lampHours = 2000;
    d.lampStrikes = 77;
    d.lampState = 2;
    d.lampOnMode = 3;
    d.devicePowerCycles = 4242;
    SensorDefinition temperature;
    temperature.type = 0x00;
    temperature.unit = 0x01;
    temperature.prefix = 0;
    temperature.rangeMin = -40;
    temperature.rangeMax = 150;
    temperature.normalMin = 10;
    temperature.normalMax = 60;
    temperature.recordedValueSupport = 3;
    std::snprintf(temperature.description.data(), temperature.description.size(), "Head temperature");
    temperature.presentValue = 42;
    temperature.lowestValue = 20;
    temperature.highestValue = 55;
    temperature.recordedValue = 40;
    temperature.definitionValid = temperature.valueValid = true;
    d.sensors.insert(0, temperature);
    SensorDefinition voltage = temperature;
    voltage.unit = 0x05;
    voltage.recordedValueSupport = 0;
    std::snprintf(voltage.description.data(), voltage.description.size(), "%s", std::string(32, 'V').c_str());
    voltage.lowestValue = voltage.highestValue = voltage.recordedValue = 0;  // not supported: answered as 0
    d.sensors.insert(1, voltage);
    std::snprintf(d.hostname.data(), d.hostname.size(), "spot-7");
    E137_2::Interface wired;
    wired.id = 1;
    wired.hardwareType = 1;  // Ethernet
    std::snprintf(wired.label.data(), wired.label.size(), "eth0");
    wired.macAddress = {0x02, 0x00, 0x00, 0x12, 0x34, 0x56};
    wired.dhcp = 1;
    wired.prefixLength = 24;
    wired.address = 0x0A000017;       // 10.0.0.23
    wired.defaultRoute = 0x0A000001;  // 10.0.0.1
    d.interfaces.insert(wired.id, wired);
    E137_2::Interface wireless;
    wireless.id = 7;
    wireless.hardwareType = 0x0047;
    wireless.label.fill('W');  // all 32 bytes, no terminating zero
    wireless.macAddress = {0x02, 0x00, 0x00, 0xAB, 0xCD, 0xEF};
    wireless.zeroconf = 1;
    wireless.prefixLength = 16;
    wireless.address = 0xC0A80709;  // 192.168.7.9
    d.interfaces.insert(wireless.id, wireless);
}

}  // namespace rdm_test
