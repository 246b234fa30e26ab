// The group operations of the network service: names, colours, members and the rig's limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "NetworkApiNXTestSupport.h"
#include "rest/model/CreateDeviceGroup.h"
#include "rest/model/DeviceGroup.h"
#include "rest/model/MessageStatusResponse.h"
#include "rest/model/UpdateDeviceGroup.h"

using json = nlohmann::json;
using namespace apitest;
using org::openapitools::server::model::CreateDeviceGroup;
using org::openapitools::server::model::DeviceGroup;
using org::openapitools::server::model::UpdateDeviceGroup;

// The order of choice is the stable id, then the RDM UID with the prefix "rdm:", then the MAC
// address with the prefix "mac:", and last the device id. Groups store these strings as their
// members, so a change of order or format would cut stored groups off from their devices.
TEST(StableGroupIdentity, TakesTheFirstIdentityThatApplies) {
    EXPECT_EQ(stableGroupIdentityFor(device("d", "s-1", "7ff7:1", "AA:BB")), "s-1");
    EXPECT_EQ(stableGroupIdentityFor(device("d", "", "7ff7:00000001", "AA:BB")), "rdm:7ff7:00000001");
    // The MAC address loses its colons and is lowercased, so 00:1A:2B:3C:4D:5E gives
    // mac:001a2b3c4d5e and the spelling of the address does not matter.
    EXPECT_EQ(stableGroupIdentityFor(device("d", "", "", "00:1A:2B:3C:4D:5E")), "mac:001a2b3c4d5e");
    // "::" is not empty, but nothing is left of it without the colons. It must not become a bare
    // "mac:", which devices with such an address would share, so the device id is taken.
    EXPECT_EQ(stableGroupIdentityFor(device("d", "", "", "::")), "d");
}

TEST_F(NetworkApiTest, GroupCreationChecksNameColourAndRig) {
    CreateDeviceGroup body;
    body.setName("Stage left");
    // Both cases of hex digits are accepted, and the colour comes back as it was written.
    body.setColor("#aB12eF");
    DeviceGroup created = api->networkGroupsPost(body);
    EXPECT_FALSE(created.getId().empty());
    EXPECT_EQ(created.getColor(), "#aB12eF");
    EXPECT_EQ(created.getPresentCount(), 0);
    EXPECT_TRUE(created.getStableDeviceIds().empty());

    // An empty colour is not an error but means none, and the JSON then leaves the key out instead
    // of holding an empty string.
    body.setColor("");
    json j;
    to_json(j, api->networkGroupsPost(body));
    EXPECT_FALSE(j.contains("color"));

    // Each value breaks one rule: seven characters but no leading '#', five digits, seven digits,
    // and six places with a G that is not a hex digit.
    for (const char* bad : {"aB12eF0", "#aB12e", "#aB12eF0", "#aB12eG"}) {
        body.setColor(bad);
        EXPECT_THROW(api->networkGroupsPost(body), std::invalid_argument) << bad;
    }
    CreateDeviceGroup unnamed;
    EXPECT_THROW(api->networkGroupsPost(unnamed), std::invalid_argument);

    // Stored names: no control characters, at most 255 bytes of UTF-8; the same on rename.
    body.setColor("#000000");
    // A group that already exists is needed to try the same bad names as a rename.
    const std::string existing = groups.loadGroups("rig-1")[0]["id"];
    // The name with a zero byte is built with an explicit length, since the plain constructor
    // would stop at the zero and leave the valid name "A". 0x7f lies above the printable ASCII
    // range and is refused like the control characters below it.
    const std::pair<std::string, std::string> badNames[] = {
        {"A\nB", "Group name must not contain control characters"},
        {std::string("A\0B", 3), "Group name must not contain control characters"},
        {"A\x7f", "Group name must not contain control characters"},
        {std::string(256, 'g'), "Group name must be at most 255 bytes"},
        {std::string(254, 'g') + "\xc3\xa9", "Group name must be at most 255 bytes"}, // 255 characters, 256 bytes
    };
    for (const auto& [name, message] : badNames) {
        body.setName(name);
        try {
            api->networkGroupsPost(body);
            ADD_FAILURE() << "created " << name.size();
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), message);
        }
        UpdateDeviceGroup rename;
        rename.setName(name);
        EXPECT_THROW(api->networkGroupsGroupIdPost(existing, rename), std::invalid_argument) << name.size();
    }
    // Exactly 255 bytes is still accepted, so the limit is inclusive.
    body.setName(std::string(255, 'g'));
    EXPECT_NO_THROW(api->networkGroupsPost(body));
    body.setName("Stage left");

    SessionContext::currentSession().setRigId("");
    body.setColor("#000000");
    EXPECT_THROW(api->networkGroupsPost(body), ks::core::NetworkNotFoundError);
    SessionContext::currentSession().setRigId("rig-1");
    // Three groups were accepted: one with a colour, one without, and the one with the 255-byte
    // name. The refused requests stored nothing.
    EXPECT_EQ(groups.loadGroups("rig-1").size(), 3u);
}

TEST_F(NetworkApiTest, GroupUpdateKeepsMembersThatAreNotCurrentDevices) {
    controller.setDevices({device("dev-x", "stable-x"), device("dev-y", "stable-y")});
    const std::string id = groups.createGroup("rig-1", "G", std::nullopt)["id"];
    // Written through the repository, because stable-z belongs to no device of the rig and the
    // service would refuse it as a new member.
    ASSERT_TRUE(groups.updateGroup("rig-1", id, json{{"deviceIds", {"stable-x", "stable-z"}}}));

    UpdateDeviceGroup update;
    // The request replaces only what the caller can see. stable-x is a current device and is not
    // named, so it goes; dev-y is stored under its identity stable-y; stable-z is no current
    // device, so it stays.
    update.setDeviceIds({"dev-y"});
    api->networkGroupsGroupIdPost(id, update);
    EXPECT_EQ(groups.loadGroups("rig-1")[0]["deviceIds"], json::array({"stable-y", "stable-z"}));

    // A list that is set but empty removes the members that are current devices, and stable-z
    // again survives.
    update.setDeviceIds({});
    api->networkGroupsGroupIdPost(id, update);
    EXPECT_EQ(groups.loadGroups("rig-1")[0]["deviceIds"], json::array({"stable-z"}));

    EXPECT_THROW(api->networkGroupsGroupIdPost("no-such-group", UpdateDeviceGroup()), ks::core::NetworkNotFoundError);
    EXPECT_THROW(api->networkGroupsGroupIdDelete("no-such-group"), ks::core::NetworkNotFoundError);
    EXPECT_EQ(api->networkGroupsGroupIdDelete(id).getMessage(), "Group deleted");
}

// The members a creation names are taken (by id or stable identity, connected or not); an unknown one is
// refused by name and nothing is stored.
TEST_F(NetworkApiTest, GroupCreationTakesTheMembersItNamesAndRefusesAnUnknownOne) {
    // The first list holds the connected devices, the second the disconnected ones. dev-c has no
    // stable id, so its identity comes from its RDM UID.
    controller.setDevices({device("dev-a", "stable-a"), device("dev-c", "", "7ff7:00000003")},
                          {device("dev-b", "stable-b")});
    CreateDeviceGroup body;
    body.setName("Front");
    // Four names for three members: an id, a stable id, an RDM identity, and dev-a once more,
    // which must not be stored twice.
    body.setDeviceIds({"dev-a", "stable-b", "rdm:7ff7:00000003", "dev-a"});
    const DeviceGroup created = api->networkGroupsPost(body);
    // Members are kept sorted by identity, not in the order of the request. The device ids follow
    // the same order, which puts dev-c first because "rdm:" sorts before "stable-".
    EXPECT_EQ(created.getStableDeviceIds(), (std::vector<std::string>{"rdm:7ff7:00000003", "stable-a", "stable-b"}));
    EXPECT_EQ(created.getDeviceIds(), (std::vector<std::string>{"dev-c", "dev-a", "dev-b"}));
    // dev-a and dev-c are connected and count as present; dev-b is known but disconnected, so it
    // counts as missing.
    EXPECT_EQ(created.getPresentCount(), 2);
    EXPECT_EQ(created.getMissingCount(), 1);
    const json stored = groups.loadGroups("rig-1");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["deviceIds"], json::array({"rdm:7ff7:00000003", "stable-a", "stable-b"}));

    // One unknown name refuses the whole request; a group with dev-a alone must not be left
    // behind.
    body.setDeviceIds({"dev-a", "ghost"});
    try {
        api->networkGroupsPost(body);
        ADD_FAILURE() << "created with an unknown member";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown device for the group: ghost");
    }
    EXPECT_EQ(groups.loadGroups("rig-1").size(), 1u);
}

// A change of members answers as a creation does: each member named is a device of the rig (id or stable
// identity, connected or not) or, for a change, one the group already holds though it is absent now; an
// unknown one is refused by name and the stored members stay as they were.
TEST_F(NetworkApiTest, GroupUpdateRefusesAnUnknownMemberAsCreationDoes) {
    controller.setDevices({device("dev-a", "stable-a")}, {device("dev-b", "stable-b")});
    struct Case {
        std::vector<std::string> members;
        std::string refusal; // empty: taken
    };
    // The last case differs from dev-a only in its capital letter, so ids are matched exactly.
    const Case cases[] = {
        {{"dev-a", "stable-b"}, ""},
        {{"stable-a"}, ""},
        {{"dev-a", "ghost"}, "Unknown device for the group: ghost"},
        {{"ghost"}, "Unknown device for the group: ghost"},
        {{"Dev-a"}, "Unknown device for the group: Dev-a"},
    };
    // Only invalid_argument is turned into text. An exception of another type leaves the lambda
    // and fails the test instead of passing for a refusal.
    const auto outcome = [](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members.empty() ? std::string() : c.members.back());
        CreateDeviceGroup create;
        create.setName("Created");
        create.setDeviceIds(c.members);
        EXPECT_EQ(outcome([&] { api->networkGroupsPost(create); }), c.refusal);

        // Each case changes a group of its own that starts with one absent member, so what is
        // stored afterwards depends on that case alone.
        const std::string id = groups.createGroup("rig-1", "Changed", std::nullopt)["id"];
        ASSERT_TRUE(groups.updateGroup("rig-1", id, json{{"deviceIds", {"stable-gone"}}}));
        UpdateDeviceGroup update;
        update.setDeviceIds(c.members);
        EXPECT_EQ(outcome([&] { api->networkGroupsGroupIdPost(id, update); }), c.refusal);
        // Groups from earlier cases are still in the rig, so the one under test is looked up by
        // its id.
        for (const json& group : groups.loadGroups("rig-1")) {
            if (group["id"] != id) continue;
            const json& stored = group["deviceIds"];
            // The absent member survives both outcomes: a refused update writes nothing, and an
            // accepted one keeps members that are not current devices.
            EXPECT_TRUE(std::find(stored.begin(), stored.end(), json("stable-gone")) != stored.end()) << stored.dump();
            EXPECT_TRUE(std::find(stored.begin(), stored.end(), json("ghost")) == stored.end()) << stored.dump();
            if (!c.refusal.empty()) {
                EXPECT_EQ(stored, json::array({"stable-gone"}));
            }
        }
    }
    // A member the group holds, absent now, may be named again.
    const std::string id = groups.createGroup("rig-1", "Kept", std::nullopt)["id"];
    ASSERT_TRUE(groups.updateGroup("rig-1", id, json{{"deviceIds", {"stable-gone"}}}));
    UpdateDeviceGroup update;
    update.setDeviceIds({"stable-gone", "dev-a"});
    EXPECT_EQ(outcome([&] { api->networkGroupsGroupIdPost(id, update); }), "");
    // The missing group is what gets reported, although stable-gone is no device of the rig
    // either.
    EXPECT_THROW(api->networkGroupsGroupIdPost("no-such-group", update), ks::core::NetworkNotFoundError);
}

// A rig holds a bounded number of groups and members; beyond, creation and update are refused with the
// limit named, and nothing changes. A deleted group makes room again.
TEST_F(NetworkApiTest, GroupsBeyondTheRigsLimitsAreRefused) {
    // Small limits let a handful of devices reach both bounds.
    api->maxGroups = 3;
    api->maxGroupMembers = 4;
    controller.setDevices({device("d1", "s1"), device("d2", "s2"), device("d3", "s3"), device("d4", "s4"),
                           device("d5", "s5")});
    const auto create = [&](std::vector<std::string> members) {
        CreateDeviceGroup body;
        body.setName("G");
        body.setDeviceIds(std::move(members));
        return api->networkGroupsPost(body).getId();
    };
    // Only the limit error becomes text, so a refusal for another reason cannot be mistaken for a
    // limit being reached.
    const auto refusal = [&](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const ks::core::NetworkLimitError& e) {
            return e.what();
        }
        return "accepted";
    };
    const std::string first = create({"d1", "d2"});
    create({"d3"});
    // Members are counted over the groups of the rig together: 2 and 1 are held, and two more
    // would make 5.
    EXPECT_EQ(refusal([&] { create({"d4", "d5"}); }), "A rig's groups name at most 4 devices together");
    UpdateDeviceGroup update;
    // An update counts the new list in place of the group's old one: 1 in the other group and 4
    // here make 5. With two members the sum is 3.
    update.setDeviceIds({"d1", "d2", "d4", "d5"});
    EXPECT_EQ(refusal([&] { api->networkGroupsGroupIdPost(first, update); }), "A rig's groups name at most 4 devices together");
    update.setDeviceIds({"d1", "d4"}); // in place of its own two: fits
    EXPECT_EQ(refusal([&] { api->networkGroupsGroupIdPost(first, update); }), "accepted");
    // Groups without members still count, so this one is the third and the next is refused by the
    // number of groups.
    create({});
    EXPECT_EQ(refusal([&] { create({}); }), "A rig holds at most 3 groups");
    EXPECT_EQ(groups.loadGroups("rig-1").size(), 3u);
    api->networkGroupsGroupIdDelete(first);
    EXPECT_EQ(refusal([&] { create({}); }), "accepted");

    // One byte over the allowed length of a member name. The group was deleted above, yet
    // invalid_argument is expected and not the not-found error, so the length is checked before
    // the group is looked up.
    update.setDeviceIds({std::string(NetworkApiNX::kMaxGroupMemberBytes + 1, 'x')});
    EXPECT_THROW(api->networkGroupsGroupIdPost(first, update), std::invalid_argument);
}
