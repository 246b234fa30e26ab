// The DMX monitor on a real socket in one network namespace, signet-send processes in another: the merge
// of two senders, one sender stopping, bad senders, the source cap, the group memberships the kernel
// reports, and the capture decoded by tshark's CoAP dissector.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ManagerTestSupport.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "net/BoostUdpSocket.h"
#include "net/NXX86NetworkLinkManager.h"
#include "net/testbed/NetTestbed.h"
#include "signet/manager/DmxMonitorService.h"
#include "support/Capture.h"
#include "support/FilesAndWaits.h"
#include "support/Peers.h"

namespace signet {
namespace {

using namespace signet::test;
using namespace std::chrono_literals;
using korvtest::NetTestbed;
using korvtest::Process;
using korvtest::runCommand;
using signet_monitor::Service;

const std::string kSendTool = std::string(KORV_BINARY_DIR) + "/tests/tools/signet-send";
constexpr auto kMonitorEventWait = 15s;  // far beyond the 3 s source timeout on a busy machine
// /proc/net/igmp lists a group as its address in host (little-endian) order: 239.254.0.1.
constexpr const char* kUniverse1GroupInIgmp = "0100FEEF";

class SignetMonitorPeer : public ::testing::Test {
protected:
    void SetUp() override {
        // An unsuitable host is reported with its reason before anything is created, whereas a
        // missing signet-send is a plain failure.
        if (const std::string reason = NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
        if (!std::filesystem::exists(kSendTool)) FAIL() << "signet-send is not built";
        // A writable array, because mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/signet-monitor-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The stream closes when SetUp returns, so the key is on disk before a sender process
        // opens the file.
        std::ofstream key(dir + "/k0");
        key << to_hex(ROOT_KEY) << "\n";
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp stopped early; dir is then still empty and
        // there is nothing to remove.
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    // Command line for a sender that holds the root key, on universe 1. The options in extra come
    // last.
    std::vector<std::string> sender(const std::string& interfaceName, const std::string& tuid,
                                    std::vector<std::string> extra) const {
        std::vector<std::string> command = {kSendTool, "--interface", interfaceName, "--tuid", tuid, "--universe", "1",
                                            "--k0-file", dir + "/k0"};
        command.insert(command.end(), extra.begin(), extra.end());
        return command;
    }
    std::string dir;
};

TEST_F(SignetMonitorPeer, MergesSendersOverTheNetworkAndFollowsTheirGroups) {
    NetTestbed bed;
    auto& monitorSide = bed.addNamespace("smon");
    auto& senderSide = bed.addNamespace("ssnd");
    const auto veth = bed.connect(monitorSide, senderSide, 65);
    const IPv4 senderAddress = *IPv4::tryParse(veth.addressB);
    const std::string capture = dir + "/monitor.pcapng";
    // Started before the monitor's socket opens, so that the capture covers the whole exchange.
    Process dumpcap = korvtest::startCapture(monitorSide, veth.interfaceA, capture, dir + "/dumpcap.log");

    const NXSystemTimeInterface& time = NXSystemTimeInterface::current();
    ObservedDmxUniverseMonitor observed(&time);
    BoostUdpSocket socket;
    // Lives outside the block below because the socket is given a pointer to it.
    std::optional<NXX86NetworkLink> link;
    {
        // A Linux socket belongs to the network namespace it is created in and stays there after
        // the thread leaves. Both the interface lookup and the open must therefore happen while
        // this guard is alive.
        auto inside = monitorSide.enter();
        for (auto& candidate : NXX86NetworkLinkManager::enumerateInterfacesPlatformPosix()) {
            if (candidate.interfaceName() == veth.interfaceA) link = candidate;
        }
        ASSERT_TRUE(link);
        socket.open(SIGNET_UDP_PORT, &*link);
    }
    auto dispatcher = std::make_shared<Dispatcher>(&socket);
    // One input per universe, declared outside the service's scope so that they outlive it.
    FrameRecordingInput input, shared;
    {
        Service monitor(dispatcher, time, observed);
        monitor.configureSecurity({role_key(KeyRole::Sender)}, {role_key(KeyRole::Citizen)}, {"local"}, 0);
        ASSERT_TRUE(monitor.subscribeToUniverse(1, input));
        ASSERT_TRUE(monitor.subscribeToUniverse(110, shared));
        // Reads the kernel's table afresh on each call, inside the monitor's namespace.
        const auto igmp = [&] { return monitorSide.exec({"cat", "/proc/net/igmp"}).output; };
        EXPECT_NE(igmp().find(kUniverse1GroupInIgmp), std::string::npos) << igmp();

        // The test thread is the monitor's tick.
        const auto tickUntil = [&](const std::function<bool()>& condition) {
            return korvtest::waitFor(
                [&] {
                    // Ticks before each look at the condition; without it sources would not time
                    // out while the test waits.
                    monitor.tick(std::chrono::microseconds(time.getMonotonicTimeInMicroseconds()));
                    return condition();
                },
                kMonitorEventWait, 20ms);
        };
        // -1 stands for no frame yet, and cannot be confused with a level of 0 to 255.
        const auto lastSlot = [&]() -> int { return input.frames.empty() ? -1 : input.frames.back().at(0); };

        // The lower priority carries the higher level, 255 against 10. If the merge took the
        // highest level the slot would be 255, so a 10 shows that priority decides. Both senders
        // run until terminate() below.
        Process low = senderSide.spawn(sender(veth.interfaceB, "7FF700000B01", {"--priority", "100", "--levels", "ff", "--seconds", "0"}),
                                       "", {}, dir + "/low.log");
        Process high = senderSide.spawn(sender(veth.interfaceB, "7FF700000A01", {"--priority", "150", "--levels", "0a", "--seconds", "0"}),
                                        "", {}, dir + "/high.log");
        ASSERT_TRUE(tickUntil([&] { return monitor.sourceCount(1) == 2 && lastSlot() == 10; }))
            << "sources " << monitor.sourceCount(1) << ", slot " << lastSlot() << "\n" << korvtest::readText(dir + "/low.log");
        const auto seen = observed.snapshot(20).signet;
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].universe, 1);
        // Two sources but one address: both senders use the same interface, and the observer lists
        // addresses.
        EXPECT_EQ(seen[0].sources, (std::vector<IPv4>{senderAddress}));

        // Bad senders change nothing: a priority of 201, endpoints 0 and 65281, an open sender.
        for (const std::vector<std::string>& bad :
             {std::vector<std::string>{"--priority", "201", "--levels", "00", "--seconds", "1"},
              std::vector<std::string>{"--endpoint", "0", "--levels", "00", "--seconds", "1"},
              std::vector<std::string>{"--endpoint", "65281", "--levels", "00", "--seconds", "1"}}) {
            Process p = senderSide.spawn(sender(veth.interfaceB, "7FF700000C01", bad), "", {}, dir + "/bad.log");
            // The exit code matters: a sender that failed to start would also change nothing, and
            // the check on the slot would prove nothing.
            EXPECT_EQ(p.waitFor(20000), 0) << korvtest::readText(dir + "/bad.log");
        }
        // Spelled out in full because sender() adds the key file, which an open sender must do
        // without.
        Process open = senderSide.spawn({kSendTool, "--interface", veth.interfaceB, "--tuid", "7FF700000D01", "--universe", "1",
                                         "--open", "--levels", "00", "--seconds", "1"},
                                        "", {}, dir + "/open.log");
        EXPECT_EQ(open.waitFor(20000), 0) << korvtest::readText(dir + "/open.log");
        // A thousand senders on the universe: the cap holds.
        Process crowd = senderSide.spawn(sender(veth.interfaceB, "7FF700000E01", {"--sources", "1000", "--rate", "2", "--seconds", "1"}),
                                         "", {}, dir + "/crowd.log");
        EXPECT_EQ(crowd.waitFor(30000), 0) << korvtest::readText(dir + "/crowd.log");
        monitor.tick(std::chrono::microseconds(time.getMonotonicTimeInMicroseconds()));
        // An upper bound only, as the test does not fix how many of the thousand get in beside the
        // two existing sources.
        EXPECT_LE(monitor.sourceCount(1), Service::MAX_SOURCES_PER_UNIVERSE);
        // Covers all the senders since the merge check. Those above sent level 00, so a slot of 0
        // here would mean that one of them was accepted.
        EXPECT_EQ(lastSlot(), 10);

        // The high-priority sender stops: the other's levels follow once its source times out.
        high.terminate();
        // The slot goes from 10 to 255 with no change in what the low-priority sender transmits;
        // it had been outranked, not dropped.
        ASSERT_TRUE(tickUntil([&] { return lastSlot() == 255; }));
        low.terminate();
        // With the last sender stopped, the count must fall to zero by timeout alone.
        ASSERT_TRUE(tickUntil([&] { return monitor.sourceCount(1) == 0; }));

        // Universes 1 and 110 share one group until both are gone.
        ASSERT_TRUE(monitor.unsubscribeFromUniverse(1));
        // Universe 110 still needs the group, so leaving universe 1 must not drop the membership.
        EXPECT_NE(igmp().find(kUniverse1GroupInIgmp), std::string::npos) << igmp();
        ASSERT_TRUE(monitor.unsubscribeFromUniverse(110));
        EXPECT_EQ(igmp().find(kUniverse1GroupInIgmp), std::string::npos) << igmp();
    }
    // Closed only after the service has gone out of scope.
    socket.close();

    // The capture must be stopped before tshark reads the file. The missing-program check comes
    // this late so that the monitor checks above run without tshark too.
    korvtest::stopCapture(dumpcap, capture);
    if (const std::string reason = korvtest::missingProgram({"tshark"}); !reason.empty()) KORV_NEEDS_PEER(reason);
    // Prints the number of each frame that is malformed or has an expert error, so empty output
    // means none. Port 5683 is decoded as CoAP explicitly, and tshark's own messages are
    // discarded.
    const auto errors = runCommand({"sh", "-c", "tshark -r '" + capture +
                                                    "' -d udp.port==5683,coap -Y '_ws.malformed || "
                                                    "_ws.expert.severity >= error' -T fields -e frame.number "
                                                    "2>/dev/null"});
    EXPECT_EQ(errors.output, "") << "malformed or erroneous frames";
    const auto coap = runCommand({"sh", "-c", "tshark -r '" + capture + "' -d udp.port==5683,coap -Y coap 2>/dev/null | wc -l"});
    // Also backs up the check above: an unreadable or empty capture would list no bad frames
    // either, but it could not reach this count.
    EXPECT_GT(std::stoi(coap.output), 50) << "the level data was captured and decoded as CoAP";
}

}  // namespace
}  // namespace signet
