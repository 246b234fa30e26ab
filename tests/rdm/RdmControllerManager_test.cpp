/*
 * Checks the RDM controller from the requests it builds to the devices it reports. Most tests make
 * a Stack and work on its manager and store; the builders write into the caller's buffer and
 * return a span over the bytes they used, which is empty when nothing was built. Because a test
 * reuses one buffer, a returned span has to be read before the next build overwrites it. Later
 * tests call the handlers' own builders, which take the store and transaction number as arguments,
 * and then feed responses through receivedMessage to see which records and unified devices appear.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/CapturedLog.h"
#include "foundation/NXConfig.h"
#include "rdm/RdmDeviceDescriptionHandlers.h"
#include "rdm/RdmDmxSetupHandlers.h"
#include "rdm/RdmSensorHandlers.h"
#include "RdmTestSupport.h"

using namespace rdm_test;
using rdm::RDMCommandClass;
using rdm::RDMParameterID;

namespace {

// Loads a configuration document for the life of the guard.
struct ConfigGuard {
    // The configuration is one shared instance, so the guard has to be made before the Stack that
    // should see its values. A document that does not load fails the test but does not stop it,
    // and the loader's report is printed with the failure.
    explicit ConfigGuard(const std::string& json) {
        std::ostringstream report;
        EXPECT_TRUE(NXConfig::instance()->loadFromString(json, "test", report)) << report.str();
    }
    // Puts an empty document in place, so the settings of one test do not reach tests that run
    // later in the same process.
    ~ConfigGuard() {
        std::ostringstream report;
        NXConfig::instance()->loadFromString("{}", "test", report);
    }
};

using Buffer = std::array<uint8_t, rdm::kMaxMessageSize>;

}  // namespace

// The store's time-out is 32000 ms when no configuration document sets another one.
TEST(RdmControllerManager, IdentityModeAndTimeoutPass) {
    Stack stack(kControllerUid);
    RdmControllerManager& manager = stack.manager;
    EXPECT_EQ(manager.protocolId(), ProtocolManagerId::Rdm);
    EXPECT_EQ(manager.getProtocolName(), "RDM");
    EXPECT_EQ(manager.mode(), ProtocolMode::Active);
    EXPECT_EQ(stack.store.timeoutMs, 32000);
    EXPECT_TRUE(manager.getChildrenFor("RDM", "x").empty());
    EXPECT_FALSE(manager.canProvideChildrenFor("RDM", "x"));
    EXPECT_TRUE(manager.getDeviceRelationships().empty());

    // The pointer stays usable below because a time-out pass only changes the record's state; the
    // record goes with clearRemoteDevices().
    RdmDevice* record = stack.store.getOrCreateRemoteDevice(kDeviceUid, false);
    record->lastSeen = 0;
    manager.setMode(ProtocolMode::Passive);
    // At 100 s, a record last seen at 0 is far beyond the 32 s time-out. State 0 therefore shows
    // that the mode held the pass back, not that the record was still fresh.
    manager.removeTimeoutedDevices(std::chrono::seconds(100));
    EXPECT_EQ(record->state, 0);
    manager.setMode(ProtocolMode::Disabled);
    manager.removeTimeoutedDevices(std::chrono::seconds(100));
    // The same record and the same time now give state 2, the timed-out mark, so the change of
    // mode alone made the difference.
    EXPECT_EQ(record->state, 2);
    manager.clearRemoteDevices();
    EXPECT_TRUE(stack.store.getRemoteDevices().empty());
}

// Compares a whole request byte by byte, which fixes the offsets that the other tests read singly:
// 15 transaction number, 20 command class, 21 parameter id, 23 data length, 24 first data byte.
TEST(RdmControllerManager, GetIdentifyRequestBytes) {
    Stack stack(kControllerUid);
    Buffer buffer{};
    const auto request = stack.manager.buildGetIdentifyRequest(kDeviceUid, buffer);
    ASSERT_EQ(request.size(), 26u);
    // The length byte holds 24 because it leaves out the two checksum bytes, while the returned
    // span has 26. The destination UID comes before the source UID.
    const Frame expected = bytes({0xCC, 0x01, 24, 0x12, 0x34, 0, 0, 0, 0xAB, 0x7F, 0xF7, 0, 0, 0, 0x10, 0, 1, 0, 0, 0,
                                  0x20, 0x10, 0x00, 0});
    EXPECT_EQ(Frame(request.begin(), request.begin() + 24), expected);
    // The checksum is the 16-bit sum of the 24 bytes before it, here 909 or 0x038D, stored high
    // byte first.
    EXPECT_EQ(rdm::readU16(request.data() + 24), rdm::checksum(request.data(), 24));
}

// Tries the largest data block, the tightest buffer and one byte beyond each. A request that does
// not fit gives an empty span, not a shortened message.
TEST(RdmControllerManager, GenericRequestLimits) {
    Stack stack(kControllerUid);
    RdmControllerManager& manager = stack.manager;
    // 231 data bytes are the most a message can carry: 24 + 231 = 255 still fits the one-byte
    // length field, and the checksum brings the total to 257.
    std::vector<uint8_t> data(231, 1);
    Buffer buffer{};
    auto request = manager.buildGenericRequest(kDeviceUid, buffer, RDMCommandClass::SET_COMMAND,
                                               RDMParameterID::DEVICE_LABEL, data);
    ASSERT_EQ(request.size(), 257u);
    EXPECT_EQ(request[2], 255);
    EXPECT_EQ(RdmPacketMembers::over(request.data())->getSource(), kControllerUid);
    // With 232 bytes the length field would have to hold 256, so the build is refused although the
    // command and parameter are unchanged.
    data.push_back(1);
    EXPECT_TRUE(manager.buildGenericRequest(kDeviceUid, buffer, RDMCommandClass::SET_COMMAND,
                                            RDMParameterID::DEVICE_LABEL, data)
                    .empty());

    const uint8_t five[5] = {1, 2, 3, 4, 5};
    // 24 header bytes, 5 data bytes and 2 checksum bytes fill the 31-byte span exactly. The last
    // two arguments replace the source UID, which is otherwise the controller's own, and the
    // sub-device.
    EXPECT_EQ(manager.buildGenericRequest(kDeviceUid, std::span(buffer).first(31), RDMCommandClass::GET_COMMAND,
                                          static_cast<RDMParameterID>(0x8123), five, RdmUid(1, 2), 7)
                  .size(),
              31u);
    EXPECT_EQ(RdmPacketMembers::over(buffer.data())->getSource(), RdmUid(1, 2));
    EXPECT_EQ(RdmPacketMembers::over(buffer.data())->getSubDevice(), 7);
    // One byte less than the 31 needed, so nothing is built.
    EXPECT_TRUE(manager.buildGenericRequest(kDeviceUid, std::span(buffer).first(30), RDMCommandClass::GET_COMMAND,
                                            RDMParameterID::DEVICE_LABEL, five)
                    .empty());

    // The status type travels as the single data byte, which makes 27 bytes and puts the value at
    // offset 24.
    const auto queued = manager.buildGetQueuedMessageRequest(kDeviceUid, buffer, rdm::StatusType::STATUS_ERROR);
    ASSERT_EQ(queued.size(), 27u);
    EXPECT_EQ(RdmPacketMembers::over(queued.data())->getPid(), RDMParameterID::QUEUED_MESSAGE);
    EXPECT_EQ(queued[24], 0x04);
    EXPECT_TRUE(manager.buildGetQueuedMessageRequest(kDeviceUid, std::span(buffer).first(26),
                                                     rdm::StatusType::STATUS_ERROR)
                    .empty());
}

TEST(RdmControllerManager, DeviceLabelAndTableBuilders) {
    Stack stack(kControllerUid);
    RdmControllerManager& manager = stack.manager;
    Buffer buffer{};
    auto request = manager.buildSetDeviceLabelRequest(kDeviceUid, buffer, makeRdmLabel("abc"));
    ASSERT_EQ(request.size(), 29u);
    EXPECT_EQ(request[23], 3);
    // A label of 32 characters goes out whole: 26 + 32 = 58 bytes.
    request = manager.buildSetDeviceLabelRequest(kDeviceUid, buffer, makeRdmLabel(std::string(32, 'n')));
    ASSERT_EQ(request.size(), 58u);
    EXPECT_EQ(rdm::checkMessage(request), rdm::kValid);

    using Builder = std::span<uint8_t> (RdmControllerManager::*)(const RdmUid&, std::span<uint8_t>);
    // Pairs each builder that takes only a UID and a buffer with the parameter id it must send.
    // They share one signature, so a member function pointer can drive them all through the same
    // checks.
    const std::pair<Builder, uint16_t> builders[] = {
        {&RdmControllerManager::buildGetIdentifyRequest, 0x1000},
        {&RdmControllerManager::buildGetDeviceLabelRequest, 0x0082},
        {&RdmControllerManager::buildGetDmxStartAddressRequest, 0x00F0},
        {&RdmControllerManager::buildGetManufacturerLabelRequest, 0x0081},
        {&RdmControllerManager::buildGetDeviceModelDescriptionRequest, 0x0080},
        {&RdmControllerManager::buildGetSoftwareVersionLabelRequest, 0x00C0},
        {&RdmControllerManager::buildGetBootSoftwareVersionIdRequest, 0x00C1},
        {&RdmControllerManager::buildGetBootSoftwareVersionLabelRequest, 0x00C2},
        {&RdmControllerManager::buildGetFactoryDefaultsRequest, 0x0090},
        {&RdmControllerManager::buildGetDeviceHoursRequest, 0x0400},
        {&RdmControllerManager::buildGetLampHoursRequest, 0x0401},
        {&RdmControllerManager::buildGetLampStrikesRequest, 0x0402},
        {&RdmControllerManager::buildGetLampStateRequest, 0x0403},
        {&RdmControllerManager::buildGetLampOnModeRequest, 0x0404},
        {&RdmControllerManager::buildGetDevicePowerCyclesRequest, 0x0405},
    };
    // None of these requests carries data, so 26 bytes is the exact size and a 25-byte span must
    // be refused. The parameter id is printed on failure to tell which builder it was.
    for (auto [builder, pid] : builders) {
        const auto built = (manager.*builder)(kDeviceUid, buffer);
        ASSERT_EQ(built.size(), 26u) << pid;
        EXPECT_EQ(rdm::readU16(built.data() + 21), pid);
        EXPECT_EQ(built[20], 0x20);
        EXPECT_EQ(rdm::checkMessage(built), rdm::kValid);
        EXPECT_TRUE((manager.*builder)(kDeviceUid, std::span(buffer).first(25)).empty());
    }
    // DNS_HOSTNAME goes through the same table lookup.
    const uint8_t before = manager.currentTransactionNumber();
    const auto hostname = manager.buildGetDnsHostnameRequest(kDeviceUid, buffer);
    ASSERT_EQ(hostname.size(), 26u);
    EXPECT_EQ(rdm::readU16(hostname.data() + 21), 0x070C);
    // The request carries the number that was current before the call, and the counter moves on
    // afterwards. The cast keeps the comparison right at the wrap, where 255 is followed by 0.
    EXPECT_EQ(hostname[15], before);
    EXPECT_EQ(manager.currentTransactionNumber(), uint8_t(before + 1));
}

// A transaction number is one byte, so it runs from 0 to 255 and starts again. A build that fails
// must not use one up.
TEST(RdmControllerManager, TransactionNumbersAdvanceOnlyForBuiltRequests) {
    Stack stack(kControllerUid);
    RdmControllerManager& manager = stack.manager;
    Buffer buffer{};
    EXPECT_EQ(manager.buildGetLampHoursRequest(kDeviceUid, buffer)[15], 0);
    for (int i = 1; i < 256; ++i) {
        // Three bytes cannot hold a request. The next successful build must still carry 100; had
        // the failed one taken a number, it would carry 101.
        if (i == 100) {
            EXPECT_TRUE(manager.buildGetLampHoursRequest(kDeviceUid, std::span(buffer).first(3)).empty());
        }
        ASSERT_EQ(manager.buildGetLampHoursRequest(kDeviceUid, buffer)[15], i);
    }
    // Request number 257 on this manager, so the counter has wrapped to 0.
    EXPECT_EQ(manager.buildGetLampHoursRequest(kDeviceUid, buffer)[15], 0);

    // From several threads every request still gets its own number.
    std::array<std::atomic<int>, 256> counts{};
    // Four threads with 256 requests each make 1024 consecutive numbers, which cover the 256 byte
    // values exactly four times whatever the starting number is.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each thread needs its own buffer. With a shared one, byte 15 could be read after
            // another thread had written its request there, and the counts would say nothing about
            // the counter.
            Buffer own{};
            for (int i = 0; i < 256; ++i)
                counts[manager.buildGetLampHoursRequest(kDeviceUid, own)[15]]++;
        });
    for (auto& thread : threads)
        thread.join();
    // A number handed out twice, or one skipped, would leave some count different from 4.
    for (const auto& count : counts)
        EXPECT_EQ(count.load(), 4);
}

TEST(RdmControllerManager, QueriesOffAndDisabledModeBuildNothing) {
    Buffer buffer{};
    {
        // The guard comes before the Stack so that the manager starts with these values; the inner
        // block then ends both before the second Stack is made.
        ConfigGuard config(R"({"protocols":{"rdm":{"queries_enabled":false,"timeout_ms":5000}}})");
        Stack stack(kControllerUid);
        EXPECT_FALSE(stack.manager.queriesEnabled());
        EXPECT_EQ(stack.store.timeoutMs, 5000);
        EXPECT_TRUE(stack.manager.buildGetIdentifyRequest(kDeviceUid, buffer).empty());
        EXPECT_TRUE(stack.manager.buildSetDeviceLabelRequest(kDeviceUid, buffer, makeRdmLabel("a")).empty());
        EXPECT_TRUE(stack.manager
                        .buildGenericRequest(kDeviceUid, buffer, RDMCommandClass::GET_COMMAND,
                                             RDMParameterID::DEVICE_INFO, {})
                        .empty());
        // The three refused builds left the counter at its start.
        EXPECT_EQ(stack.manager.currentTransactionNumber(), 0);
        // The handler-level builders do not look at the switch.
        EXPECT_EQ(RdmIdentifyHandler::instance().buildSetRequest(kDeviceUid, stack.store, buffer, 9, 1).size(), 27u);
        EXPECT_EQ(buffer[15], 9);
        // The start address takes two data bytes, hence 28 bytes in total, with the high byte
        // first at offset 24.
        EXPECT_EQ(RdmDmxStartAddressHandler::instance().buildSetRequest(kDeviceUid, stack.store, buffer, 3, 0x1234)
                      .size(),
                  28u);
        EXPECT_EQ(rdm::readU16(buffer.data() + 24), 0x1234);
    }
    Stack stack(kControllerUid);
    // This Stack has no configuration document, so the mode alone decides. Disabled stops the
    // builders and Passive lets them work; the mode is looked at on each build, so the same
    // manager changes its answer.
    stack.manager.setMode(ProtocolMode::Disabled);
    EXPECT_TRUE(stack.manager.buildGetIdentifyRequest(kDeviceUid, buffer).empty());
    stack.manager.setMode(ProtocolMode::Passive);
    EXPECT_EQ(stack.manager.buildGetIdentifyRequest(kDeviceUid, buffer).size(), 26u);
}

TEST(RdmHandlerBuilders, ShapesOfTheHandlerLevelRequests) {
    Stack stack(kControllerUid);
    const RdmDeviceInfoManager& store = stack.store;
    Buffer buffer{};
    // Each is built and checked before the next one reuses the buffer.
    auto check = [&](const char* name, std::span<uint8_t> request, uint8_t commandClass, uint16_t pid, Frame data,
                     uint8_t tn) {
        // The assertion leaves only this lambda, so a wrong size skips the remaining checks of one
        // request and the following requests are still tested.
        ASSERT_EQ(request.size(), 26 + data.size()) << name;
        const auto& message = *RdmPacketMembers::over(request.data());
        EXPECT_EQ(rdm::checkMessage(request), rdm::kValid) << name;
        EXPECT_EQ(message.commandClass, commandClass) << name;
        EXPECT_EQ(rdm::readU16(message.parameterId), pid) << name;
        EXPECT_EQ(Frame(message.data().begin(), message.data().end()), data) << name;
        EXPECT_EQ(message.transactionNumber, tn) << name;
        EXPECT_EQ(message.getSource(), kControllerUid) << name;
        EXPECT_EQ(message.portIdOrResponseType, 1) << name;
    };
    check("device info", RdmDeviceInfoHandler::buildRequest(kDeviceUid, store, buffer, 1), 0x20, 0x0060, {}, 1);
    check("languages", RdmLanguageCapabilitiesHandler::buildGetRequest(kDeviceUid, store, buffer, 2), 0x20, 0x00A0, {}, 2);
    check("details", RdmProductDetailIdListHandler::buildGetRequest(kDeviceUid, store, buffer, 3), 0x20, 0x0070, {}, 3);
    check("supported", RdmSupportedParametersHandler::buildGetRequest(kDeviceUid, store, buffer, 4), 0x20, 0x0050, {}, 4);
    check("personality", RdmPersonalityHandler::buildGetRequest(kDeviceUid, store, buffer, 5), 0x20, 0x00E0, {}, 5);
    // The order of the last two arguments differs between handlers. This one takes the transaction
    // number 6 and then the value 2, while the next call takes the value 3 and then the number 7.
    check("set personality", RdmPersonalityHandler::buildSetRequest(kDeviceUid, store, buffer, 6, 2), 0x30, 0x00E0,
          bytes({2}), 6);
    check("description", RdmDmxPersonalityDescriptionHandler::buildGetRequest(kDeviceUid, store, buffer, 3, 7), 0x20,
          0x00E1, bytes({3}), 7);
    check("slot info", RdmSlotInfoHandler::buildGetRequest(kDeviceUid, store, buffer, 8), 0x20, 0x0120, {}, 8);
    // The slot number 0x0102 is sent high byte first, as 1 and 2.
    check("slot description", RdmSlotDescriptionHandler::buildGetRequest(kDeviceUid, store, buffer, 0x0102, 9), 0x20,
          0x0121, bytes({1, 2}), 9);
    check("default slot", RdmDefaultSlotValueHandler::buildGetRequest(kDeviceUid, store, buffer, 10), 0x20, 0x0122, {},
          10);
    check("reset", RdmResetDeviceHandler::buildSetRequest(kDeviceUid, store, buffer, 0xFF, 11), 0x30, 0x1001,
          bytes({0xFF}), 11);
    check("sensor definition", RdmSensorDefinitionHandler::buildGetRequest(kDeviceUid, store, buffer, 4, 12), 0x20,
          0x0200, bytes({4}), 12);
    check("sensor value", RdmSensorValueHandler::buildGetRequest(kDeviceUid, store, buffer, 4, 13), 0x20, 0x0201,
          bytes({4}), 13);
    check("sensor reset", RdmSensorValueHandler::buildSetRequest(kDeviceUid, store, buffer, 0xFF, 14), 0x30, 0x0201,
          bytes({0xFF}), 14);
    check("record", RdmRecordSensorsHandler::buildSetRequest(kDeviceUid, store, buffer, 1, 15), 0x30, 0x0202,
          bytes({1}), 15);
    // A slot description request needs 24 + 2 + 2 = 28 bytes, so 27 is one too few.
    EXPECT_TRUE(RdmSlotDescriptionHandler::buildGetRequest(kDeviceUid, store, std::span(buffer).first(27), 1, 0).empty());
}

// --- The bridge into the unified device model

TEST(RdmUnifiedDeviceBridge, NewUidsBecomeUnifiedDevices) {
    UnifiedDeviceManager unified(100);
    Stack stack(kControllerUid);
    // Has to happen before the first message, because the bridge makes a unified device when a UID
    // is new to the store, not for UIDs that are already there.
    stack.manager.bridge.setUnifiedDeviceManager(&unified);
    ReplyBuffer reply;
    stack.manager.receivedMessage(makeGetResponse(0x0082, bytes({'A'})), reply.response, RdmTransport::ArtNet);
    stack.manager.receivedMessage(makeGetResponse(0x0082, bytes({'B'})), reply.response, RdmTransport::ArtNet);
    // Both messages came from one UID, so there is one device. Its name is "B" below because the
    // second label replaced the first.
    ASSERT_EQ(unified.getDeviceCount(), 1u);
    UnifiedDevice* device = unified.findDeviceByRdmUid(kDeviceUid);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->getId().hasValidUuid());
    EXPECT_FALSE(device->getId().hasValidIp());
    // The unified device points at the store's own record rather than at a copy, which is why
    // clearing the store has to detach it.
    EXPECT_EQ(device->getDeviceInfo(UnifiedDevice::RDM), stack.store.getRemoteDevice(kDeviceUid));
    EXPECT_EQ(device->getDeviceName(), "B");

    // A device another bridge created gets the record attached instead.
    const RdmUid other{0x4444, 1};
    // Carries the RDM UID but no address and no valid CID, so the UID is the only thing by which
    // the bridge can match it.
    UnifiedDevice existing(UnifiedDeviceId(randomUuid(), IPv4(), other, AcnCid::invalid()));
    ASSERT_TRUE(unified.addDevice(existing));
    stack.manager.receivedMessage(makeGetResponse(0x0082, bytes({'C'}), other), reply.response, RdmTransport::ArtNet);
    EXPECT_EQ(unified.getDeviceCount(), 2u);
    EXPECT_EQ(unified.findDeviceByRdmUid(other)->getDeviceInfo(UnifiedDevice::RDM), stack.store.getRemoteDevice(other));

    // Clearing the store detaches the records first: no unified device keeps a dangling pointer.
    stack.manager.clearRemoteDevices();
    // The devices themselves stay in the unified model; only their RDM record is gone.
    EXPECT_EQ(unified.findDeviceByRdmUid(other)->getDeviceInfo(UnifiedDevice::RDM), nullptr);
    EXPECT_EQ(unified.findDeviceByRdmUid(kDeviceUid)->getDeviceInfo(UnifiedDevice::RDM), nullptr);
    // A new message from a known UID attaches the new record to the same device.
    stack.manager.receivedMessage(makeGetResponse(0x0082, bytes({'D'}), other), reply.response, RdmTransport::ArtNet);
    EXPECT_EQ(unified.findDeviceByRdmUid(other)->getDeviceInfo(UnifiedDevice::RDM), stack.store.getRemoteDevice(other));
    EXPECT_EQ(unified.getDeviceCount(), 2u);

    // clearAllDevices of the device model reaches the store through the registry.
    unified.registerProtocolManager(&stack.manager);
    // The registered manager is told to clear too. Without the registration above, the device
    // model would have no way to the RDM store here.
    unified.clearAllDevices();
    EXPECT_TRUE(stack.store.getRemoteDevices().empty());
}

// The store and the unified model have separate caps and fill up independently. A refusal by
// either must leave the other working.
TEST(RdmUnifiedDeviceBridge, WithoutAManagerOrAtTheCapsNothingBreaks) {
    Stack stack(kControllerUid);
    ReplyBuffer reply;
    stack.manager.receivedMessage(makeGetResponse(0x0082, bytes({'A'})), reply.response, RdmTransport::ArtNet);
    UnifiedDeviceManager unified(1);
    stack.manager.bridge.setUnifiedDeviceManager(&unified);
    // The UID is already in the store, so this message creates no record and the bridge is not
    // asked for a device.
    stack.manager.receivedMessage(makeGetResponse(0x0082, bytes({'A'})), reply.response, RdmTransport::ArtNet);
    EXPECT_EQ(unified.getDeviceCount(), 0u);  // created before the manager was attached

    CapturedLog log;
    // Three new UIDs meet a unified model with room for one device.
    for (uint32_t i = 1; i <= 3; ++i)
        stack.manager.receivedMessage(makeGetResponse(0x0082, bytes({'x'}), RdmUid(8, i)), reply.response,
                                      RdmTransport::ArtNet);
    EXPECT_EQ(unified.getDeviceCount(), 1u);  // the device model's cap refuses the rest
    // The store keeps the early record and the three new ones, though only one of them got a
    // unified device.
    EXPECT_EQ(stack.store.getRemoteDevices().size(), 4u);

    // This time the store itself has the cap of 1, so the second UID gets no record and its
    // message has to be handled without one.
    Stack capped(kControllerUid, 1);
    capped.manager.bridge.setUnifiedDeviceManager(&unified);
    capped.manager.receivedMessage(makeGetResponse(0x0082, bytes({'x'}), RdmUid(9, 1)), reply.response,
                                   RdmTransport::ArtNet);
    capped.manager.receivedMessage(makeGetResponse(0x0082, bytes({'x'}), RdmUid(9, 2)), reply.response,
                                   RdmTransport::ArtNet);
    EXPECT_EQ(capped.store.getRemoteDevices().size(), 1u);
}
