// RDM senders: the command record (transport list, dispatch key, request id), the send's transport
// fall-back, the packet senders' refusals and the verification GET.
#include <gtest/gtest.h>

#include <stdexcept>

#include "CommandTestSupport.h"
#include "commands/RdmSender.h"
#include "foundation/NXLogging.h"
#include "llrp/ResolvedDevice.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "support/NullNetworkManagers.h"

namespace {

const RdmUid kRdmSenderUid(0x4D41, 0x01020304);

std::vector<char> requestFor(const RdmUid& uid, uint8_t transaction = 7) {
    std::vector<char> p(26, 0);
    p[0] = char(0xCC);
    p[1] = 0x01;
    p[2] = 24;
    p[3] = char(uid.manufacturerId >> 8);
    p[4] = char(uid.manufacturerId);
    for (int i = 0; i < 4; ++i) p[5 + i] = char(uid.deviceId >> (24 - 8 * i));
    p[15] = char(transaction);
    return p;
}

struct RdmSenderFakeGateway : IRdmGateway {
    std::optional<ArtNetTodEntry> entry;
    bool throwing = false;
    std::optional<ControllerClock::time_point> sendTime;
    std::vector<std::vector<uint8_t>> artRdm;
    std::vector<uint32_t> llrpTransactions;
    NXNetworkLinkInterface* firstLink = nullptr;
    NXNetworkLinkInterface* usedLink = nullptr;

    RdmDevice* getRemoteDevice(const RdmUid&) override { return nullptr; }
    std::optional<ArtNetTodEntry> findTodEntry(const RdmUid&) override { return entry; }
    NXNetworkLinkInterface* findFirstBindIndexLink(const IPv4&) override { return firstLink; }
    SendResult scheduleArtRdm(const IPv4&, NXNetworkLinkInterface* link, uint8_t, uint8_t,
                              std::span<const uint8_t> body, const std::string&) override {
        if (throwing) throw std::runtime_error("socket gone");
        usedLink = link;
        artRdm.emplace_back(body.begin(), body.end());
        return sendTime;
    }
    SendResult sendLlrpRdmByUid(const RdmUid&, uint32_t transaction, std::span<char>, const std::string&) override {
        if (throwing) throw std::runtime_error("socket gone");
        llrpTransactions.push_back(transaction);
        return sendTime;
    }
    SendResult sendSignetRdmByUid(const RdmUid&, std::span<char>, std::chrono::milliseconds,
                                  const std::string&) override {
        return std::unexpected(CommandError(DeviceError{DeviceError::ScheduleFailed}));
    }
};

// Answers each transport as scripted and records the order of the tries.
struct ScriptedPacketSender : IRdmPacketSender {
    bool artOk = true, llrpOk = true, signetOk = true;
    std::vector<RdmTransport> tried;
    std::vector<std::string> requestIds;
    SendResult answer(RdmTransport t, bool ok, const SendRdmCommandParams& p) {
        tried.push_back(t);
        requestIds.push_back(p.requestId);
        if (!ok) return std::unexpected(CommandError(DeviceError{DeviceError::DeviceNotFound}));
        return std::nullopt;
    }
    SendResult sendArtRdmCommand(const SendRdmCommandParams& p) override { return answer(RdmTransport::ArtNet, artOk, p); }
    SendResult sendLlrpRdmCommand(const SendRdmCommandParams& p) override { return answer(RdmTransport::Llrp, llrpOk, p); }
    SendResult sendSignetRdmCommand(const SendRdmCommandParams& p) override {
        return answer(RdmTransport::SigNet, signetOk, p);
    }
};

struct NullBuilder : IRdmPacketBuilder {
    Packet buildSetIdentifyRequest(const RdmUid&, bool) override { return {}; }
    Packet buildSetDeviceLabelRequest(const RdmUid&, const std::array<char, 32>&) override { return {}; }
    Packet buildSetDmxStartAddressRequest(const RdmUid&, uint16_t) override { return {}; }
    Packet buildSetDmxPersonalityRequest(const RdmUid&, uint8_t) override { return {}; }
    Packet buildGetIdentifyRequest(const RdmUid&) override { return {}; }
    Packet buildGetDeviceLabelRequest(const RdmUid&) override { return {}; }
    Packet buildGetDmxStartAddressRequest(const RdmUid&) override { return {}; }
    Packet buildGetDmxPersonalityRequest(const RdmUid&) override { return {}; }
    Packet buildGetQueuedMessageRequest(const RdmUid&, rdm::StatusType) override { return {}; }
    Packet buildGetIpv4CurrentAddressRequest(const RdmUid&, uint32_t) override { return {}; }
    Packet buildGetIpv4DhcpModeRequest(const RdmUid&, uint32_t) override { return {}; }
    Packet buildResetDeviceRequest(const RdmUid&, uint8_t) override { return {}; }
    Packet buildSetIpv4StaticAddressRequest(const RdmUid&, uint32_t, uint8_t, uint32_t) override { return {}; }
    Packet buildSetIpv4DhcpModeRequest(const RdmUid&, uint8_t, uint32_t) override { return {}; }
    Packet buildSetInterfaceApplyConfigurationRequest(const RdmUid&, uint32_t) override { return {}; }
    Packet buildSetIpv4DefaultRouteRequest(const RdmUid&, uint32_t, uint32_t) override { return {}; }
    Packet buildGetIpv4DefaultRouteRequest(const RdmUid&) override { return {}; }
};

ArtNetTodEntry todEntry(bool advertised) {
    ArtNetTodEntry e;
    e.ip = IPv4::fromOctets(10, 0, 0, 5);
    e.net = 1;
    e.address = 0x23;
    e.uid = kRdmSenderUid;
    if (advertised) {
        ArtNetTodAdvertiser a;
        a.ip = e.ip;
        e.advertisers.push_back(a);
    }
    return e;
}

class RdmSenderTest : public ::testing::Test, protected commandtest::CoordinatorFixture {
protected:
    RdmSenderTest() { rdmStore.getOrCreateRemoteDevice(kRdmSenderUid, false); }

    ResolvedDevice resolve(std::vector<RdmTransport> transports, bool withRdm = true) {
        ResolvedDevice device;
        device.deviceId = "dev-7";
        device.networkManagers = &network;
        device.rdmStore = &rdmStore;
        device.transports = std::move(transports);
        if (withRdm) device.setRdmHandle(rdmStore, kRdmSenderUid);
        return device;
    }
    std::expected<Command, CommandError> build(const ResolvedDevice& device, std::optional<RdmTransport> transport = {},
                                               OptionalRequestId requestId = {}) {
        return sender.buildCommand(device, DevicePropertyType::Identify, requestFor(kRdmSenderUid), 2000, 0, 1, false, {}, {},
                                   nullptr, transport, requestId, "");
    }

    // The tick lock is held by the fixture; the network managers share that mutex, so the resolved
    // device's accessors get an empty lock as inside a completion callback.
    struct SharedNetwork : NullNetworkManagers {
        TickMutex* shared = nullptr;
        TickMutex& tickMutex() override { return *shared; }
    } network;
    RdmDeviceInfoManager rdmStore{16};
    RdmSenderFakeGateway gateway;
    ScriptedPacketSender packets;
    NullBuilder builder;
    RdmSender sender{builder, gateway, packets, coordinator};

    void SetUp() override { network.shared = &tickMutex; }
};

TEST_F(RdmSenderTest, RefusesWithoutRdmRecordMissingTransportOrEmptyList) {
    EXPECT_EQ(build(resolve({RdmTransport::ArtNet}, false)).error(), CommandError(DeviceError{DeviceError::Unsupported}));
    EXPECT_EQ(build(resolve({})).error(), CommandError(DeviceError{DeviceError::Unsupported}));
    // A requested transport the device lacks: Sig-Net without a unified device, LLRP without a record,
    // Art-Net RDM outside every TOD.
    for (RdmTransport t : {RdmTransport::SigNet, RdmTransport::Llrp, RdmTransport::ArtNet}) {
        EXPECT_EQ(build(resolve({RdmTransport::ArtNet}), t).error(), CommandError(DeviceError{DeviceError::Unsupported}))
            << rdmTransportPlainName(t);
    }
    EXPECT_TRUE(packets.tried.empty());
    EXPECT_TRUE(observer.started.empty());
}

TEST_F(RdmSenderTest, KeyFromFirstKeyedTransportWhileSendTriesPreferredFirst) {
    gateway.entry = todEntry(true);
    auto command = build(resolve({RdmTransport::Llrp, RdmTransport::ArtNet}));
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->dispatchKey);
    EXPECT_EQ(command->dispatchKey->rfind("rdm:art-rdm:port:10.0.0.5:1:35:", 0), 0u) << *command->dispatchKey;
    EXPECT_EQ(command->rdmUid, kRdmSenderUid);
    EXPECT_EQ(command->operation, "api.device.identify");
    EXPECT_EQ(command->timeout, 2000);

    packets.llrpOk = false;
    ASSERT_TRUE(command->send());
    EXPECT_EQ(packets.tried, (std::vector{RdmTransport::Llrp, RdmTransport::ArtNet}));
    EXPECT_EQ(packets.requestIds.front(), command->requestId);
}

TEST_F(RdmSenderTest, NoKeyedTransportLeavesTheCommandUnserialised) {
    auto command = build(resolve({RdmTransport::Llrp, RdmTransport::ArtNet}));
    ASSERT_TRUE(command);
    EXPECT_FALSE(command->dispatchKey);
}

TEST_F(RdmSenderTest, EveryTransportFailingIsRdmSendFailedAndSubmitEndsInFailure) {
    packets.artOk = packets.llrpOk = false;
    auto result = sender.submitCommand(resolve({RdmTransport::ArtNet, RdmTransport::Llrp}), DevicePropertyType::Identify,
                                       requestFor(kRdmSenderUid), 2000, 0, 1, false, {}, {}, nullptr, std::nullopt, "req-9", "");
    ASSERT_EQ(observer.completed.size(), 1u);
    EXPECT_EQ(observer.completed[0].second.status, CommandCheckStatus::Failure);
    EXPECT_EQ(observer.completed[0].second.message, "Failed to send RDM command");
    EXPECT_EQ(packets.tried.size(), 2u);
}

TEST_F(RdmSenderTest, RequestIdFromArgumentThenThreadContextThenNew) {
    auto device = resolve({RdmTransport::ArtNet});
    EXPECT_EQ(build(device, std::nullopt, "given")->requestId, "given");
    {
        NXLogging::LogContext context;
        context.requestId = "from-context";
        NXLogging::ScopedContext scope(context);
        EXPECT_EQ(build(device, std::nullopt, "")->requestId, "from-context");
    }
    const auto fresh = build(device)->requestId;
    EXPECT_FALSE(fresh.empty());
    EXPECT_NE(fresh, "from-context");
}

TEST_F(RdmSenderTest, VerificationGetReportsSendTimeAndRefusesUnknownTransport) {
    RdmSenderFakeGateway gw;
    RdmPacketSender real(gw);
    RdmSender s(builder, gw, real, coordinator);
    gw.entry = todEntry(true);
    gw.sendTime = ControllerClock::at(std::chrono::milliseconds(1500));
    auto timing = s.sendVerificationGet("dev-7", requestFor(kRdmSenderUid), DevicePropertyType::Identify, RdmTransport::ArtNet, 0);
    EXPECT_TRUE(timing.sent);
    EXPECT_EQ(timing.sentAt, 1'500'000);
    EXPECT_FALSE(s.sendVerificationGet("dev-7", requestFor(kRdmSenderUid), DevicePropertyType::Identify, RdmTransport(3), 0).sent);
    EXPECT_EQ(gw.artRdm.size(), 1u);
    gw.entry.reset();
    EXPECT_FALSE(s.sendVerificationGet("dev-7", requestFor(kRdmSenderUid), DevicePropertyType::Identify, RdmTransport::ArtNet, 0).sent);
}

TEST(RdmPacketSender, RefusalsAndWhatReachesTheGateway) {
    RdmSenderFakeGateway gw;
    RdmPacketSender sender(gw);
    const auto packet = requestFor(kRdmSenderUid, 0x42);
    SendRdmCommandParams p;
    p.deviceId = "dev-7";
    EXPECT_EQ(sender.sendArtRdmCommand(p).error(), CommandError(DeviceError{DeviceError::InvalidParameter}));
    EXPECT_EQ(sender.sendLlrpRdmCommand(p).error(), CommandError(DeviceError{DeviceError::InvalidParameter}));
    EXPECT_EQ(sender.sendSignetRdmCommand(p).error(), CommandError(DeviceError{DeviceError::InvalidParameter}));

    p.payload = packet;
    EXPECT_EQ(sender.sendArtRdmCommand(p).error(), CommandError(DeviceError{DeviceError::DeviceNotFound}));
    gw.entry = todEntry(false);
    EXPECT_EQ(sender.sendArtRdmCommand(p).error(), CommandError(DeviceError{DeviceError::DeviceNotFound}));

    gw.entry = todEntry(true);
    gw.firstLink = reinterpret_cast<NXNetworkLinkInterface*>(uintptr_t(0x40));
    ASSERT_TRUE(sender.sendArtRdmCommand(p));
    ASSERT_EQ(gw.artRdm.size(), 1u);
    EXPECT_EQ(gw.artRdm[0].size(), packet.size() - 1);  // without the start code
    EXPECT_EQ(gw.artRdm[0][0], 0x01);
    EXPECT_EQ(gw.usedLink, gw.firstLink);  // no route link: the node's first bind index link

    ASSERT_TRUE(sender.sendLlrpRdmCommand(p));
    ASSERT_TRUE(sender.sendLlrpRdmCommand(p));
    EXPECT_EQ(gw.llrpTransactions, (std::vector<uint32_t>{0, 1}));

    gw.throwing = true;
    EXPECT_EQ(sender.sendArtRdmCommand(p).error(), CommandError(DeviceError{DeviceError::ScheduleFailed}));
    EXPECT_EQ(sender.sendLlrpRdmCommand(p).error(), CommandError(DeviceError{DeviceError::ScheduleFailed}));
}

TEST(RdmPacketSender, LlrpTransactionsComeFromTheGivenCounter) {
    RdmSenderFakeGateway gw;
    uint32_t shared = 200;
    RdmPacketSender sender(gw, [&] { return shared++; });
    const auto packet = requestFor(kRdmSenderUid);
    SendRdmCommandParams p;
    p.payload = packet;
    sender.sendLlrpRdmCommand(p);
    sender.sendLlrpRdmCommand(p);
    EXPECT_EQ(gw.llrpTransactions, (std::vector<uint32_t>{200, 201}));
}

}  // namespace
