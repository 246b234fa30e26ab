// The node description: pages and ports, the change hooks, replies, and received pages of remote nodes.
#include <gtest/gtest.h>

#include "ArtNetTestSupport.h"
#include "artnet/ArtNetDeviceInfoManager.h"
#include "artnet/ArtNetInput.h"
#include "dmx/UniverseManager.h"

using namespace artnettest;

namespace {

// Builds the page a remote node would send for one bind index. Address, codes, UID and the single
// output port are the same for every page; just the bind index and the two names differ, so the
// names tell a test which page supplied the identity.
ArtPollReplyMembers remotePage(uint8_t bindIndex, const char* longName, const char* shortName) {
    ArtNetDeviceInfo remote;
    remote.setLongNameText(longName);
    remote.setShortNameText(shortName);
    remote.networkIp = ip("10.0.0.44");
    remote.estaManufacturer = 0x1234;
    remote.oemCode = 0x5678;
    remote.universeBase = 0x0230;
    remote.defaultResponderUid = RdmUid(0x1234, 0x99);
    return ArtPollReplyMembers(remote, bindIndex, {ArtNetPort::makeOutput(0x0231), {}, {}, {}});
}

TEST(ArtNetDeviceInfo, OnePortPerPage) {
    ArtNetDeviceInfo info = ArtNetDeviceInfo::makeLocal();
    ASSERT_TRUE(info.addPort(ArtNetPort::makeOutput(0x0011), 1));
    // Copied by value, so the comparison after the refused second port also catches a page that
    // was partly rewritten.
    const ArtPollReplyMembers before = *info.findPage(1);
    EXPECT_FALSE(info.addPort(ArtNetPort::makeOutput(0x0012), 1));
    EXPECT_EQ(*info.findPage(1), before);

    ASSERT_TRUE(info.addPort(ArtNetPort::makeInput(0x0123), 2));
    const ArtPollReplyMembers* page2 = info.findPage(2);
    ASSERT_NE(page2, nullptr);
    EXPECT_EQ(page2->numPorts(), 1);
    // 0x0123 splits into Net 1 (bits 8 to 14), Sub-Net 2 (bits 4 to 7) and universe nibble 3. Net
    // and Sub-Net are stored once per page, the nibble per port.
    EXPECT_EQ(page2->netSwitch(), 1);
    EXPECT_EQ(page2->subSwitch(), 2);
    EXPECT_EQ(page2->swIn(0), 3);
    EXPECT_EQ(page2->portType(0), 0x40);
}

TEST(ArtNetDeviceInfo, ListsAndLocatesPortsAcrossPages) {
    ArtNetDeviceInfo info;
    info.addPort(ArtNetPort::makeOutput(0x0001), 1);
    info.addPort(ArtNetPort::makeOutput(0x0102), 2);
    info.addPort(ArtNetPort::makeInput(0x0013), 3);
    std::array<ArtNetPort, 8> ports{};
    ASSERT_EQ(info.getAllPorts(ports), 3u);
    EXPECT_EQ(ports[0].portState, PortState::Output);
    EXPECT_EQ(ports[1].fullAddressOut(), 0x0102);
    EXPECT_EQ(ports[2].portState, PortState::Input);
    EXPECT_EQ(ports[2].fullAddressIn(), 0x0013);
    // A span shorter than the number of ports caps the result: two ports are written and counted,
    // the third is left out.
    EXPECT_EQ(info.getAllPorts(std::span<ArtNetPort>(ports.data(), 2)), 2u);

    // The index counts from zero over the ports in page order. The result is a pair of slot and
    // bind index, so index 2 is slot 0 of page 3; index 3 is past the last port and gives an empty
    // result.
    const auto location = info.resolvePortLocation(2);
    ASSERT_TRUE(location);
    EXPECT_EQ(location->first, 0);
    EXPECT_EQ(location->second, 3);
    EXPECT_FALSE(info.resolvePortLocation(3));
}

TEST(ArtNetDeviceInfo, SetPortAddressMovesNetSubNetAndNibble) {
    ArtNetDeviceInfo info;
    info.addPort(ArtNetPort::makeOutput(0x0000), 1);
    // The true argument picks the output side, which is why swOut is checked below. Starting from
    // 0x0000, all three parts of the address have to change.
    ASSERT_TRUE(info.setPortAddress(1, 0, true, 0x0123));
    const ArtPollReplyMembers* page = info.findPage(1);
    EXPECT_EQ(page->netSwitch(), 1);
    EXPECT_EQ(page->subSwitch(), 2);
    EXPECT_EQ(page->swOut(0), 3);
    EXPECT_FALSE(info.setPortAddress(1, 1, true, 0x0001));  // slot beyond NumPorts
    EXPECT_FALSE(info.setPortAddress(4, 0, true, 0x0001));  // no page
}

TEST(ArtNetDeviceInfo, NamesKeepAtMost17And63Characters) {
    ArtNetDeviceInfoManager manager;
    // Both names are longer than their ArtPollReply fields of 18 and 64 bytes, each of which keeps
    // one byte for the terminating zero: 20 is cut to 17 and 70 to 63.
    const std::string shortName(20, 's');
    const std::string longName(70, 'l');
    manager.notifyShortNameChanged(shortName);
    manager.notifyLongNameChanged(longName);
    EXPECT_EQ(manager.getLocalDevice().shortNameText(), std::string(17, 's'));
    EXPECT_EQ(manager.getLocalDevice().longNameText(), std::string(63, 'l'));
    EXPECT_EQ(manager.getLocalDevice().displayName(), std::string(63, 'l'));
}

TEST(ArtNetDeviceInfo, HooksDecideWhetherChangesApply) {
    // The notify methods ask these hooks before they change the description. With both hooks
    // answering false, the device has to keep its starting values.
    struct Refusing : ArtNetDeviceInfoManager {
        bool netChangeRequest(uint8_t) override { return false; }
        bool indicatorStateChangeRequest(IndicatorState) override { return false; }
    } refusing;
    refusing.notifyNetChanged(5);
    refusing.notifyIndicatorStateChanged(IndicatorState::Locate);
    EXPECT_EQ(refusing.getLocalDevice().universeBase, 0);
    // The indicator state sits in the top two bits of status1, hence the shift by 6.
    EXPECT_EQ(refusing.getLocalDevice().status1 >> 6, uint8_t(IndicatorState::Normal));

    ArtNetDeviceInfoManager manager;
    manager.getLocalDevice().universeBase = 0x0005;
    // Only the low seven bits of the net count: 0x85 becomes 5, giving 0x0505. The sub-net then
    // takes the low nibble of 0x13, giving 0x0535. The universe nibble 5 survives both changes.
    manager.notifyNetChanged(0x85);
    manager.notifySubNetChanged(0x13);
    EXPECT_EQ(manager.getLocalDevice().universeBase, 0x0535);
    manager.notifyFailsafeStateChanged(FailsafeState::Full);
    EXPECT_EQ(manager.getLocalDevice().status3 >> 6, 2);
    // Re-addressing ports is refused by the base manager.
    manager.getLocalDevice().addPort(ArtNetPort::makeOutput(0x0001), 1);
    manager.notifyPortAddressChanged(1, 0, true, 0x0009);
    EXPECT_EQ(manager.getLocalDevice().findPage(1)->swOut(0), 1);
}

TEST(ArtNetDeviceInfo, ResetInputStatusClearsErrorBits) {
    ArtNetDeviceInfoManager manager;
    ArtNetPort port = ArtNetPort::makeInput(1);
    port.goodInput = 0xFF;
    manager.getLocalDevice().addPort(port, 1);
    manager.resetInputStatus();
    // Starting from all ones shows exactly which bits go: 0xFF becomes 0x8B, so bits 2, 4, 5 and 6
    // are cleared and the others stay.
    EXPECT_EQ(manager.getLocalDevice().findPage(1)->goodInput(0), 0x8B);
}

TEST(ArtNetDeviceInfo, PollRepliesRefreshIdentityAndNeedRoom) {
    ArtNetDeviceInfoManager manager;
    ArtNetDeviceInfo& info = manager.getLocalDevice();
    info.addPort(ArtNetPort::makeOutput(1), 1);
    info.addPort(ArtNetPort::makeOutput(2), 2);
    info.addPort(ArtNetPort::makeOutput(3), 3);
    // Address and names are set after the ports were added, so the replies have to fetch them from
    // the description when they are created, not when the page was.
    info.networkIp = ip("10.9.8.7");
    info.setShortNameText("Short");
    info.setLongNameText("Long");
    std::array<ArtPollReplyMembers, 2> tooSmall;
    // Three pages do not fit into two places: the result is zero, not a partial list.
    EXPECT_EQ(manager.createPollReplies(tooSmall), 0u);

    std::array<ArtPollReplyMembers, 3> replies;
    ASSERT_EQ(manager.createPollReplies(replies), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(replies[i].bindIndex(), i + 1);
        EXPECT_EQ(replies[i].ipAddress(), ip("10.9.8.7"));
        EXPECT_EQ(replies[i].longName(), "Long");
        EXPECT_EQ(replies[i].swOut(0), i + 1);
        EXPECT_EQ(replies[i].estaManufacturer(), 0x7FF7);
        EXPECT_EQ(replies[i].oemCode(), 0x00FF);
    }
    EXPECT_EQ(replies[0].shortName(), "Short");  // the node's own bind index only
    EXPECT_EQ(replies[1].shortName(), "");
}

TEST(ArtNetDeviceInfo, RemoteIdentityComesFromTheLowestPageUntilPage1Arrives) {
    ArtNetDeviceInfo remote;
    // With this starting value any arriving page may supply the identity, so page 3 is accepted
    // first and then gives way to the lower page 2.
    remote.bindIndex = ArtNetDeviceInfo::kRemoteInitialBindIndex;
    remote.processPollReply(remotePage(3, "Page three", "p3"));
    remote.processPollReply(remotePage(2, "Page two", "p2"));
    EXPECT_EQ(remote.longNameText(), "Page two");
    EXPECT_EQ(remote.bindIndex, 2);
    remote.processPollReply(remotePage(3, "Page three again", "p3"));
    EXPECT_EQ(remote.longNameText(), "Page two");

    remote.processPollReply(remotePage(1, "Page one", "p1"));
    EXPECT_EQ(remote.longNameText(), "Page one");
    remote.processPollReply(remotePage(2, "Page two again", "p2"));
    EXPECT_EQ(remote.longNameText(), "Page one");
    // Five replies with three different bind indices leave three pages, one for each index.
    EXPECT_EQ(remote.pollReplies.size(), 3u);

    EXPECT_EQ(remote.networkIp, ip("10.0.0.44"));
    EXPECT_EQ(remote.estaManufacturer, 0x1234);
    // The mask drops the low nibble, which belongs to a single port, and compares Net and Sub-Net
    // alone.
    EXPECT_EQ(remote.universeBase & 0x7FF0, 0x0230);
    EXPECT_EQ(remote.defaultResponderUid, RdmUid(0x1234, 0x99));
    const auto identity = remote.hardwareIdentity();
    EXPECT_EQ(identity.estaManufacturer, 0x1234);
    EXPECT_EQ(identity.oemCode, 0x5678);
}

TEST(ArtNetDeviceInfo, ChangingAnOutputAddressMovesItsRegisteredInput) {
    NXManualSystemTime time(0, 1);
    UniverseManager manager(time);
    ArtNetInput owner(UniverseAddress::artNet(0x0121));
    ASSERT_TRUE(manager.addOwner(&owner));
    ArtNetPort port = ArtNetPort::makeOutput(0x0121);
    // Just the nibble is replaced: 0x0121 becomes 0x0124. The port was handed neither the manager
    // nor the input, so the move has to go through the registered UniverseManager.
    port.setAddressOut(0x0004);
    EXPECT_EQ(port.fullAddressOut(), 0x0124);
    EXPECT_EQ(manager.getUniverseOwner(UniverseAddress::artNet(0x0124)), &owner);
    EXPECT_EQ(manager.getUniverseOwner(UniverseAddress::artNet(0x0121)), nullptr);
    // The input is declared after the manager and so destroyed before it; removing it here leaves
    // the manager no pointer to a dead owner.
    manager.removeOwner(&owner);
}

}  // namespace
