#include "net/testbed/NetTestbed.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "PcapTestSupport.h"
#include "support/Eventually.h"
#include "support/Peers.h"

namespace {

using korvtest::NetTestbed;
using korvtest::runCommand;

bool namespaceExists(const std::string& name) {
    const auto list = runCommand({"ip", "netns", "list"});
    return list.output.find(name) != std::string::npos;
}

TEST(NetTestbed, BuildsConnectedNamespacesAndRemovesThem) {
    if (const std::string reason = NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
    nettest::TempDir dir;
    std::string nameA, nameB;
    pid_t peerPid = -1;
    {
        NetTestbed bed;
        auto& a = bed.addNamespace("a");
        auto& b = bed.addNamespace("b");
        nameA = a.name();
        nameB = b.name();
        const auto veth = bed.connect(a, b, 9);
        EXPECT_TRUE(namespaceExists(nameA));

        // Broadcast address and multicast route are in place; exec runs inside.
        const auto address = a.ip({"-o", "-4", "addr", "show", "dev", veth.interfaceA});
        EXPECT_NE(address.output.find(veth.addressA + "/24 brd " + veth.broadcast), std::string::npos) << address.output;
        EXPECT_NE(a.ip({"route", "show", "224.0.0.0/4"}).output.find(veth.interfaceA), std::string::npos);
        const auto devices = a.exec({"cat", "/proc/net/dev"});
        EXPECT_EQ(devices.exitCode, 0);
        EXPECT_NE(devices.output.find(veth.interfaceA), std::string::npos) << devices.output;

        // A program runs inside as an unprivileged user and sees only the namespace's interfaces.
        const std::string log = dir.file("peer.log");
        auto peer = b.spawn({"sh", "-c", "id -u; cat /proc/net/dev; exec sleep 60"}, "nobody", {"KORV_TEST=1"}, log);
        peerPid = peer.pid();
        const auto output = [&] {
            const auto text = nettest::readFile(log);
            return std::string(text.begin(), text.end());
        };
        EXPECT_TRUE(korvtest::eventually([&] { return output().find(veth.interfaceB) != std::string::npos; },
                                         std::chrono::seconds(10), std::chrono::milliseconds(10)));
        EXPECT_EQ(output().rfind("65534\n", 0), 0u) << output();
        EXPECT_EQ(output().find(veth.interfaceA), std::string::npos) << output();
        EXPECT_TRUE(peer.running());
    }
    EXPECT_FALSE(namespaceExists(nameA));
    EXPECT_FALSE(namespaceExists(nameB));
    EXPECT_NE(kill(peerPid, 0), 0);  // terminated and reaped with the bed
}

// A pipe end the test holds open does not live on in a peer it starts: once the test closes its writer,
// the reader sees the end while the peer still runs.
TEST(NetTestbed, APeerGetsOnlyTheStandardDescriptors) {
    if (const std::string reason = NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
    nettest::TempDir dir;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);  // no close-on-exec: as a test that opens a pipe plainly holds it
    NetTestbed bed;
    auto& ns = bed.addNamespace("fd");
    const std::string log = dir.file("peer.log");
    auto peer = ns.spawn({"sh", "-c", "ls /proc/self/fd; exec sleep 60"}, "", {}, log);
    ::close(ends[1]);
    pollfd entry{ends[0], POLLIN, 0};
    // The bound only tells a hang from a slow start: the end comes at once when no peer holds the writer.
    EXPECT_EQ(::poll(&entry, 1, 20000), 1) << "the peer holds the pipe's writer";
    EXPECT_NE(entry.revents & POLLHUP, 0);
    EXPECT_TRUE(peer.running());
    ::close(ends[0]);
}

}  // namespace
