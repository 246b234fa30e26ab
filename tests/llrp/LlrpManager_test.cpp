// The manager's probe cycle, modes, groups, responder flag and RDM sends, over recording sockets.
#include <gtest/gtest.h>

#include <sstream>

#include "LlrpTestSupport.h"
#include "artnet/IStatisticsReporter.h"
#include "foundation/NXConfig.h"
#include "foundation/NXSystemTimeInterface.h"
#include "llrp/LlrpManager.h"
#include "llrp/layers/ProbeReplyLayer.h"
#include "llrp/layers/ProbeRequestLayer.h"
#include "llrp/layers/RdmCommandLayer.h"
#include "net/NXSocketManager.h"

using namespace NX::LLRP;
using namespace llrp_test;

namespace {

// NXConfig is shared by the whole process, so the flag outlives the test that sets it. The manager
// reads it during init(), so a call after init() has no effect until init() runs again.
void setResponderEnabled(bool enabled) {
    std::ostringstream report;
    // The parts join to {"protocols":{"llrp":{"responder":{"enabled":true}}}}; the four closing
    // braces must match the four objects opened in the raw string.
    NXConfig::instance()->loadFromString(
        std::string(R"({"protocols":{"llrp":{"responder":{"enabled":)") + (enabled ? "true" : "false") + "}}}}",
        "test", report);
}

// Keeps the names in order of arrival instead of counting them, so one comparison against a whole
// list catches a missing, extra or wrongly named report.
class CountingReporter : public IStatisticsReporter {
public:
    void recordDetectionSent(std::string_view protocol) override { detectionSent.push_back(std::string(protocol)); }
    void recordDetectionReceived(std::string_view protocol) override { detectionReceived.push_back(std::string(protocol)); }
    void recordUnicastSent(std::string_view protocol, std::string_view kind) override {
        // Protocol and kind become one string, for example "LLRP/RdmCmd".
        unicastSent.push_back(std::string(protocol) + "/" + std::string(kind));
    }
    void recordUnicastReceived(std::string_view, std::string_view) override {}
    std::vector<std::string> detectionSent, detectionReceived, unicastSent;
};

class LlrpManagerTest : public ::testing::Test {
protected:
    LlrpManagerTest() {
        // Starts from a known state, since an earlier test in the same process may have changed
        // the shared configuration.
        setResponderEnabled(false);
        // These two are the only usable links, which is where the counts of two datagrams in the
        // tests come from.
        linkA = links.addLink("10.0.1.10");
        linkB = links.addLink("10.0.2.10");
        links.addLink("0.0.0.0");            // not usable: no address
        links.addLink("10.0.3.10", "0.0.0.0");  // not usable: no mask
        manager.localInfo().uid = RdmUid(0x7FF7, 1);
        manager.setStatisticsReporter(&reporter);
        // Called once per probe cycle, not once per link: one cycle over two links adds one number
        // here.
        manager.onProbeRequestSent = [this](uint32_t transaction) { probeTransactions.push_back(transaction); };
    }
    // Puts the shared flag back, so that a later test does not join the request group by accident.
    ~LlrpManagerTest() override { setResponderEnabled(false); }

    // The probe requests sent since the last clear: (link, datagram).
    std::vector<FakeUdpSocket::Sent> probes() const {
        std::vector<FakeUdpSocket::Sent> result;
        // RDM commands go to the same group as probes, so the size is checked too. Only a probe
        // without known UIDs has exactly kProbeRequestSize bytes.
        for (const auto& sent : factory.allSent())
            if (sent.to == kRequestGroup && sent.bytes.size() == kProbeRequestSize) result.push_back(sent);
        return result;
    }
    std::vector<IPv4> groupsJoinedOn(NXNetworkLinkInterface* link) const {
        std::vector<IPv4> groups;
        // Memberships belong to sockets, so all sockets are searched. The result keeps the order
        // of joining within a socket, and the tests compare that order.
        for (FakeUdpSocket* socket : factory.sockets())
            for (const auto& membership : socket->memberships())
                if (membership.link == link) groups.push_back(membership.group);
        return groups;
    }
    // The default source is neither link's own address, so the datagram counts as coming from
    // another host.
    void deliver(const Bytes& datagram, NXNetworkLinkInterface* link, const char* source = "10.0.1.99") {
        factory.deliver(from(source, link), datagram);
    }

    // The manager's constructor takes no link manager. LlrpManagerWithoutLinks builds none and
    // gets the nullptr warnings, so this object has to exist before init().
    FakeLinkManager links;
    NXNetworkLinkInterface* linkA = nullptr;
    NXNetworkLinkInterface* linkB = nullptr;
    // The order of these members matters: sockets is built from factory, and manager from sockets
    // and clock. Destruction runs the other way, so the manager goes before what it uses.
    FakeSocketFactory factory;
    NXSocketManager sockets{factory, 0};
    // Wall clock first, monotonic clock second, both in microseconds. The monotonic start of 100 s
    // is the value lastProbeTime() must show after the first probe.
    NXManualSystemTime clock{1'700'000'000'000'000, 100'000'000};
    LlrpManager manager{sockets, clock, cid(1)};
    CountingReporter reporter;
    std::vector<uint32_t> probeTransactions;
};

TEST_F(LlrpManagerTest, InitJoinsTheResponseGroupOnEveryUsableLinkAndAsksForABigReceiveBuffer) {
    CapturedLog log(NXLogging::LogLevel::info);
    manager.init();
    EXPECT_EQ(groupsJoinedOn(linkA), (std::vector<IPv4>{kResponseGroup}));
    EXPECT_EQ(groupsJoinedOn(linkB), (std::vector<IPv4>{kResponseGroup}));
    EXPECT_EQ(manager.joinedLinkAddresses(), (std::vector<IPv4>{ip("10.0.1.10"), ip("10.0.2.10")}));
    for (FakeUdpSocket* socket : factory.sockets()) EXPECT_EQ(socket->receiveBufferRequest(), LlrpManager::kReceiveBufferBytes);
    // The manager reports what the socket granted, not what was asked for. The fake socket grants
    // double, so a request of 2097152 gives the 4194304 in the log line.
    EXPECT_EQ(manager.receiveBufferBytes(), 2 * LlrpManager::kReceiveBufferBytes);
    const std::string line = log.find("LLRP receive buffer");
    EXPECT_NE(line.find("\"granted\":\"4194304\""), std::string::npos) << line;
    EXPECT_TRUE(log.contains("LLRP is enabled"));
}

TEST_F(LlrpManagerTest, WithTheResponderOnTheRequestGroupIsJoinedToo) {
    // Has to come before init(), which decides there which groups to join.
    setResponderEnabled(true);
    manager.init();
    EXPECT_TRUE(manager.isResponderEnabled());
    // The response group comes first and the request group is added to it: a responder still
    // receives replies as a manager.
    EXPECT_EQ(groupsJoinedOn(linkA), (std::vector<IPv4>{kResponseGroup, kRequestGroup}));
}

TEST_F(LlrpManagerTest, ProbesOnTheFirstTickThenOncePerIntervalWithToggledFilterAndConsecutiveTransactions) {
    manager.init();
    // No probe time yet means that no interval has to pass, so the very first tick probes.
    EXPECT_FALSE(manager.lastProbeTime());
    manager.tick();
    auto sent = probes();
    ASSERT_EQ(sent.size(), 2u);  // one per usable link
    EXPECT_EQ(sent[0].link, linkA);
    EXPECT_EQ(sent[1].link, linkB);
    // Equal bytes mean that both links carry the same transaction number and filter, so a cycle is
    // one probe sent twice.
    EXPECT_EQ(sent[0].bytes, sent[1].bytes);
    const LlrpLayer first = *LlrpLayer::over(sent[0].bytes);
    const auto request = parseProbeRequest(first);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->filter, kFilterClientTcpInactive);
    // The bounds span the whole UID range, so no target is left out by its UID.
    EXPECT_EQ(request->lowerBound, RdmUid(0, 0));
    EXPECT_EQ(request->upperBound, RdmUid(0xFFFF, 0xFFFFFFFF));
    EXPECT_EQ(first.senderCid(), cid(1));
    EXPECT_EQ(first.destinationCid(), llrpBroadcastCid());
    ASSERT_EQ(probeTransactions.size(), 1u);
    EXPECT_EQ(first.transactionNumber(), probeTransactions[0]);
    // One report for the cycle, although two datagrams left.
    EXPECT_EQ(reporter.detectionSent, (std::vector<std::string>{"LLRP"}));
    EXPECT_EQ(manager.lastProbeTime(), 100'000'000);

    factory.clearSent();
    // The age has to exceed the interval. At 115'000'000 it is exactly 15 s and nothing is sent;
    // one microsecond later the probe goes out.
    clock.advance(std::chrono::microseconds(15'000'000));  // exactly one interval: not yet
    manager.tick();
    EXPECT_TRUE(probes().empty());
    clock.advance(std::chrono::microseconds(1));
    manager.tick();
    sent = probes();
    ASSERT_EQ(sent.size(), 2u);
    const LlrpLayer second = *LlrpLayer::over(sent[0].bytes);
    // The filter alternates between cycles: the first probe asks only targets without an active
    // client connection, and the second asks all of them.
    EXPECT_EQ(parseProbeRequest(second)->filter, 0);
    ASSERT_EQ(probeTransactions.size(), 2u);
    EXPECT_EQ(probeTransactions[1], probeTransactions[0] + 1);
    EXPECT_EQ(second.transactionNumber(), probeTransactions[1]);
}

TEST_F(LlrpManagerTest, TransactionNumbersCountOnAcrossManagers) {
    manager.init();
    manager.tick();
    uint32_t other = 0;
    {
        manager.setMode(ProtocolMode::Disabled);  // frees port 5569 for the second manager
        // Built on the same socket manager, so it needs the port that the first manager has just
        // given up. It is destroyed at the end of this block.
        LlrpManager second(sockets, clock, cid(2));
        second.onProbeRequestSent = [&](uint32_t transaction) { other = transaction; };
        second.init();
        second.tick();
    }
    // The counter is shared between managers and does not restart with a new one: if the first
    // manager used n, the second starts at n + 1.
    EXPECT_EQ(other, probeTransactions.at(0) + 1);
}

TEST_F(LlrpManagerTest, PassiveSendsNoProbesAndTimesNothingOut) {
    manager.init();
    manager.setMode(ProtocolMode::Passive);
    // Passive mode still listens: a reply from another host is recorded although this manager has
    // not asked for it.
    deliver(toBytes(buildProbeReply(cid(7), cid(1), 0, ProbeReply{RdmUid(0x1234, 1), {}, 0}).span()), linkA);
    ASSERT_NE(manager.deviceManager().getRemoteDevice(RdmUid(0x1234, 1)), nullptr);
    clock.advance(std::chrono::seconds(60));
    manager.tick();
    // Called directly as well as through tick(), so both ways to a timeout are shown to do nothing
    // in Passive mode.
    manager.removeTimeoutedDevices(clock.getMonotonicTime());
    EXPECT_TRUE(probes().empty());
    // State 1 is a target that is present, 2 one that has timed out.
    EXPECT_EQ(manager.deviceManager().getRemoteDevice(RdmUid(0x1234, 1))->info.state, 1);

    manager.setMode(ProtocolMode::Active);
    manager.tick();
    EXPECT_EQ(probes().size(), 2u);
    // The clock has not moved since the Passive check, so the 60 s were already beyond the timeout
    // and only the mode held it back.
    EXPECT_EQ(manager.deviceManager().getRemoteDevice(RdmUid(0x1234, 1))->info.state, 2);
    EXPECT_EQ(reporter.detectionReceived, (std::vector<std::string>{"LLRP"}));
}

TEST_F(LlrpManagerTest, ProbeRequestsFromOtherManagersReachTheTargetSideOnlyWithTheResponderOn) {
    std::vector<uint32_t> seen;
    manager.onProbeRequestReceived = [&](const ConnectionInfo&, uint32_t transaction) { seen.push_back(transaction); };
    // The sender differs from this manager's cid(1), so the probe is not taken for its own. The
    // bounds cover every UID and no filter is set, so only the responder flag decides about an
    // answer.
    const Bytes probe = toBytes(buildProbeRequest(cid(60), 4242, {}, RdmUid(0xFFFF, 0xFFFFFFFF), 0).span());

    manager.init();
    deliver(probe, linkA);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(factory.allSent().empty());

    manager.setMode(ProtocolMode::Disabled);
    setResponderEnabled(true);
    manager.setMode(ProtocolMode::Active);  // re-runs init, which reads the flag again
    deliver(probe, linkA);
    EXPECT_EQ(seen, (std::vector<uint32_t>{4242}));
    // tick() is not called in this test, so the first datagram can only be the answer and not a
    // probe of the manager's own.
    const auto sent = factory.allSent();
    ASSERT_FALSE(sent.empty());
    // The answer is multicast to the response group, not sent to the address the probe came from.
    EXPECT_EQ(sent[0].to, kResponseGroup);
    EXPECT_EQ(sent[0].bytes.size(), kProbeReplySize);
    EXPECT_EQ(parseProbeReply(*LlrpLayer::over(sent[0].bytes))->uid, RdmUid(0x7FF7, 1));
}

TEST_F(LlrpManagerTest, DisabledClosesThePortSendsNothingAndIgnoresDatagrams) {
    manager.init();
    // Checked first, so that the null pointer after Disabled really means a port that was closed.
    ASSERT_NE(sockets.socketForPort(kLlrpPort), nullptr);
    manager.setMode(ProtocolMode::Disabled);
    EXPECT_EQ(sockets.socketForPort(kLlrpPort), nullptr);
    EXPECT_TRUE(manager.joinedLinkAddresses().empty());
    // Drops what was sent before, so the empty list below speaks only for the disabled manager.
    factory.clearSent();

    const Bytes rdm(25, 0x01);
    manager.sendRdm(ip("10.0.1.20"), cid(7), 1, rdm);
    manager.tick();
    // With the port closed no socket can deliver this, so the handler is called directly to show
    // that it checks the mode itself.
    manager.receivedPacket(from("10.0.1.20", linkA),
                           toBytes(buildProbeReply(cid(7), cid(1), 0, ProbeReply{RdmUid(0x1234, 9), {}, 0}).span()));
    EXPECT_TRUE(factory.allSent().empty());
    EXPECT_TRUE(reporter.unicastSent.empty());
    EXPECT_TRUE(manager.deviceManager().getRemoteDevices().empty());

    manager.setMode(ProtocolMode::Active);
    EXPECT_NE(sockets.socketForPort(kLlrpPort), nullptr);
}

TEST_F(LlrpManagerTest, SendRdmGoesToTheRequestGroupOnEveryLinkWithTheTargetCid) {
    manager.init();
    const Bytes rdm(25, 0x42);
    manager.sendRdm(ip("10.0.1.20"), cid(7), 0x01020304, rdm);
    const auto sent = factory.allSent();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& datagram : sent) {
        EXPECT_EQ(datagram.to, kRequestGroup);
        EXPECT_EQ(datagram.port, kLlrpPort);
        // 70 bytes of headers and start code, then the 25 bytes passed to sendRdm().
        ASSERT_EQ(datagram.bytes.size(), 95u);
        const LlrpLayer layer = *LlrpLayer::over(datagram.bytes);
        EXPECT_EQ(layer.vector(), VECTOR_LLRP_RDM_CMD);
        EXPECT_EQ(layer.senderCid(), cid(1));
        EXPECT_EQ(layer.destinationCid(), cid(7));
        EXPECT_EQ(layer.transactionNumber(), 0x01020304u);
        EXPECT_EQ(Bytes(datagram.bytes.begin() + 70, datagram.bytes.end()), rdm);
    }
    EXPECT_EQ(reporter.unicastSent, (std::vector<std::string>{"LLRP/RdmCmd"}));

    CapturedLog log;
    // 257 is the first length above the limit. The count stays at the two datagrams sent earlier,
    // so nothing goes out, not even a shortened message.
    manager.sendRdm(ip("10.0.1.20"), cid(7), 1, Bytes(257, 0));
    EXPECT_EQ(factory.allSent().size(), 2u);
    EXPECT_TRUE(log.contains("LLRP: RDM message longer than 256 bytes not sent"));
}

TEST_F(LlrpManagerTest, LinksThatAppearAreJoinedBeforeTheNextProbe) {
    manager.init();
    manager.tick();
    NXNetworkLinkInterface* linkC = links.addLink("10.0.4.10");
    // 16 s is just over the 15 s interval, so the next tick runs a full cycle, which looks at the
    // links again.
    clock.advance(std::chrono::seconds(16));
    manager.tick();
    EXPECT_EQ(groupsJoinedOn(linkC), (std::vector<IPv4>{kResponseGroup}));
    EXPECT_EQ(manager.joinedLinkAddresses().size(), 3u);
}

TEST_F(LlrpManagerTest, AnInvalidCidKeepsLlrpOff) {
    CapturedLog log;
    // Changed before init(), which checks the CID and then opens no socket.
    manager.localInfo().cid = AcnCid::invalid();
    manager.init();
    EXPECT_EQ(sockets.socketForPort(kLlrpPort), nullptr);
    EXPECT_TRUE(log.contains("LLRP has no valid CID"));
}

TEST_F(LlrpManagerTest, SettingsComeFromTheConfiguration) {
    std::ostringstream report;
    ASSERT_TRUE(NXConfig::instance()->loadFromString(
        R"({"protocols":{"llrp":{"timeout_ms":5000,"enabled":false,"proberequest":{"enabled":false,"interval_ms":2000}}}})",
        "test", report));
    // Loading only fills the fields. The manager acts on enabled when init() runs, which is why
    // the port is checked after that call.
    manager.loadSettings(*NXConfig::instance());
    EXPECT_EQ(manager.timeoutMs, 5000);
    EXPECT_FALSE(manager.enabled);
    EXPECT_FALSE(manager.probeRequestEnabled);
    EXPECT_EQ(manager.probeIntervalMs, 2000u);
    CapturedLog log(NXLogging::LogLevel::info);
    manager.init();
    EXPECT_TRUE(log.contains("LLRP is disabled"));
    EXPECT_EQ(sockets.socketForPort(kLlrpPort), nullptr);
}

TEST(LlrpManagerWithoutLinks, WarnsOnceAndStillReceives) {
    CapturedLog log;
    FakeSocketFactory factory;
    NXSocketManager sockets(factory, 0);
    NXManualSystemTime clock;
    LlrpManager manager(sockets, clock, cid(1));
    manager.init();
    EXPECT_TRUE(log.contains("LLRP: init called while network link manager is nullptr"));
    manager.tick();
    manager.tick();
    // Two ticks, one line: the warning is not repeated on every tick.
    EXPECT_EQ(log.count("LLRP: tick called while network link manager is nullptr"), 1u);
    // Without links there is no group to join, but the socket is opened all the same, and a reply
    // that reaches it is recorded.
    ASSERT_EQ(factory.sockets().size(), 1u);
    factory.sockets()[0]->deliver(from("10.9.9.9"),
                                  toBytes(buildProbeReply(cid(7), cid(1), 0, ProbeReply{RdmUid(0x1234, 9), {}, 0}).span()));
    EXPECT_NE(manager.deviceManager().getRemoteDevice(RdmUid(0x1234, 9)), nullptr);
}

}  // namespace
