/*
 * Creates, patches, deletes and loads groups in a store that each test opens for itself, and
 * compares the loaded JSON with what should be stored. Changes go through the repository, or as
 * plain SQL on the store's own connection under its lock, so the tests also cover rows that the
 * repository did not write. Later tests count row reads to show when a load may answer from
 * memory, and patch one group from eight threads at once.
 */
#include "db/GroupRepository.h"

#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "StoreTestSupport.h"
#include "db/StoreTransaction.h"
#include "foundation/CapturedLog.h"

namespace {

using namespace dbtest;
using nlohmann::json;

// GoogleTest builds a new fixture object for each test, so no group is carried over from one test
// to the next.
class GroupRepositoryTest : public ::testing::Test {
protected:
    // A wrong count is reported with EXPECT, which lets the test go on, so an empty result has to
    // be turned into a null value here instead of being indexed.
    json onlyGroup(const std::string& rigId) {
        const json groups = repository.loadGroups(rigId);
        EXPECT_EQ(groups.size(), 1u);
        return groups.empty() ? json() : groups[0];
    }

    // The declaration order matters: the store is opened from the root and the repository is built
    // on the store. Destruction runs the other way round, so the repository goes first.
    StoreRoot root;
    std::unique_ptr<Rideduvez> store = root.open();
    GroupRepository repository{*store};
};

TEST_F(GroupRepositoryTest, NewGroupsHaveNoMembersAndAColourOnlyWhenGiven) {
    const json plain = repository.createGroup("A", "Truss", std::nullopt);
    // An empty colour string counts as no colour, so the group gets no "color" member at all
    // instead of an empty one.
    const json blank = repository.createGroup("A", "Floor", std::string());
    const json red = repository.createGroup("A", "Wash", std::string("#E57373"));
    EXPECT_EQ(plain["deviceIds"], json::array());
    EXPECT_FALSE(plain.contains("color"));
    EXPECT_FALSE(blank.contains("color"));
    EXPECT_EQ(red["color"], "#E57373");
    EXPECT_EQ(plain["id"].get<std::string>().size(), 36u);

    const json groups = repository.loadGroups("A");
    ASSERT_EQ(groups.size(), 3u);
    for (const json& group : groups) {
        EXPECT_EQ(group["deviceIds"], json::array());
        // One comparison checks both directions: "Wash" must have a colour and the other two must
        // not have one.
        EXPECT_EQ(group.contains("color"), group["name"] == "Wash");
    }
    // A rig without groups and an empty rig id both load as an empty array, not as null, so a
    // caller can iterate over the result without a check.
    EXPECT_EQ(repository.loadGroups("B"), json::array());
    EXPECT_EQ(repository.loadGroups(""), json::array());

    // The capture starts only here, so the single line counted below belongs to the refused call
    // and not to the creations above.
    CapturedLog log;
    EXPECT_TRUE(repository.createGroup("", "x", std::nullopt).is_null());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("GroupRepository::createGroup ignored without an active Rig"), std::string::npos);
}

TEST_F(GroupRepositoryTest, PatchesChangeOnlyTheMembersTheyName) {
    // The group starts with a colour so that the first cases can show that patches of other
    // members keep it.
    const std::string id = repository.createGroup("A", "Truss", std::string("#111111"))["id"];
    struct Case {
        const char* what;
        json patch;
        bool result;
        json expected; // the group after the patch, without its id
    };
    // The cases run in order on one group, and each expects the state the previous ones left, so
    // moving or adding a case changes what the later ones must expect. The patch with the name 5
    // also carries a valid empty deviceIds, yet d1 and d2 stay: one wrong type refuses the whole
    // patch. In the last case the inner braces make a JSON object, which shows that deviceIds need
    // not be an array.
    const std::vector<Case> cases = {
        {"devices", {{"deviceIds", {"d1", "d2"}}}, true, {{"name", "Truss"}, {"deviceIds", {"d1", "d2"}}, {"color", "#111111"}}},
        {"name keeps colour", {{"name", "Front"}}, true, {{"name", "Front"}, {"deviceIds", {"d1", "d2"}}, {"color", "#111111"}}},
        {"name of wrong type", {{"name", 5}, {"deviceIds", json::array()}}, false,
         {{"name", "Front"}, {"deviceIds", {"d1", "d2"}}, {"color", "#111111"}}},
        {"colour of wrong type", {{"color", 7}}, false, {{"name", "Front"}, {"deviceIds", {"d1", "d2"}}, {"color", "#111111"}}},
        {"not an object", json::array({1}), true, {{"name", "Front"}, {"deviceIds", {"d1", "d2"}}, {"color", "#111111"}}},
        {"empty colour", {{"color", ""}}, true, {{"name", "Front"}, {"deviceIds", {"d1", "d2"}}}},
        {"new colour", {{"color", "#222222"}}, true, {{"name", "Front"}, {"deviceIds", {"d1", "d2"}}, {"color", "#222222"}}},
        {"null colour", {{"color", nullptr}}, true, {{"name", "Front"}, {"deviceIds", {"d1", "d2"}}}},
        {"any members value", {{"deviceIds", {{"k", 1}}}}, true, {{"name", "Front"}, {"deviceIds", {{"k", 1}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // True does not mean that something changed: the patch that is an array is answered with
        // true and leaves the group as it was.
        EXPECT_EQ(repository.updateGroup("A", id, c.patch), c.result);
        json group = onlyGroup("A");
        // The id is generated and can't be listed in the table. Everything else is compared as a
        // whole, so a leftover member such as a null "color" would fail too.
        group.erase("id");
        EXPECT_EQ(group, c.expected);
    }
}

TEST_F(GroupRepositoryTest, GroupsOfAnotherRigAreLeftAlone) {
    const std::string id = repository.createGroup("A", "Truss", std::nullopt)["id"];
    EXPECT_FALSE(repository.updateGroup("B", id, {{"name", "x"}}));
    EXPECT_FALSE(repository.deleteGroup("B", id));
    EXPECT_FALSE(repository.updateGroup("", id, {{"name", "x"}}));
    EXPECT_FALSE(repository.deleteGroup("A", "missing"));
    EXPECT_EQ(onlyGroup("A")["name"], "Truss");
    // The same id works with the right rig, which proves that the refusals above came from the rig
    // and not from a bad id.
    EXPECT_TRUE(repository.deleteGroup("A", id));
    EXPECT_EQ(repository.loadGroups("A"), json::array());
}

TEST_F(GroupRepositoryTest, StoredMembersThatAreNoJsonAreThrownByLoad) {
    const std::string id = repository.createGroup("A", "Truss", std::nullopt)["id"];
    {
        // The broken text has to be written by SQL, past the repository. The block ends the lock
        // before the load below.
        StoreLock lock = store->lock();
        store->database().exec("UPDATE groups SET deviceIds = '[1,' WHERE id = '" + id + "'");
    }
    EXPECT_THROW(repository.loadGroups("A"), json::parse_error);
}

// The groups read are answered again without a statement until the store changes; every writer on the
// store's connection shows at the next load, a change that a transaction takes back included.
TEST_F(GroupRepositoryTest, LoadsReadTheRowsAgainOnlyAfterAChange) {
    const std::string id = repository.createGroup("A", "Truss", std::nullopt)["id"];
    // Flattens the groups of rig A into one string in load order: name, deviceIds as JSON, colour
    // if there is one, then a semicolon. A group Wash with device d1 and colour #111111 gives
    // Wash["d1"]#111111; and no groups give an empty string.
    const auto names = [&] {
        std::string text;
        for (const json& group : repository.loadGroups("A"))
            text += group["name"].get<std::string>() + group["deviceIds"].dump() + group.value("color", "") + ";";
        return text;
    };
    const auto raw = [&](const std::string& sql) {
        StoreLock lock = store->lock();
        store->database().exec(sql);
    };
    // Each entry pairs a change with the text expected after it, and the changes build on each
    // other. Creating or loading a group of rig B must leave the text of rig A as it was.
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"Wash[];", [&] { ASSERT_TRUE(repository.updateGroup("A", id, {{"name", "Wash"}})); }},
        {"Wash[\"d1\"]#111111;", [&] { ASSERT_TRUE(repository.updateGroup("A", id, {{"deviceIds", {"d1"}}, {"color", "#111111"}})); }},
        {"Spot[\"d1\"]#111111;", [&] { raw("UPDATE groups SET name = 'Spot' WHERE id = '" + id + "'"); }},
        {"Spot[\"d1\"]#111111;", [&] {
             // The load inside the transaction sees the uncommitted name. If its result were kept,
             // the load after the rollback would still answer "Gone" instead of "Spot".
             StoreTransaction transaction(*store);
             transaction.database().exec("UPDATE groups SET name = 'Gone' WHERE id = '" + id + "'");
             EXPECT_EQ(repository.loadGroups("A")[0]["name"], "Gone");  // read inside the transaction, never kept
             transaction.rollback();
         }},
        {"Spot[\"d1\"]#111111;", [&] { repository.createGroup("B", "Other", std::nullopt); }},
        {"Spot[\"d1\"]#111111;", [&] { EXPECT_EQ(repository.loadGroups("B").size(), 1u); }},
        {"Spot[\"d1\"]#111111;Floor[];", [&] { repository.createGroup("A", "Floor", std::nullopt); }},
        {"Floor[];", [&] { ASSERT_TRUE(repository.deleteGroup("A", id)); }},
        {"", [&] { raw("DELETE FROM groups"); }},
    };
    EXPECT_EQ(names(), "Truss[];");
    for (const auto& [expected, change] : changes) {
        SCOPED_TRACE(expected);
        change();
        EXPECT_EQ(names(), expected);
        // The counter is taken after the first load, which may have to read the rows again. The
        // two loads that follow must give the same text without raising it.
        const std::size_t reads = repository.rowReads();
        EXPECT_EQ(names(), expected);
        EXPECT_EQ(names(), expected);
        EXPECT_EQ(repository.rowReads(), reads);
    }
}

TEST_F(GroupRepositoryTest, ConcurrentPatchesOfDifferentMembersAllStay) {
    const std::string id = repository.createGroup("A", "g", std::nullopt)["id"];
    constexpr int kRounds = 100;
    std::vector<std::thread> threads;
    // Threads 0 to 2 each own one member and write the values 1 to 100 to it in order. Threads 4
    // and 6 send empty patches, and 3, 5 and 7 name a member that the final checks don't look at,
    // so none of these five may disturb the owned members.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 1; n <= kRounds; ++n) {
                const std::string value = std::to_string(n);
                switch (t) {
                case 0: repository.updateGroup("A", id, {{"name", "name " + value}}); break;
                case 1: repository.updateGroup("A", id, {{"deviceIds", {"dev " + value}}}); break;
                case 2: repository.updateGroup("A", id, {{"color", "#" + value}}); break;
                // Patches that rewrite the stored values: with a read outside the write they would put
                // back what another thread just replaced.
                default: repository.updateGroup("A", id, t % 2 == 0 ? json::object() : json({{"other", n}})); break;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const json group = onlyGroup("A");
    // Each owned member has a single writer, so whatever the interleaving, it must end with the
    // value of that writer's last round, 100.
    const std::string last = std::to_string(kRounds);
    EXPECT_EQ(group["name"], "name " + last);
    EXPECT_EQ(group["deviceIds"], json::array({"dev " + last}));
    EXPECT_EQ(group["color"], "#" + last);
}

} // namespace
