// Art-Net completion policies and their matchers: read-back from ArtPollReply with counted polls, and
// the settings of ArtIpProgReply.
#include <gtest/gtest.h>

#include <cstring>

#include "artnet/ArtNetPackets.h"
#include "commands/ArtNetCompletion.h"

namespace {

using nlohmann::json;

// Returns a default-built reply with only the bind index set, so each test fills in just the
// fields its extractor reads.
ArtPollReplyMembers pollReply(uint8_t bindIndex = 1) {
    ArtPollReplyMembers reply;
    reply.setBindIndex(bindIndex);
    return reply;
}

TEST(ArtNetMatchers, Truncation) {
    const auto m = commandTruncationMatcher();
    EXPECT_TRUE(m("Stage Left", "Stage Left").matched);
    // Truncation needs a non-empty reported value that is a proper prefix of the expected one.
    // matched stays false here, so a shortened name is told apart from an exact one by the second
    // flag.
    const auto cut = m("Stage Left Wash", "Stage Left");
    EXPECT_FALSE(cut.matched);
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.message, "Value was truncated by device");
    EXPECT_FALSE(m("Stage Left", "").truncated);  // an empty name is no change
    EXPECT_FALSE(m("Stage Left", "Other").truncated);
    EXPECT_FALSE(m(3, 1).matched);
}

TEST(ArtNetMatchers, PortFieldByField) {
    const auto m = artNetPortMatcher();
    // Only fields named in the expected object decide the match, and index is left out of it: the
    // next call matches although 9 is reported where 5 was expected.
    const json expected = {{"artNetPort", {{"index", 5}, {"portName", "Truss 1 downstage"}, {"universe", 33}}}};
    EXPECT_TRUE(m(expected, {{"artNetPort", {{"index", 9}, {"portName", "Truss 1 downstage"}, {"universe", 33}}}}).matched);
    // The name is a prefix and the universe is equal, so the port as a whole counts as truncated.
    const auto cut = m(expected, {{"artNetPort", {{"portName", "Truss 1"}, {"universe", 33}}}});
    EXPECT_TRUE(cut.truncated);
    EXPECT_FALSE(m(expected, {{"artNetPort", {{"portName", "Truss 1 downstage"}, {"universe", 32}}}}).matched);
    EXPECT_FALSE(m(expected, {{"artNetPort", {{"portName", "Truss 1 downstage"}}}}).matched);  // universe absent
    EXPECT_FALSE(m(expected, json::object()).matched);
    EXPECT_TRUE(m({{"artNetPort", {{"protocol", "sACN"}}}}, {{"artNetPort", {{"protocol", "sACN"}}}}).matched);
}

TEST(ArtNetMatchers, PortExtractorReadsTheSlotOfThePage) {
    auto reply = pollReply();
    reply.setNetSwitch(0x02);
    reply.setSubSwitch(0x01);
    reply.setSwOut(1, 0x05);
    reply.setGoodOutputA(1, 0x01);
    char name[18] = "Truss 1";
    reply.setShortName(name);
    // Index 5 is passed through to the result, while slot 1 selects SwOut[1] and GoodOutputA[1].
    // The universe is put together as 0x02 << 8 | 0x01 << 4 | 0x05 = 0x215, and GoodOutputA 0x01
    // reads as sACN.
    const json actual = artNetPortExtractor(5, 1, true, true, true)(reply);
    EXPECT_EQ(actual, (json{{"artNetPort", {{"index", 5}, {"portName", "Truss 1"}, {"universe", 0x215}, {"protocol", "sACN"}}}}));
    // With only the middle flag set, name and protocol are left out of the object altogether
    // rather than reported empty.
    EXPECT_EQ(artNetPortExtractor(5, 1, false, true, false)(reply), (json{{"artNetPort", {{"index", 5}, {"universe", 0x215}}}}));
}

TEST(ArtPollCompletion, IdentifySucceedsOnTheIndicatorStateAndFailsAfterItsPolls) {
    // The indicator state is the top two bits of Status1: 0xC0 gives 3 and 0x7F gives 1, the value
    // both policies wait for.
    auto extractor = [](const ArtPollReplyMembers& r) { return json((r.status1() >> 6) & 3); };
    ArtPollCompletion on(1, commandExactMatcher(), extractor, 10, "Failed to toggle identify state. It might not be supported.");
    auto normal = pollReply();
    normal.setStatus1(0xC0);
    // With a limit of 10, nine mismatches leave the command undecided; the tenth reply brings the
    // failure and its configured message.
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(on.onArtPollReply(normal));
    auto verdict = on.onArtPollReply(normal);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->status, CommandCheckStatus::Failure);
    EXPECT_EQ(verdict->message, "Failed to toggle identify state. It might not be supported.");

    ArtPollCompletion again(1, commandExactMatcher(), extractor, 10, "x");
    auto locate = pollReply();
    // All the lower bits are set as well, which shows that they do not disturb the comparison.
    locate.setStatus1(0x7F);
    verdict = again.onArtPollReply(locate);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->status, CommandCheckStatus::Success);
    EXPECT_EQ(verdict->message, "Update successful");
}

TEST(ArtPollCompletion, OtherBindIndexIsNeitherMatchedNorCounted) {
    ArtPollCompletion policy(json{{"artNetPort", {{"universe", 5}}}}, artNetPortMatcher(),
                             artNetPortExtractor(5, 1, false, true, false), 1, "did not change", uint8_t(2));
    auto other = pollReply(1);
    // This reply would match on universe 5, but it comes from page 1 while the policy is bound to
    // page 2. Sending it twice also exceeds the limit of one poll, so counting it would have ended
    // the command.
    other.setSwOut(1, 5);
    EXPECT_FALSE(policy.onArtPollReply(other));
    EXPECT_FALSE(policy.onArtPollReply(other));
    auto page = pollReply(2);
    // The first reply from page 2 uses up the single poll, and its SwOut[1] does not hold 5, hence
    // the immediate failure.
    EXPECT_EQ(policy.onArtPollReply(page)->status, CommandCheckStatus::Failure);
}

TEST(ArtPollCompletion, ShortenedLongNameIsPartialSuccess) {
    ArtPollCompletion policy("A very long node name", commandTruncationMatcher(),
                             [](const ArtPollReplyMembers& r) { return json(r.longName()); }, 3, "Name did not change");
    auto reply = pollReply();
    char name[64] = "A very lo";
    reply.setLongName(name);
    // Truncation decides on the first reply, without waiting for the remaining polls.
    auto verdict = policy.onArtPollReply(reply);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->status, CommandCheckStatus::PartialSuccess);
    EXPECT_EQ(verdict->message, "Value was truncated by device");
    // The verdict carries the full requested name, not the shortened one.
    EXPECT_EQ(verdict->expected, "A very long node name");
}

ArtIpProgReplyMembers ipReply(uint32_t ip, uint32_t mask, uint32_t gateway, bool dhcp) {
    ArtIpProgReplyMembers reply;
    auto put = [&](size_t at, uint32_t v) {
        // Writes the most significant byte first: 0x0A000014 becomes 10, 0, 0, 20.
        for (int i = 0; i < 4; ++i) reply.bytes[at + i] = uint8_t(v >> (24 - 8 * i));
    };
    put(16, ip);
    put(20, mask);
    put(28, gateway);
    reply.bytes[26] = dhcp ? ArtIpProgReplyMembers::kStatusDhcp : 0;
    return reply;
}

TEST(ArtIpProgCompletion, SettingsAndDhcp) {
    ArtIpProgCompletion ip(DevicePropertyType::IpConfig,
                           {{"ip", "10.0.0.20"}, {"subnetMask", "255.0.0.0"}, {"gateway", "10.0.0.1"}});
    auto wrongGateway = ipReply(0x0A000014, 0xFF000000, 0x0A0000FE, false);
    auto verdict = ip.onArtIpProgReply(wrongGateway);
    ASSERT_TRUE(verdict);
    EXPECT_FALSE(verdict->isFinal());
    verdict = ip.onArtIpProgReply(ipReply(0x0A000014, 0xFF000000, 0x0A000001, false));
    EXPECT_EQ(verdict->status, CommandCheckStatus::Success);
    EXPECT_EQ(verdict->message, "IP configuration updated");

    ArtIpProgCompletion dhcp(DevicePropertyType::IpMode, {{"dhcp", true}});
    // In IpMode the DHCP flag decides; the addresses 1, 2 and 3 are mere filler.
    EXPECT_FALSE(dhcp.onArtIpProgReply(ipReply(1, 2, 3, false))->isFinal());
    EXPECT_EQ(dhcp.onArtIpProgReply(ipReply(1, 2, 3, true))->message, "DHCP configuration updated");

    // An expected value without its required keys gives an error message instead of a comparison,
    // whatever the reply holds.
    EXPECT_EQ(ArtIpProgCompletion(DevicePropertyType::IpConfig, {{"ip", "1.2.3.4"}}).onArtIpProgReply(wrongGateway)->message,
              "Invalid expected IP configuration");
    EXPECT_EQ(ArtIpProgCompletion(DevicePropertyType::IpMode, json::object()).onArtIpProgReply(wrongGateway)->message,
              "Invalid expected DHCP configuration");
    // A property that this policy does not handle yields no verdict at all.
    EXPECT_FALSE(ArtIpProgCompletion(DevicePropertyType::Identify, 1).onArtIpProgReply(wrongGateway));
}

}  // namespace
