// Fuzzes the RDM message check, the controller-side dispatch (every handler's response path) and the
// device-side responder (every handler's request path), all taking the raw received bytes.
//
// Input: one flag byte, then the message. Flag bit 0 makes the length fields agree with the size and
// bit 1 writes a correct checksum, so that most inputs reach the handlers instead of the checks.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/NXSystemTimeInterface.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmPacket.h"

namespace {

void fillLocal(RdmDevice& d) {
    d.personalityCount = 3;
    d.personalities.getOrInsert(0).footprint = 4;
    d.personalities.getOrInsert(0).description = makeRdmLabel("Basic");
    d.slotCount = 60;  // beyond the table on purpose
    d.slots.resize(DmxSetupModuleData::kSlotsPerResponse);
    for (uint16_t i = 0; i < DmxSetupModuleData::kSlotsPerResponse; ++i)
        d.slots[i] = SlotDetails{i, 1, i, makeRdmLabel(i % 2 ? "Dimmer" : ""), uint8_t(i)};
    SensorDefinition sensor;
    sensor.recordedValueSupport = 3;
    std::memset(sensor.description.data(), 'S', 32);
    d.sensors.insert(0, sensor);
    d.sensors.insert(1, SensorDefinition{});
    d.languageCapabilities.assign(130, RdmLanguageCode{'e', 'n'});
    d.productDetailIds.assign(130, 7);
    d.deviceLabel = makeRdmLabel("fuzz");
}

void checkReply(const RdmResponse& response) {
    if (!response.answered)
        return;
    const auto* reply = RdmPacketMembers::over(response.buffer);
    if (rdm::checkMessage({response.buffer, reply->size()}) != rdm::kValid)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t flags = data[0];
    std::vector<uint8_t> message(data + 1, data + size);
    if ((flags & 1) && message.size() >= rdm::kMinMessageSize) {
        const size_t length = std::min<size_t>(message.size() - 2, 255);
        message[2] = static_cast<uint8_t>(length);
        message[23] = static_cast<uint8_t>(length - rdm::kHeaderSize);
    }
    if ((flags & 2) && message.size() >= rdm::kMinMessageSize && message[2] >= rdm::kHeaderSize &&
        message.size() >= message[2] + 2u)
        rdm::writeU16(message.data() + message[2], rdm::checksum(message.data(), message[2]));

    static NXManualSystemTime time(0, 1);
    RdmDeviceInfoManager store(8);
    RdmControllerManager manager(store, time);
    fillLocal(store.getLocalDevice());
    if (message.size() >= rdm::kMinMessageSize)  // DMX_PERSONALITY responses need a known source
        store.getOrCreateRemoteDevice(RdmPacketMembers::over(message.data())->getSource(), false);
    size_t callbacks = 0;
    manager.addRdmResponseCallback([&](const RdmResponseDetails& details) {
        ++callbacks;
        (void)details.getNackReasonString();
        if (details.packet->size() > message.size())
            __builtin_trap();
    });

    std::vector<uint8_t> replyBuffer(rdm::kMaxMessageSize);
    RdmResponse response;
    response.buffer = replyBuffer.data();
    response.bufferSize = replyBuffer.size();

    const rdm::MessageError check = rdm::checkMessage(message);
    manager.receivedMessage(message, response, RdmTransport::ArtNet);
    if (response.error != check && !(check == rdm::kValid && response.error == rdm::kUnknownPid))
        __builtin_trap();
    if (check == rdm::kMalformed && callbacks != 0)
        __builtin_trap();
    checkReply(response);

    const bool answered = manager.responder().handleRequest(message, response, RdmTransport::Llrp);
    if (answered != response.answered || (answered && check != rdm::kValid))
        __builtin_trap();
    checkReply(response);
    return 0;
}
