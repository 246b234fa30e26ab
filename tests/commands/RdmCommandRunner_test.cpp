// The RDM command runner over a real coordinator and RDM sender: refusals before anything is built,
// labels cut on a character boundary, read-back through the device record, reset judged by its ACK.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CommandTestSupport.h"
#include "catalogue/UIDeviceRegistry.h"
#include "commands/PropertyUpdateTracker.h"
#include "commands/RdmCommandRunner.h"
#include "llrp/ResolvedDevice.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmResponse.h"
#include "support/NullNetworkManagers.h"

namespace {

using Pid = rdm::RDMParameterID;
// The single device of these tests. Requests are addressed to it and replies come from it, so both
// carry the same id.
const RdmUid kRdmCommandRunnerUid(0x4D41, 0x55);

// Lays out a request in E1.20 order: a 24-byte header, the parameter data and two checksum bytes,
// left at zero. The length in byte 2 leaves the checksum out, so one data byte gives a packet of
// 27 bytes and a length of 25. As that length is one byte wide, the data may hold at most 231
// bytes.
IRdmPacketBuilder::Packet packet(Pid pid, uint8_t cc, std::vector<uint8_t> data = {}) {
    std::vector<uint8_t> p(24 + data.size() + 2, 0);
    p[0] = 0xCC;
    p[1] = 0x01;
    p[2] = uint8_t(24 + data.size());
    p[3] = uint8_t(kRdmCommandRunnerUid.manufacturerId >> 8);
    p[4] = uint8_t(kRdmCommandRunnerUid.manufacturerId);
    // Most significant byte first, as RDM sends numbers: device id 0x55 becomes 00 00 00 55 in
    // bytes 5 to 8.
    for (int i = 0; i < 4; ++i) p[5 + i] = uint8_t(kRdmCommandRunnerUid.deviceId >> (24 - 8 * i));
    p[20] = cc;
    p[21] = uint8_t(uint16_t(pid) >> 8);
    p[22] = uint8_t(uint16_t(pid));
    p[23] = uint8_t(data.size());
    std::copy(data.begin(), data.end(), p.begin() + 24);
    return p;
}

// Builds just enough of each request for the sender: the right parameter and command class, 0x20
// for a GET and 0x30 for a SET. Apart from the identify state, the values asked for are not put
// into the packet, so tests set what the device holds through its record.
struct Builder : IRdmPacketBuilder {
    // Counts the SETs for identify, label, address and personality and the reset. GETs and the IP
    // requests are not counted, so the IP tests look at the sends instead.
    int calls = 0;
    // A label that fills the array has no terminator, so readers must bound their search to 32
    // bytes.
    std::array<char, 32> lastLabel{};
    Packet buildSetIdentifyRequest(const RdmUid&, bool on) override { ++calls; return packet(Pid::IDENTIFY_DEVICE, 0x30, {uint8_t(on)}); }
    Packet buildSetDeviceLabelRequest(const RdmUid&, const std::array<char, 32>& label) override {
        ++calls;
        lastLabel = label;
        return packet(Pid::DEVICE_LABEL, 0x30);
    }
    Packet buildSetDmxStartAddressRequest(const RdmUid&, uint16_t) override { ++calls; return packet(Pid::DMX_START_ADDRESS, 0x30); }
    Packet buildSetDmxPersonalityRequest(const RdmUid&, uint8_t) override { ++calls; return packet(Pid::DMX_PERSONALITY, 0x30); }
    Packet buildGetIdentifyRequest(const RdmUid&) override { return packet(Pid::IDENTIFY_DEVICE, 0x20); }
    Packet buildGetDeviceLabelRequest(const RdmUid&) override { return packet(Pid::DEVICE_LABEL, 0x20); }
    Packet buildGetDmxStartAddressRequest(const RdmUid&) override { return packet(Pid::DMX_START_ADDRESS, 0x20); }
    Packet buildGetDmxPersonalityRequest(const RdmUid&) override { return packet(Pid::DMX_PERSONALITY, 0x20); }
    Packet buildGetQueuedMessageRequest(const RdmUid&, rdm::StatusType) override { return packet(Pid::QUEUED_MESSAGE, 0x20); }
    Packet buildGetIpv4CurrentAddressRequest(const RdmUid&, uint32_t) override { return packet(Pid::IPV4_CURRENT_ADDRESS, 0x20); }
    Packet buildGetIpv4DhcpModeRequest(const RdmUid&, uint32_t) override { return packet(Pid::IPV4_DHCP_MODE, 0x20); }
    Packet buildResetDeviceRequest(const RdmUid&, uint8_t) override { ++calls; return packet(Pid::RESET_DEVICE, 0x30); }
    Packet buildSetIpv4StaticAddressRequest(const RdmUid&, uint32_t, uint8_t, uint32_t) override {
        return packet(Pid::IPV4_STATIC_ADDRESS, 0x30);
    }
    Packet buildSetIpv4DhcpModeRequest(const RdmUid&, uint8_t, uint32_t) override { return packet(Pid::IPV4_DHCP_MODE, 0x30); }
    Packet buildSetInterfaceApplyConfigurationRequest(const RdmUid&, uint32_t) override {
        return packet(Pid::INTERFACE_APPLY_CONFIGURATION, 0x30);
    }
    Packet buildSetIpv4DefaultRouteRequest(const RdmUid&, uint32_t, uint32_t) override {
        return packet(Pid::IPV4_DEFAULT_ROUTE, 0x30);
    }
    Packet buildGetIpv4DefaultRouteRequest(const RdmUid&) override { return packet(Pid::IPV4_DEFAULT_ROUTE, 0x20); }
};

// Stands in for the network with LLRP as the one route that works: Art-Net and Sig-Net sends fail
// at once. A successful send only adds to the count, and the test plays the device's answer
// itself.
struct Gateway : IRdmGateway {
    // The record handed out for whichever id is asked, used when a write is read back. It is
    // separate from the one in the fixture's store, which the runner consults before it writes;
    // tests fill the two independently.
    RdmDevice* record = nullptr;
    int llrpSends = 0;
    // The LLRP send with this number (1 = the first) fails.
    std::optional<int> failingLlrpSend;
    RdmDevice* getRemoteDevice(const RdmUid&) override { return record; }
    std::optional<ArtNetTodEntry> findTodEntry(const RdmUid&) override { return std::nullopt; }
    NXNetworkLinkInterface* findFirstBindIndexLink(const IPv4&) override { return nullptr; }
    SendResult scheduleArtRdm(const IPv4&, NXNetworkLinkInterface*, uint8_t, uint8_t, std::span<const uint8_t>,
                              const std::string&) override {
        return std::unexpected(CommandError(DeviceError{DeviceError::ScheduleFailed}));
    }
    SendResult sendLlrpRdmByUid(const RdmUid&, uint32_t, std::span<char>, const std::string&) override {
        // Counted before the failure check, so a send that fails has its number too.
        ++llrpSends;
        // An empty optional equals no number, so without a chosen send all of them succeed.
        if (failingLlrpSend == llrpSends) return std::unexpected(CommandError(DeviceError{DeviceError::ScheduleFailed}));
        return std::nullopt;
    }
    SendResult sendSignetRdmByUid(const RdmUid&, std::span<char>, std::chrono::milliseconds, const std::string&) override {
        return std::unexpected(CommandError(DeviceError{DeviceError::ScheduleFailed}));
    }
};

// A reply from the device in E1.20 layout.
struct Reply {
    // Zeroed, so fields not set below, such as the transaction number and the checksum, stay zero.
    std::array<uint8_t, 257> bytes{};
    RdmResponse response;
    RdmResponseDetails details;
    // `nackReason`: for a NACK (type 2), the reason code carried in its parameter data.
    Reply(Pid pid, uint8_t cc, uint8_t type, std::optional<uint16_t> nackReason = std::nullopt) {
        // Message length without parameter data. A NACK reason adds two bytes, so the length
        // becomes 26 and the data length in byte 23 becomes 2, with the reason in bytes 24 and 25,
        // high byte first.
        bytes[2] = 24;
        if (nackReason) {
            bytes[2] = 26;
            bytes[23] = 2;
            bytes[24] = uint8_t(*nackReason >> 8);
            bytes[25] = uint8_t(*nackReason);
            details.nackReason = *nackReason;
        }
        // A reply names the device as its source, in bytes 9 to 14, where a request names it as
        // the destination in bytes 3 to 8.
        bytes[9] = uint8_t(kRdmCommandRunnerUid.manufacturerId >> 8);
        bytes[10] = uint8_t(kRdmCommandRunnerUid.manufacturerId);
        for (int i = 0; i < 4; ++i) bytes[11 + i] = uint8_t(kRdmCommandRunnerUid.deviceId >> (24 - 8 * i));
        // The response type: 0 is ACK, 1 is ACK_TIMER and 2 is NACK. The command class in byte 20
        // is 0x21 for the answer to a GET and 0x31 for the answer to a SET.
        bytes[16] = type;
        bytes[20] = cc;
        bytes[21] = uint8_t(uint16_t(pid) >> 8);
        bytes[22] = uint8_t(uint16_t(pid));
        details.packet = RdmPacketMembers::over(bytes.data());
        // Points into this very object, so the reply has to live as long as its details are in
        // use, and a copy would still point at the original.
        details.response = &response;
        details.transport = RdmTransport::Llrp;
    }
};

// Wires the runner to a real sender and coordinator over the stubbed builder and gateway. The
// coordinator fixture is a base class and so exists before the members that refer to it.
class RdmRunnerTest : public ::testing::Test, protected commandtest::CoordinatorFixture {
protected:
    RdmRunnerTest() {
        // The network has to hand out the coordinator's own mutex; its accessor dereferences this
        // pointer, so it is set before the runner is used.
        network.shared = &tickMutex;
        // Creates the device's record in the store, which the tests later fetch to add interfaces,
        // supported parameters or limits.
        store.getOrCreateRemoteDevice(kRdmCommandRunnerUid, false);
        device.deviceId = "dev-rdm";
        device.networkManagers = &network;
        device.rdmStore = &store;
        // LLRP alone, to match the one route on which the gateway stub succeeds.
        device.transports = {RdmTransport::Llrp};
        device.setRdmHandle(store, kRdmCommandRunnerUid);
        gateway.record = &deviceRecord;
    }
    struct SharedNetwork : NullNetworkManagers {
        TickMutex* shared = nullptr;
        TickMutex& tickMutex() override { return *shared; }
    } network;
    RdmDeviceInfoManager store{16};
    ResolvedDevice device;
    RdmDevice deviceRecord{kRdmCommandRunnerUid};
    Builder builder;
    Gateway gateway;
    // The order of these last members matters: each is given references to the ones declared
    // before it.
    RdmPacketSender packets{gateway};
    RdmSender sender{builder, gateway, packets, coordinator};
    RdmCommandRunner runner{gateway, sender, coordinator};
};

TEST_F(RdmRunnerTest, OutOfRangeValuesAreRefusedBeforeAnythingIsBuilt) {
    // Only for results that were refused: it reads the error, and expects it to be a device error.
    const auto kind = [](const CommandResult& r) { return std::get<DeviceError>(r.error()).kind; };
    EXPECT_EQ(kind(runner.setDmxStartAddress(device, 0)), DeviceError::InvalidParameter);
    EXPECT_EQ(kind(runner.setDmxStartAddress(device, 513)), DeviceError::InvalidParameter);
    EXPECT_EQ(kind(runner.setDmxPersonality(device, 0)), DeviceError::InvalidParameter);
    // 0x02 is neither of the two reset kinds that the reset test gets accepted, 0x01 and 0xFF.
    EXPECT_EQ(kind(runner.resetDevice(device, 0x02, std::nullopt)), DeviceError::InvalidParameter);
    // A default device has no store, handle or transports, so the refusal is that RDM is
    // unsupported, not that the value is wrong.
    ResolvedDevice noRecord;
    EXPECT_EQ(kind(runner.identify(noRecord, 1, std::nullopt, {}, std::nullopt)), DeviceError::Unsupported);
    // The refusals come before the request is built, so neither a packet nor a send nor a started
    // command may be left behind.
    EXPECT_EQ(builder.calls, 0);
    EXPECT_EQ(gateway.llrpSends, 0);
    EXPECT_TRUE(observer.started.empty());
}

// What DEVICE_INFO told about the device (footprint 17, 4 personalities) rules out addresses past 496
// and personalities past 4; before it told anything, only 1-512 and 1-255 hold.
TEST_F(RdmRunnerTest, ValuesTheDeviceCannotTakeAreRefusedWithTheirReason) {
    RdmDevice told{kRdmCommandRunnerUid};
    // A footprint of 17 slots must fit into the 512 of a universe: 512 - 17 + 1 = 496 is the
    // highest start address.
    told.dmxFootprint = 17;
    told.personalityCount = 4;
    const RdmDevice untold{kRdmCommandRunnerUid};
    struct Case {
        const RdmDevice* record;
        bool address;  // else personality
        int64_t value;
        // Empty where the value is accepted, otherwise the exact text of the refusal. Address 0
        // gets the general range message even when the footprint is known.
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {&told, true, 496, std::nullopt},
        {&told, true, 497, "DMX address 497 leaves no room for the device's 17 slots (highest start address 496)"},
        {&told, true, 500, "DMX address 500 leaves no room for the device's 17 slots (highest start address 496)"},
        {&told, true, 0, "DMX address out of range"},
        {&untold, true, 512, std::nullopt},
        {&untold, true, 513, "DMX address out of range"},
        {&told, false, 4, std::nullopt},
        {&told, false, 99, "DMX personality 99 does not exist: the device has 4"},
        {&untold, false, 255, std::nullopt},
        {&untold, false, 256, "DMX personality out of range"},
        {&untold, false, 0, "DMX personality out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + (c.address ? " address" : " personality"));
        EXPECT_EQ(c.address ? dmxStartAddressRefusal(*c.record, c.value) : dmxPersonalityRefusal(*c.record, c.value),
                  c.refusal);
    }
    // The runner refuses them before anything is built.
    RdmDevice& stored = *store.getRemoteDevice(kRdmCommandRunnerUid);
    stored.dmxFootprint = 17;
    stored.personalityCount = 4;
    const auto kind = [](const CommandResult& r) { return std::get<DeviceError>(r.error()).kind; };
    EXPECT_EQ(kind(runner.setDmxStartAddress(device, 500)), DeviceError::InvalidParameter);
    EXPECT_EQ(kind(runner.setDmxPersonality(device, 99)), DeviceError::InvalidParameter);
    EXPECT_EQ(builder.calls, 0);
    EXPECT_TRUE(observer.started.empty());
}

// A device that refuses a write (SET NACK): the write ends at once with the device's reason, in its
// verdict, its activity entry and its completion, and no verification GET is sent.
TEST_F(RdmRunnerTest, ARefusedWriteEndsWithTheDevicesReason) {
    UIDeviceRegistry registry;
    commandtest::RecordingActivityLogger activity;
    // Runs on the fixture's clocks, so the tracker and the coordinator agree on the time.
    PropertyUpdateTracker tracker(
        registry, activity, [this] { return PropertyUpdateTracker::WallTime(std::chrono::microseconds(clocks.wallMicros)); },
        [this] { return PropertyUpdateTracker::SteadyTime(std::chrono::nanoseconds(clocks.steadyNanos)); });
    auto publisher = std::make_shared<commandtest::RecordingUpdatePublisher>();
    tracker.setEventPublisher(publisher);
    coordinator.addObserver(&tracker);
    // Each case makes one write and refuses it. Address 500 and personality 9 get as far as the
    // device because its record holds no footprint or personality count here, so only the general
    // ranges apply.
    struct Case {
        std::function<CommandResult()> write;
        Pid pid;
        uint16_t reason;
        const char* message;
        const char* action;
    };
    const Case cases[] = {
        {[&] { return runner.setDeviceLabel(device, "Not taken", std::nullopt); }, Pid::DEVICE_LABEL, 5,
         "NACK from device (Unsupported Command Class)", "Property update failed"},
        {[&] { return runner.setDmxStartAddress(device, 500); }, Pid::DMX_START_ADDRESS, 6,
         "NACK from device (Data Out of Range)", "Property update failed"},
        {[&] { return runner.setDmxPersonality(device, 9); }, Pid::DMX_PERSONALITY, 6,
         "NACK from device (Data Out of Range)", "Property update failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The gateway keeps counting over all cases, so each case compares with the count from
        // before its own write.
        const int sendsBefore = gateway.llrpSends;
        const CommandResult written = c.write();
        ASSERT_TRUE(written);
        // 0x31 with type 2 is the refusal of a SET. It is fed straight to the coordinator, as if
        // the device had answered.
        Reply nack(c.pid, 0x31, 2, c.reason);
        coordinator.onRdmResponse(nack.details);
        EXPECT_EQ(gateway.llrpSends, sendsBefore + 1) << "the SET alone";
        ASSERT_FALSE(observer.completed.empty());
        EXPECT_EQ(observer.completed.back().second.status, CommandCheckStatus::Failure);
        EXPECT_EQ(observer.completed.back().second.message, c.message);
        ASSERT_FALSE(observer.requests.empty());
        EXPECT_EQ(observer.requests.back().message, c.message);
        // The logger collects the entries of all cases, so the newest one belongs to this write.
        const auto failed = activity.of<UserActionFailedEvent>();
        ASSERT_FALSE(failed.empty());
        EXPECT_EQ(failed.back().message, c.message);
        EXPECT_EQ(failed.back().action, c.action);
        // The request id returned to the caller must be the one in the activity entry and in the
        // published completion, since that is how a caller matches them to its write.
        EXPECT_EQ(failed.back().requestId, commandResultRequestId(*written));
        EXPECT_EQ(publisher->last.requestId, commandResultRequestId(*written));
        EXPECT_EQ(publisher->last.result, UpdateResult::Failure);
        EXPECT_EQ(publisher->last.message, c.message);
    }
    // The coordinator belongs to the fixture and outlives this test body, so it must let go of the
    // local tracker before that is destroyed.
    coordinator.removeObserver(&tracker);
}

TEST_F(RdmRunnerTest, LongMultibyteLabelIsCutOnACharacterAndEndsPartial) {
    // "a", 19 × "é" (2 bytes), "z" = 40 bytes; 32 bytes would split the 16th "é".
    std::string label = "a";
    for (int i = 0; i < 19; ++i) label += "\xC3\xA9";
    label += "z";
    ASSERT_EQ(label.size(), 40u);
    ASSERT_TRUE(runner.setDeviceLabel(device, label, std::nullopt));
    // The search for the end stops at 32 bytes, as a full label would have no terminator.
    const std::string sent(builder.lastLabel.data(), strnlen(builder.lastLabel.data(), 32));
    // "a" and 15 whole "é" make 1 + 30 = 31 bytes. One more would need 33, so the last byte of the
    // field stays unused.
    EXPECT_EQ(sent, label.substr(0, 31));  // never half a character

    // The ACK of the SET only says that the device took the request. It makes the runner ask for
    // the label again, and the command stays open until that answer.
    Reply ack(Pid::DEVICE_LABEL, 0x31, 0);
    coordinator.onRdmResponse(ack.details);
    EXPECT_EQ(gateway.llrpSends, 2);  // the SET and the verification GET
    // Must be set before the answer is fed in: the reply carries no data, and the verification
    // compares with the label in the record.
    deviceRecord.deviceLabel = makeRdmLabel(sent);
    Reply answer(Pid::DEVICE_LABEL, 0x21, 0);
    coordinator.onRdmResponse(answer.details);
    ASSERT_EQ(observer.completed.size(), 1u);
    // The device holds exactly what was sent, but that is 31 of the 40 bytes the caller asked for,
    // so it is not a full success.
    EXPECT_EQ(observer.completed[0].second.status, CommandCheckStatus::PartialSuccess);
    EXPECT_EQ(observer.completed[0].second.message, "Value was truncated by device");
}

TEST_F(RdmRunnerTest, AddressIsReadBackFromTheDeviceRecord) {
    ASSERT_TRUE(runner.setDmxStartAddress(device, 17));
    Reply ack(Pid::DMX_START_ADDRESS, 0x31, 0);
    coordinator.onRdmResponse(ack.details);
    // The value has to be in the record before the GET's answer arrives, as the check reads it
    // from there and finds no data in the reply.
    deviceRecord.dmxStartAddress = 17;
    Reply answer(Pid::DMX_START_ADDRESS, 0x21, 0);
    coordinator.onRdmResponse(answer.details);
    ASSERT_EQ(observer.completed.size(), 1u);
    EXPECT_EQ(observer.completed[0].second.status, CommandCheckStatus::Success);
}

TEST_F(RdmRunnerTest, ResetIsJudgedByItsAcknowledgement) {
    ASSERT_TRUE(runner.resetDevice(device, 0xFF, std::nullopt));
    // This NACK carries no reason code, so the message ends without a reason in brackets.
    Reply nack(Pid::RESET_DEVICE, 0x31, 2);
    coordinator.onRdmResponse(nack.details);
    ASSERT_EQ(observer.completed.size(), 1u);
    EXPECT_EQ(observer.completed[0].second.message, "RDM command failed: NACK from device");
    // After the reset's ACK nothing else is fed in, and the command still ends as a success: there
    // is no value to read back.
    ASSERT_TRUE(runner.resetDevice(device, 0x01, std::nullopt));
    Reply ack(Pid::RESET_DEVICE, 0x31, 0);
    coordinator.onRdmResponse(ack.details);
    ASSERT_EQ(observer.completed.size(), 2u);
    EXPECT_EQ(observer.completed[1].second.status, CommandCheckStatus::Success);
}

TEST_F(RdmRunnerTest, StaticIpOnADhcpInterfaceSwitchesDhcpOffFirstUnderOneRequest) {
    E137_2::Interface iface;
    iface.id = 3;
    // The store says that DHCP is on, and that is what makes the runner switch it off before it
    // writes the address.
    iface.dhcp = 1;
    store.getOrCreateRemoteDevice(kRdmCommandRunnerUid, false)->interfaces.insert({3, iface});
    std::vector<CommandCheckResult> results;
    auto result = runner.setIpAndSubnet(device, IPv4::fromOctets(10, 0, 0, 50), IPv4::fromOctets(255, 255, 255, 0),
                                        std::nullopt, std::nullopt, std::nullopt,
                                        [&](const CommandCheckResult& r) { results.push_back(r); });
    ASSERT_TRUE(result);
    // Known as soon as the first command is sent. The request reported at the end must have this
    // same id, although a second command has run by then.
    const RequestId id = commandResultRequestId(*result);
    ASSERT_EQ(observer.started.size(), 1u);  // DHCP off only

    Reply off(Pid::IPV4_DHCP_MODE, 0x31, 0);
    coordinator.onRdmResponse(off.details);
    ASSERT_EQ(observer.started.size(), 2u);  // the static write follows
    // Switching DHCP off is only a step on the way, so the caller's callback is not told about it.
    EXPECT_TRUE(results.empty());

    Reply ack(Pid::IPV4_STATIC_ADDRESS, 0x31, 0);
    coordinator.onRdmResponse(ack.details);
    EXPECT_EQ(gateway.llrpSends, 4);  // DHCP off, static, apply configuration, GET current address
    E137_2::Interface now = iface;
    now.dhcp = 0;
    now.address = IPv4::fromOctets(10, 0, 0, 50).value;
    now.prefixLength = 24;
    // Placed in the gateway's record, which the read-back uses. The store's copy still shows the
    // old state with DHCP on.
    deviceRecord.interfaces.insert({3, now});
    Reply answer(Pid::IPV4_CURRENT_ADDRESS, 0x21, 0);
    coordinator.onRdmResponse(answer.details);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, CommandCheckStatus::Success);
    // Two commands ran, but the request ends once, after the last of them.
    ASSERT_EQ(observer.requests.size(), 1u);
    EXPECT_EQ(observer.requests[0].requestId, id);
    EXPECT_EQ(observer.requests[0].status, RequestCompletionResult::Succeeded);
}

TEST_F(RdmRunnerTest, DhcpOffRefusedStopsBeforeTheStaticWriteAndBadSettingsSendNothing) {
    E137_2::Interface iface;
    iface.id = 1;
    iface.dhcp = 1;
    store.getOrCreateRemoteDevice(kRdmCommandRunnerUid, false)->interfaces.insert({1, iface});
    const auto kind = [](const CommandResult& r) { return std::get<DeviceError>(r.error()).kind; };
    EXPECT_EQ(kind(runner.setIpAndSubnet(device, IPv4::fromOctets(10, 0, 0, 50), IPv4::fromOctets(255, 0, 255, 0),
                                         std::nullopt, std::nullopt, std::nullopt, {})),
              DeviceError::InvalidParameter);
    EXPECT_EQ(kind(runner.setIpAndSubnet(device, IPv4::fromOctets(10, 0, 0, 50), IPv4{}, std::nullopt, std::nullopt,
                                         std::nullopt, {})),
              DeviceError::InvalidParameter);
    EXPECT_EQ(gateway.llrpSends, 0);

    std::vector<CommandCheckResult> results;
    ASSERT_TRUE(runner.setIpAndSubnet(device, IPv4::fromOctets(10, 0, 0, 50), IPv4::fromOctets(255, 255, 255, 0),
                                      std::nullopt, std::nullopt, "req-ip", [&](const CommandCheckResult& r) { results.push_back(r); }));
    // Type 1 is ACK_TIMER: the device wants more time. Its parameter data is a two-byte delay, so
    // the length becomes 26 and the data length 2; the delay itself stays zero.
    Reply timer(Pid::IPV4_DHCP_MODE, 0x31, 1);
    timer.bytes[2] = 26;
    timer.bytes[23] = 2;
    coordinator.onRdmResponse(timer.details);
    // Without queued message polling the final answer could not be collected, so the change ends
    // at once as failed and names the step that stopped it.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].message, "Failed to disable DHCP: ACK_TIMER received but queued message polling is unavailable");
    EXPECT_EQ(observer.started.size(), 1u);  // the static address is never written
}

// A default gateway over RDM: written as IPV4_DEFAULT_ROUTE after the address (applied, read back) where
// the device lists that PID, and tried where it has not reported its list yet (a device that does not
// know the PID refuses it: the address alone, a partial success); where its list leaves the PID out,
// the address alone, a partial success naming the reason.
TEST_F(RdmRunnerTest, TheGatewayIsWrittenWhereTheDeviceListsTheDefaultRoute) {
    struct Case {
        const char* what;
        // Parameters the device has reported. An empty list means that nothing has been reported
        // yet, not that it supports nothing, so the route is tried.
        std::vector<Pid> supported;
        bool routeSent;
        std::optional<uint16_t> routeRefusal;  // the device's NACK reason for the route's SET
        CommandCheckStatus status;
        std::string message;
    };
    const Case cases[] = {
        {"listed", {Pid::DMX_START_ADDRESS, Pid::IPV4_DEFAULT_ROUTE}, true, std::nullopt, CommandCheckStatus::Success, ""},
        {"not listed", {Pid::DMX_START_ADDRESS}, false, std::nullopt, CommandCheckStatus::PartialSuccess,
         "Default gateway not applied: the device does not list IPV4_DEFAULT_ROUTE"},
        {"list not read yet, supported", {}, true, std::nullopt, CommandCheckStatus::Success, ""},
        {"list not read yet, unknown to the device", {}, true, uint16_t(rdm::ResponseNACKReasonCode::UNKNOWN_PID),
         CommandCheckStatus::PartialSuccess, "Default gateway not applied: the device does not support IPV4_DEFAULT_ROUTE"},
        {"list not read yet, refused for another reason", {}, true,
         uint16_t(rdm::ResponseNACKReasonCode::WRITE_PROTECT), CommandCheckStatus::Failure,
         "NACK from device (Write Protect)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one fixture, so the commands seen so far are cleared and the counts and
        // indexes below start from zero in each.
        observer.started.clear();
        observer.completed.clear();
        RdmDevice* known = store.getOrCreateRemoteDevice(kRdmCommandRunnerUid, false);
        E137_2::Interface iface;
        iface.id = 1;
        // Cleared first, because inserting under a key that is already there would leave the old
        // interface in place.
        known->interfaces.clear();
        known->interfaces.insert({1, iface});
        known->supportedParameters = c.supported;
        // Removes the address and route confirmed by the case before, which could otherwise pass
        // for this case's result.
        deviceRecord.interfaces.clear();
        std::vector<CommandCheckResult> results;
        ASSERT_TRUE(runner.setIpAndSubnet(device, IPv4::fromOctets(10, 42, 0, 50), IPv4::fromOctets(255, 255, 255, 0),
                                          std::nullopt, IPv4::fromOctets(10, 42, 0, 254), std::nullopt,
                                          [&](const CommandCheckResult& r) { results.push_back(r); }));
        ASSERT_EQ(observer.started.size(), 1u);  // the address first
        // The temporary reply lives until the end of this statement, so the pointers in its
        // details stay valid during the call.
        coordinator.onRdmResponse(Reply(Pid::IPV4_STATIC_ADDRESS, 0x31, 0).details);
        E137_2::Interface now = iface;
        now.address = IPv4::fromOctets(10, 42, 0, 50).value;
        now.prefixLength = 24;
        deviceRecord.interfaces.insert({1, now});
        coordinator.onRdmResponse(Reply(Pid::IPV4_CURRENT_ADDRESS, 0x21, 0).details);
        // With the route left out by the device's list, the change ends as soon as the address is
        // confirmed, and no second command is started.
        if (!c.routeSent) {
            ASSERT_EQ(results.size(), 1u);
            EXPECT_EQ(results[0].status, c.status);
            EXPECT_EQ(results[0].message, c.message);
            EXPECT_EQ(observer.started.size(), 1u);
            continue;
        }
        // The address is confirmed, but the caller hears nothing yet because the outcome of the
        // route still decides the result.
        EXPECT_TRUE(results.empty());
        ASSERT_EQ(observer.started.size(), 2u);  // then the route
        // The reason makes the difference: an unknown parameter leaves the address as a partial
        // success, while another refusal, such as write protection, fails the change with the
        // device's own message.
        if (c.routeRefusal) {
            coordinator.onRdmResponse(Reply(Pid::IPV4_DEFAULT_ROUTE, 0x31, 2, *c.routeRefusal).details);
            ASSERT_EQ(results.size(), 1u);
            EXPECT_EQ(results[0].status, c.status);
            EXPECT_EQ(results[0].message, c.message);
            continue;
        }
        coordinator.onRdmResponse(Reply(Pid::IPV4_DEFAULT_ROUTE, 0x31, 0).details);
        // The one interface inserted above now reports the route, so the read-back that follows
        // finds the requested gateway.
        deviceRecord.interfaces.begin()->second.defaultRoute = IPv4::fromOctets(10, 42, 0, 254).value;
        coordinator.onRdmResponse(Reply(Pid::IPV4_DEFAULT_ROUTE, 0x21, 0).details);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].status, c.status);
        ASSERT_EQ(observer.completed.size(), 2u);
        // The second command reports the gateway alone; the address belongs to the first.
        EXPECT_EQ(observer.completed[1].second.actual, (nlohmann::json{{"gateway", "10.42.0.254"}}));
    }
}

TEST_F(RdmRunnerTest, AStaticWriteWhoseSendFailsEndsTheChangeOnce) {
    E137_2::Interface iface;
    iface.id = 3;
    iface.dhcp = 1;
    store.getOrCreateRemoteDevice(kRdmCommandRunnerUid, false)->interfaces.insert({3, iface});
    // The count starts at zero in this test, so the second send is the one made when the DHCP step
    // has been acknowledged.
    gateway.failingLlrpSend = 2;  // the static write, after DHCP off
    std::vector<CommandCheckResult> results;
    // Accepted, because the first send works. The later failure can reach the caller only through
    // the callback.
    ASSERT_TRUE(runner.setIpAndSubnet(device, IPv4::fromOctets(10, 0, 0, 50), IPv4::fromOctets(255, 255, 255, 0),
                                      std::nullopt, std::nullopt, std::nullopt,
                                      [&](const CommandCheckResult& r) { results.push_back(r); }));
    Reply off(Pid::IPV4_DHCP_MODE, 0x31, 0);
    // The failing send happens inside this call, while the coordinator is still dealing with the
    // end of the DHCP command. That is where one failure could be reported twice.
    coordinator.onRdmResponse(off.details);
    ASSERT_EQ(results.size(), 1u) << "the caller was told more than once";
    EXPECT_EQ(results[0].status, CommandCheckStatus::Failure);
    // The DHCP step and the failed write belong to the same request, so its end is reported once
    // as well.
    EXPECT_EQ(observer.requests.size(), 1u);
}

}  // namespace
