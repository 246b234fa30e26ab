/*
 * Runs the Set service against a real SQLite store and a fake network controller, and compares its
 * replies, refusal texts and stored rows with expected values. The test class owns the store, the
 * repository, the network and the service, and the service asks it for the active flag and the Rig
 * id through callbacks, so a test changes its surroundings by assigning a member. Writes go
 * through the service, straight through the repository, or as raw SQL past both. Stored rows are
 * read back with the sqlite3 shell, apart from the service that is being tested. Refusals arrive
 * as text, with "accepted" standing for an operation that did not throw.
 */
#include "sets/NetworkSetService.h"

#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SetsTestSupport.h"
#include "db/NetworkSetRepository.h"
#include "db/StoreTestSupport.h"
#include "foundation/NXSystemTimeInterface.h"
#include "mvr/CompactText.h"
#include "mvr/SetExchangeService.h"
#include "sets/JsonValues.h"
#include "support/Eventually.h"

namespace {

using nlohmann::json;
using namespace setstest;
using ks::sets::NetworkSetConflictError;
using ks::sets::NetworkSetDiscoveryPendingError;
using ks::sets::NetworkSetNotFoundError;
using ks::sets::NetworkSetRuntimeUnavailableError;

// The store's repository, counting the reads that a kept Set served (the stored text was known).
class CountingRepository : public INetworkSetRepository {
public:
    // The wrapped repository is held by reference, so it has to outlive this object and any
    // service built on it.
    explicit CountingRepository(const INetworkSetRepository& inner) : inner(inner) {}
    json listSets(const std::string& rigId) const override { return inner.listSets(rigId); }
    std::optional<json> loadSet(const std::string& rigId, const std::string& setId) const override {
        return inner.loadSet(rigId, setId);
    }
    std::optional<json> loadSetWithText(const std::string& rigId, const std::string& setId,
                                        std::string& text) const override {
        return inner.loadSetWithText(rigId, setId, text);
    }
    std::optional<json> loadSetUnlessKnown(const std::string& rigId, const std::string& setId, std::string& text,
                                           const std::function<bool(std::string_view)>& isKnown) const override {
        // Stays false when the inner repository does not ask the predicate, so such a read counts
        // as not kept.
        bool known = false;
        // The wrapper passes its own predicate down and notes the answer on the way. The isKnown
        // test comes first because calling an empty std::function throws; without a predicate the
        // answer is plain false.
        auto set = inner.loadSetUnlessKnown(rigId, setId, text,
                                            [&](std::string_view stored) { return known = isKnown && isKnown(stored); });
        // The bool adds 0 or 1, so the counter rises by one for a read whose stored text was
        // recognised.
        keptReads += known;
        return set;
    }
    std::optional<json> createSet(const std::string& rigId, const std::string& name, std::int32_t version,
                                  const std::string& state, const json& snapshot) const override {
        return inner.createSet(rigId, name, version, state, snapshot);
    }
    bool replaceSnapshot(const std::string& rigId, const std::string& setId, std::int32_t version,
                         const std::string& state, const json& snapshot) const override {
        return inner.replaceSnapshot(rigId, setId, version, state, snapshot);
    }
    bool renameSet(const std::string& rigId, const std::string& setId, const std::string& name) const override {
        return inner.renameSet(rigId, setId, name);
    }
    bool setAbbreviation(const std::string& rigId, const std::string& setId, const std::string& text) const override {
        return inner.setAbbreviation(rigId, setId, text);
    }
    bool deleteSet(const std::string& rigId, const std::string& setId) const override {
        return inner.deleteSet(rigId, setId);
    }

    const INetworkSetRepository& inner;
    // Mutable because the interface's load methods are const and still have to count.
    mutable int keptReads = 0;
};

// Each test gets a new instance, and with it its own store, network and service, so ids, rows and
// kept Sets do not carry over between tests.
class NetworkSetServiceTest : public ::testing::Test {
protected:
    NetworkSetServiceTest() {
        // Tests rely on these positions: index 0 is the node, 1 is f1 and 2 is f2. That is why
        // pop_back() removes f2 and why assigning connected[2] swaps that fixture for another
        // unit.
        network.connected = {
            device("n", NodeKind::NODE, "", "Node A", {{0, "Art-Net", 1, "f1"}}),
            fixture("f1", "7a70:1", "Spot 1", 1),
            fixture("f2", "7a70:2", "Spot 2", 20),
        };
        network.connected[0].setMacAddress("00:11:22:33:44:55");
        network.connected[2].setPorts({});
    }

    // Turns an exception into a comparable text made of its kind and message, such as "not found:
    // Set not found". Malformed JSON values come back as the bare word "json".
    std::string outcome(const std::function<void()>& operation) { return refusal(operation); }

    // The first flag is the one that lets a capture through while discovery is unsettled. With
    // false, as here, such a capture is refused as pending.
    json capture(const std::string& name = "Show") { return service.captureSet(name, json::array(), false, false); }

    // The stored row of the set as the sqlite3 shell prints it.
    std::string row(const std::string& id) {
        // Selecting name, time, state and snapshot together lets a before and after comparison
        // show that a refused operation left all four alone.
        return dbtest::sqliteCli(root.databaseFile(),
                                 "SELECT name, updated_at, completeness_state, snapshot_json FROM network_sets WHERE id='" +
                                     id + "'");
    }
    std::string count(const char* table) {
        return dbtest::sqliteCli(root.databaseFile(), std::string("SELECT count(*) FROM ") + table);
    }
    void exec(const std::string& sql) {
        // The lock needs a name: an unnamed temporary would be released at the end of this line,
        // before the statement runs on the shared connection.
        StoreLock lock = store->lock();
        store->database().exec(sql);
    }

    // The order of these members matters. They are built from top to bottom and destroyed in
    // reverse, so the store comes after its root, the repository after the store, and the service
    // last, since it refers to the repository and the network.
    NXManualSystemTime clock{dbtest::kMarch5};
    dbtest::StoreRoot root;
    std::unique_ptr<Rideduvez> store = root.open();
    NetworkSetRepository repository{*store};
    FakeNetworkController network;
    bool active = true;
    std::string rigId = "rig-1";
    // The callbacks capture this and read the members when called, so a change to active or rigId
    // takes effect on the next service call without a new service.
    NetworkSetService service{repository, network, nullptr, [this] { return active; }, [this] { return rigId; },
                              [] { return std::string("session:user"); }};
};

TEST_F(NetworkSetServiceTest, RigChecksComeFirst) {
    // Captured while a Rig is open, so the refusals below cannot come from an unknown id.
    const std::string id = capture()["id"];
    // An empty id stands for no open Rig.
    rigId.clear();
    // The expected texts also fix the order of the checks: a blank name is refused as invalid even
    // with no Rig open, so the name test comes before the Rig test.
    const std::vector<std::pair<std::function<void()>, std::string>> noRig = {
        {[&] { service.listSets(); }, "conflict: Open a Rig before working with Sets."},
        {[&] { service.getSet(id); }, "conflict: Open a Rig before working with Sets."},
        {[&] { service.renameSet(id, "New", std::nullopt); }, "conflict: Open a Rig before working with Sets."},
        {[&] { service.renameSet(id, " \t", std::nullopt); }, "invalid: Set name is required"},
        {[&] { service.deleteSet(id); }, "conflict: Open a Rig before working with Sets."},
        {[&] { capture("Other"); }, "conflict: Open a Rig before working with Sets."},
    };
    for (const auto& [operation, expected] : noRig) {
        EXPECT_EQ(outcome(operation), expected);
    }
    rigId = "rig-1";
    // Reading stored Sets does not need a ready server, but a capture and a re-capture do.
    network.status = ServerStatusType::STARTING;
    EXPECT_EQ(service.listSets().size(), 1u);
    EXPECT_EQ(outcome([&] { capture("Other"); }), "unavailable: The real Rig is not ready");
    EXPECT_EQ(outcome([&] { service.replaceSnapshot(id, json::array(), false, false); }),
              "unavailable: The real Rig is not ready");
    // The status is still STARTING here, yet the message changes, which shows that the active
    // check comes before the readiness check.
    active = false;
    EXPECT_EQ(outcome([&] { capture("Other"); }), "unavailable: An active real Rig is required");
    EXPECT_EQ(outcome([&] { service.captureBaseline(); }), "unavailable: An active real Rig is required");
    // Nothing but the listing works on the live network here.
    EXPECT_EQ(service.discoveryState(), json::parse(R"({"settled":true,"identifyingDevices":0,"identifyingDeviceIds":[]})"));
}

TEST_F(NetworkSetServiceTest, NamesAbbreviationsAndRevisions) {
    const json set = capture(" Show ");
    const std::string id = set["id"];
    EXPECT_EQ(set["name"], "Show");
    EXPECT_EQ(set["snapshotVersion"], 2);
    // Recomputed from a separate load of the row, so the revision in the reply has to describe
    // what was stored and not just what was built in memory.
    EXPECT_EQ(set["revision"], SetExchangeService::revision(*repository.loadSet("rig-1", id)));
    EXPECT_EQ(service.getSet(id)["revision"], set["revision"]);

    const std::vector<std::pair<std::string, std::string>> names = {
        {"", "invalid: Set name is required"},
        {" \t\n", "invalid: Set name is required"},
        // A no-break space is content to the blank test; the repository's Unicode trim empties it.
        {"\xC2\xA0", "invalid: Enter a Set name of up to 255 characters."},
        {"Show", "accepted"},
    };
    for (const auto& [name, expected] : names) {
        EXPECT_EQ(outcome([&] { service.renameSet(id, name, std::nullopt); }), expected) << name;
        // Renaming a Set to the name it already has is accepted, while capturing a second Set
        // under that name is a conflict. The same table therefore expects two different results
        // for "Show".
        EXPECT_EQ(outcome([&] { service.captureSet(name, json::array(), false, false); }),
                  expected == "accepted"
                      ? "conflict: A set named 'Show' already exists in this Rig. Choose another name."
                      : expected)
            << name;
    }

    // Keeping the same name makes this a change of abbreviation alone.
    service.renameSet(id, "Show", std::string("SH"));
    EXPECT_EQ(outcome([&] { service.renameSet(id, "Renamed", std::string("ABC")); }),
              "invalid: Use an abbreviation of up to two characters.");
    // A refused request changes nothing, its name included.
    EXPECT_EQ(service.getSet(id)["name"], "Show");
    // No abbreviation in the request means leave it as it is, so "SH" survives the rename.
    const json renamed = service.renameSet(id, "Renamed", std::nullopt);
    EXPECT_EQ(renamed["name"], "Renamed");
    EXPECT_EQ(renamed["abbreviation"], "SH");
    EXPECT_NE(renamed["revision"], set["revision"]);
    // A blank abbreviation, unlike an absent one, removes the stored one, and the key then
    // disappears from the reply.
    EXPECT_FALSE(service.renameSet(id, "Renamed", std::string(" ")).contains("abbreviation"));

    const json replaced = service.replaceSnapshot(id, json::array(), false, false);
    // The network has not changed since the capture, yet a re-capture still gives a new revision,
    // so a caller holding the old one has to read the Set again.
    EXPECT_NE(replaced["revision"], renamed["revision"]);

    EXPECT_EQ(outcome([&] { service.getSet("nope"); }), "not found: Set not found");
    EXPECT_EQ(outcome([&] { service.renameSet("nope", "X", std::nullopt); }), "not found: Set not found");
    // Sets are looked up within the open Rig: the id still exists under rig-1, but from rig-2 it
    // is not found and the list is empty.
    rigId = "rig-2";
    EXPECT_EQ(outcome([&] { service.deleteSet(id); }), "not found: Set not found");
    EXPECT_EQ(service.listSets(), json::array());
}

TEST_F(NetworkSetServiceTest, CaptureStoresTheUpgradedSnapshot) {
    const json set = capture();
    EXPECT_EQ(set["completenessState"], "complete");
    // The node and its two fixtures make three saved devices.
    EXPECT_EQ(set["savedDeviceCount"], 3);
    // No WHERE clause is needed because this store holds a single Set.
    const json stored = json::parse(dbtest::sqliteCli(root.databaseFile(), "SELECT snapshot_json FROM network_sets"));
    EXPECT_EQ(stored["origin"], "capture");
    EXPECT_EQ(stored["members"].size(), 3u);
    EXPECT_EQ(set["snapshot"], stored);
    // A fixture is keyed by "rdm:" and its UID, so "7a70:1" is found under "rdm:7a70:1". Its
    // display part names the node it is reached through.
    EXPECT_EQ(stored["devices"]["rdm:7a70:1"]["display"]["via"], "Node A");
    EXPECT_EQ(dbtest::sqliteCli(root.databaseFile(), "SELECT snapshot_version FROM network_sets"), "2");
}

TEST_F(NetworkSetServiceTest, UnsettledDiscoveryIsPendingUnlessAllowed) {
    // Discovery is unsettled with one device, f2, still being identified. That one device is the 1
    // in "pending 1" and in the counts below.
    network.progress = {false, {"f2"}, {}};
    EXPECT_EQ(outcome([&] { capture(); }), "pending 1: Some devices are still being identified.");
    EXPECT_EQ(count("network_sets"), "0");
    // With the allowance the Set is stored, but it is marked incomplete and records how many
    // devices were still open.
    const json set = service.captureSet("Show", json::array(), true, false);
    EXPECT_EQ(set["completenessState"], "incomplete");
    EXPECT_EQ(set["snapshot"]["capture"]["identifyingDevices"], 1);

    const std::string id = set["id"];
    // The saved Set being incomplete already does not help: a re-capture needs the allowance
    // again.
    EXPECT_EQ(outcome([&] { service.replaceSnapshot(id, json::array(), false, false); }),
              "pending 1: Some devices are still being identified.");
    EXPECT_EQ(service.discoveryState(),
              json::parse(R"({"settled":false,"identifyingDevices":1,"identifyingDeviceIds":["f2"]})"));
}

TEST_F(NetworkSetServiceTest, ARigSwitchedDuringTheBuildStoresNothing) {
    const std::string id = capture()["id"];
    const std::string before = row(id);
    // The fake runs this hook in the middle of a network read, after the service has accepted the
    // Rig. The service therefore has to compare the Rig again before it writes, or the Set would
    // land in the wrong one.
    network.duringRead = [this] { rigId = "rig-2"; };
    EXPECT_EQ(outcome([&] { capture("Second"); }), "conflict: The open Rig changed. Capture the Set again.");
    // Only the Rig is put back. The hook stays in place, so the re-capture below meets the same
    // switch.
    rigId = "rig-1";
    EXPECT_EQ(outcome([&] { service.replaceSnapshot(id, json::array(), false, false); }),
              "conflict: The open Rig changed. Update the Set again.");
    EXPECT_EQ(count("network_sets"), "1");
    EXPECT_EQ(row(id), before);
}

TEST_F(NetworkSetServiceTest, ASetDeletedDuringTheBuildIsNoLongerAvailable) {
    const json set = capture();
    const std::string id = set["id"];
    // A different unit takes the place of f2, so the Set captured as "Again" further down contains
    // 7a70:3.
    network.connected[2] = fixture("f3", "7a70:3", "Spot 2", 20);
    network.connected[2].setPorts({});
    // The row vanishes after the Set was found but before it is written. The message differs from
    // the plain "Set not found" of an unknown id.
    network.duringRead = [&] { exec("DELETE FROM network_sets"); };
    EXPECT_EQ(outcome([&] { service.replaceSnapshot(id, json::array(), false, false); }),
              "not found: This Set is no longer available.");
    // Without this the hook would still be active during the next capture.
    network.duringRead = nullptr;
    const std::string recreated = capture("Again")["id"];
    network.connected[2] = fixture("f2", "7a70:2", "Spot 2", 20);  // the swap back
    network.connected[2].setPorts({});
    network.duringRead = [&] { exec("DELETE FROM network_sets"); };
    EXPECT_EQ(outcome([&] {
                  // The arguments are evaluated before the call, so the revision is current and
                  // the refusal comes from the row being deleted during the reassociation itself.
                  service.reassociateDevices(
                      recreated, service.getSet(recreated)["revision"],
                      json::parse(R"([{"savedStableId":"rdm:7a70:3","liveStableId":"rdm:7a70:2"}])"));
              }),
              "not found: This Set is no longer available in the open Rig.");
    EXPECT_EQ(count("network_sets"), "0");
}

TEST_F(NetworkSetServiceTest, ReplacementKeepsMemberIdentities) {
    const json set = capture();
    const std::string id = set["id"];
    // The plan of a member was edited since: its fixture id and definition stay with the hardware.
    json stored = json::parse(dbtest::sqliteCli(root.databaseFile(), "SELECT snapshot_json FROM network_sets"));
    // Members are keyed by their own ids, which the test cannot know beforehand, so the member is
    // found through its hardware id.
    std::string spotMember;
    for (auto& [memberId, member] : stored["members"].items()) {
        if (member["hardwareId"] == "rdm:7a70:1") {
            spotMember = memberId;
            member["plan"]["fixtureId"] = "101";
            member["plan"]["definitionKind"] = "gdtf";
        }
    }
    // Written through the repository to put the edited plan in place without a re-capture.
    ASSERT_TRUE(repository.replaceSnapshot("rig-1", id, 2, "complete", stored));

    // The live address changes while the plan was edited in the store. The result has to take the
    // device configuration from the network and the plan from the saved member.
    network.connected[1].setDmxAddress(5);
    network.connected.pop_back();  // f2 is gone
    const json replaced = service.replaceSnapshot(id, json::array(), false, false);
    const json& members = replaced["snapshot"]["members"];
    ASSERT_EQ(members.size(), 2u);
    // The same member key and export UUID have to survive, since the re-capture matches saved
    // members to live devices instead of numbering them anew.
    EXPECT_EQ(members[spotMember]["exportUuid"], stored["members"][spotMember]["exportUuid"]);
    EXPECT_EQ(members[spotMember]["plan"]["fixtureId"], "101");
    EXPECT_EQ(members[spotMember]["plan"]["definitionKind"], "gdtf");
    EXPECT_EQ(replaced["snapshot"]["devices"]["rdm:7a70:1"]["configuration"]["dmxAddress"], 5);
    EXPECT_EQ(replaced["name"], "Show");

    // An imported plan is never re-captured; a saved member without an id fails before the write.
    stored["origin"] = "mvr";
    ASSERT_TRUE(repository.replaceSnapshot("rig-1", id, 2, "complete", stored));
    const std::string imported = row(id);
    EXPECT_EQ(outcome([&] { service.replaceSnapshot(id, json::array(), false, false); }),
              "conflict: Edit this imported Set in the planning table.");
    EXPECT_EQ(row(id), imported);
    stored["origin"] = "capture";
    // Removes the field inside the member but leaves its key in the members object, so the
    // re-capture fails on reading the field and not on finding the member.
    stored["members"][spotMember].erase("memberId");
    ASSERT_TRUE(repository.replaceSnapshot("rig-1", id, 2, "complete", stored));
    const std::string broken = row(id);
    EXPECT_EQ(outcome([&] { service.replaceSnapshot(id, json::array(), false, false); }), "json");
    EXPECT_EQ(row(id), broken);
}

TEST_F(NetworkSetServiceTest, ReplacementDropsTheDefinitionFilesOfDroppedMembers) {
    const std::string id = capture()["id"];
    json stored = json::parse(dbtest::sqliteCli(root.databaseFile(), "SELECT snapshot_json FROM network_sets"));
    for (auto& [memberId, member] : stored["members"].items()) {
        if (member["hardwareId"] == "rdm:7a70:1" || member["hardwareId"] == "rdm:7a70:2") {
            // Dropping the four characters of "rdm:" turns "rdm:7a70:1" into the file name
            // "7a70:1.gdtf". The node gets no definition file.
            member["plan"]["gdtfSpec"] = member["hardwareId"].get<std::string>().substr(4) + ".gdtf";
        }
    }
    ASSERT_TRUE(repository.replaceSnapshot("rig-1", id, 2, "complete", stored));
    // No member's plan names source.mvr, so it checks that the clean-up removes the files of
    // dropped members and not every file without a reference.
    for (const char* name : {"source.mvr", "7a70:1.gdtf", "7a70:2.gdtf"}) {
        exec("INSERT INTO network_set_assets (rigId, set_id, name, bytes) VALUES ('rig-1', '" + id + "', '" + name +
             "', x'00')");
    }
    network.connected.pop_back();  // f2 is gone
    service.replaceSnapshot(id, json::array(), false, false);
    // Sorting makes the shell output stable; digits sort before letters, so the fixture file comes
    // first.
    EXPECT_EQ(dbtest::sqliteCli(root.databaseFile(), "SELECT name FROM network_set_assets ORDER BY name"),
              "7a70:1.gdtf\nsource.mvr");
}

TEST_F(NetworkSetServiceTest, ReassociationOfASwappedFixture) {
    const json set = capture();
    const std::string id = set["id"];
    // f2 is replaced by a unit of the same model on the same patch.
    network.connected[2] = fixture("f3", "7a70:3", "Spot 2", 20);
    network.connected[2].setPorts({});
    const std::string before = row(id);
    const std::string revision = set["revision"];
    const json pair = json::parse(R"([{"savedStableId":"rdm:7a70:2","liveStableId":"rdm:7a70:3"}])");

    // Each entry spoils one part of an otherwise valid request: the revision, the list of pairs,
    // the form of a pair, the live device or the Set id.
    const std::vector<std::pair<std::function<void()>, std::string>> refusals = {
        {[&] { service.reassociateDevices(id, "", pair); },
         "conflict: This set changed elsewhere. Compare again before choosing devices."},
        {[&] { service.reassociateDevices(id, revision, json::array()); }, "invalid: No devices given"},
        {[&] { service.reassociateDevices(id, revision, json::object()); }, "invalid: No devices given"},
        {[&] { service.reassociateDevices(id, revision, json::array({1})); }, "json"},
        {[&] {
             service.reassociateDevices(
                 id, revision, json::parse(R"([{"savedStableId":"rdm:7a70:2","liveStableId":"rdm:7a70:1"}])"));
         },
         "conflict: The chosen device is already part of this set."},
        {[&] { service.reassociateDevices("nope", revision, pair); }, "not found: Set not found"},
    };
    for (const auto& [operation, expected] : refusals) {
        EXPECT_EQ(outcome(operation), expected);
        // Checked after each refusal, so a partial write is pinned to the request that caused it.
        EXPECT_EQ(row(id), before);
    }

    const json moved = service.reassociateDevices(id, revision, pair);
    const json& devices = moved["snapshot"]["devices"];
    EXPECT_FALSE(devices.contains("rdm:7a70:2"));
    EXPECT_EQ(devices["rdm:7a70:3"]["display"]["rdmUid"], "7a70:3");
    // The session's own device id must not be stored with the Set.
    EXPECT_FALSE(devices["rdm:7a70:3"].contains("sessionDeviceId"));
    // Counts the members that now point at the new unit: exactly one, so the old member moved and
    // no second one was added.
    std::size_t following = 0;
    for (const auto& [memberId, member] : moved["snapshot"]["members"].items()) {
        following += member["hardwareId"] == "rdm:7a70:3" ? 1 : 0;
    }
    EXPECT_EQ(following, 1u);
    EXPECT_NE(moved["revision"], revision);
    // The first success changed the revision, so repeating the identical request is refused as out
    // of date and is not applied twice.
    EXPECT_EQ(outcome([&] { service.reassociateDevices(id, revision, pair); }),
              "conflict: This set changed elsewhere. Compare again before choosing devices.");

    exec("UPDATE network_sets SET snapshot_json = json_set(snapshot_json, '$.origin', 'mvr')");
    // The revision is read again after the SQL edit; with the old one the request would stop at
    // the revision conflict and not reach the check for imported Sets.
    EXPECT_EQ(outcome([&] { service.reassociateDevices(id, service.getSet(id)["revision"], pair); }),
              "conflict: Match imported fixtures to devices in the planning table.");
}

// The routes send the text replies of the writes: each is the Set as getSet then gives it, dumped.
TEST_F(NetworkSetServiceTest, WriteRepliesAreTheTextOfTheSet) {
    const std::string captured = service.captureSetReply("Show", json::array(), false, false);
    const std::string id = json::parse(captured)["id"];
    const json pair = json::parse(R"([{"savedStableId":"rdm:7a70:2","liveStableId":"rdm:7a70:3"}])");
    // The entries run in order and build on each other: the reassociation needs the captured f2,
    // and the re-capture then sees the swapped unit.
    const std::vector<std::pair<const char*, std::function<std::string()>>> writes = {
        {"capture", [&] { return captured; }},
        {"rename", [&] { return service.renameSetReply(id, "Matinee", std::string("MT")); }},
        {"reassociate",
         [&] {
             network.connected[2] = fixture("f3", "7a70:3", "Spot 2", 20);
             network.connected[2].setPorts({});
             return service.reassociateDevicesReply(id, service.getSet(id)["revision"], pair);
         }},
        {"re-capture", [&] { return service.replaceSnapshotReply(id, json::array(), false, false); }},
    };
    std::string previous;
    for (const auto& [name, write] : writes) {
        const std::string reply = write();
        EXPECT_EQ(reply, service.getSet(id).dump()) << name;
        // Each write has to change the text; otherwise a stale reply could pass the comparison
        // above.
        EXPECT_NE(reply, previous) << name;
        previous = reply;
    }
}

// A captured Set is stored as the compact dump, so its revision hashes the stored text; a stored text in
// any other spelling gives the revision of its dump all the same.
TEST_F(NetworkSetServiceTest, RevisionsOfStoredTextsMatchTheDump) {
    const std::string id = capture()["id"];
    std::string text;
    // Gives back the parsed Set and also fills text with the snapshot exactly as stored.
    const json stored = *repository.loadSetWithText("rig-1", id, text);
    EXPECT_TRUE(ks::mvr::isCompactDump(text));
    EXPECT_EQ(text, stored["snapshot"].dump());
    EXPECT_EQ(service.getSet(id)["revision"], SetExchangeService::revision(stored));
    for (const std::string& snapshot : {std::string(R"({"version":2, "members":{}})"),
                                        std::string(R"({"members":{},"devices":{},"topology":[1.50]})"),
                                        std::string(R"({"members":{"b":1,"a":2},"origin":"\u0063apture"})")}) {
        SCOPED_TRACE(snapshot);
        exec("UPDATE network_sets SET snapshot_json = '" + snapshot + "'");
        EXPECT_FALSE(ks::mvr::isCompactDump(snapshot));
        EXPECT_EQ(service.getSet(id)["revision"], SetExchangeService::revision(*repository.loadSet("rig-1", id)));
    }
}

TEST_F(NetworkSetServiceTest, BadStoredSnapshotsAreRefusedWithoutAWrite) {
    const std::string id = capture()["id"];
    // All three are valid JSON of the wrong shape: devices as an array, a number among the
    // universe keys, and a number as node type. Parsing succeeds and the failure comes when the
    // values are used.
    const std::vector<std::string> broken = {
        R"({"devices":[1,2]})",
        R"({"devices":{"d":{"display":{"nodeType":"Fixture"},"universeKeys":[5],"configuration":{"dmxAddress":1}}}})",
        R"({"devices":{"d":{"display":{"nodeType":7}}}})",
    };
    for (const std::string& snapshot : broken) {
        exec("UPDATE network_sets SET snapshot_json = '" + snapshot + "'");
        // Taken after the bad text is in place, so the comparison shows that the failed re-capture
        // did not overwrite it.
        const std::string before = row(id);
        EXPECT_EQ(outcome([&] { service.getSet(id); }), "json") << snapshot;
        EXPECT_EQ(outcome([&] { service.replaceSnapshot(id, json::array(), false, false); }), "json") << snapshot;
        EXPECT_EQ(row(id), before);
    }
}

// The service keeps parsed Sets between reads: every write, through the service or past it, shows in the
// next read exactly as a service that never read the Set before gives it.
TEST_F(NetworkSetServiceTest, ReadsFollowEveryWriteOfTheStoredSet) {
    const std::string id = capture()["id"];
    const std::string other = capture("Other")["id"];
    // A second service on the same repository and network gives the answers to compare with. It is
    // asked after a write, whereas the first service has read the Set just before it.
    NetworkSetService fresh{repository, network, nullptr, [] { return true; }, [this] { return rigId; },
                            [] { return std::string("session:user"); }};
    // Gives the re-capture a real difference to store.
    network.connected[1].setDmxAddress(99);
    // The order counts. The broken text comes last and goes to the other Set, because the loop
    // reads the first one before each write and that read has to succeed.
    const std::vector<std::pair<std::string, std::function<void()>>> writes = {
        {"re-capture", [&] { service.replaceSnapshot(id, json::array(), false, false); }},
        {"rename", [&] { service.renameSet(id, "Renamed", std::string("R")); }},
        {"abbreviation only", [&] { repository.setAbbreviation("rig-1", id, "Q"); }},
        {"repository rename", [&] { repository.renameSet("rig-1", id, "Elsewhere"); }},
        {"stored text", [&] { exec("UPDATE network_sets SET snapshot_json = '{\"members\":{},\"devices\":{}}'"); }},
        {"same text, other row", [&] { exec("UPDATE network_sets SET completeness_state = 'incomplete'"); }},
        {"not JSON", [&] { exec("UPDATE network_sets SET snapshot_json = '{\"devices\":' WHERE id = '" + other + "'"); }},
    };
    for (const auto& [name, write] : writes) {
        SCOPED_TRACE(name);
        const json before = service.getSet(id);
        EXPECT_EQ(service.getSet(id), before);  // read twice: the second read is the kept one
        EXPECT_EQ(service.getSetReply(id), before.dump());
        write();
        for (const std::string& set : {id, other}) {
            const std::string served = outcome([&] { service.getSet(set); });
            EXPECT_EQ(served, outcome([&] { fresh.getSet(set); }));
            // A refused read is already compared by its text above; calling getSet again here
            // would throw out of the test.
            if (served == "accepted") {
                EXPECT_EQ(service.getSet(set).dump(), fresh.getSet(set).dump());
                EXPECT_EQ(service.getSetReply(set), fresh.getSet(set).dump());
            }
        }
    }
    // A comparison reads the Set as it is now stored.
    service.replaceSnapshot(id, json::array(), false, false);
    const auto statuses = [&] {
        // Collects the distinct statuses, so one expected entry means that all compared devices
        // share it.
        std::set<std::string> seen;
        const json comparison = service.compareSet(id);
        for (const json& device : comparison["devices"]) {
            seen.insert(device["status"].get<std::string>());
        }
        return seen;
    };
    EXPECT_EQ(statuses(), std::set<std::string>{"unchanged"});
    exec("UPDATE network_sets SET snapshot_json = '{\"members\":{},\"devices\":{}}' WHERE id = '" + id + "'");
    // With no devices saved, whatever is on the network counts as extra. A comparison still using
    // the earlier kept Set would say unchanged.
    EXPECT_EQ(statuses(), std::set<std::string>{"extra"});
    service.deleteSet(id);
    EXPECT_EQ(outcome([&] { service.getSet(id); }), "not found: Set not found");
}

// A kept Set counts its parsed tree and the saved fields comparisons add, not only its text, holds that
// text once, and is let go when its Rig closes or another one is open.
TEST_F(NetworkSetServiceTest, KeptSetsCountWhatTheyHoldAndGoWithTheirRig) {
    CountingRepository counting(repository);
    // Reads through the counting wrapper. The capture below goes through the other service, so
    // this one starts with nothing kept.
    NetworkSetService kept{counting, network, nullptr, [] { return true; }, [this] { return rigId; },
                           [] { return std::string("session:user"); }};
    const std::string id = capture()["id"];
    const json set = kept.getSet(id);
    EXPECT_EQ(kept.getSet(id), set);
    // Two reads, one of them kept: the first had to parse the stored text, the second recognised
    // it.
    EXPECT_EQ(counting.keptReads, 1);
    // SQLite's length() counts characters, which cannot exceed the bytes held, so it is sound as
    // part of a lower bound.
    const std::size_t text = std::stoul(
        dbtest::sqliteCli(root.databaseFile(), "SELECT length(snapshot_json) FROM network_sets WHERE id='" + id + "'"));
    EXPECT_GE(kept.keptSetMemory(), text + ks::sets::json_values::heldBytes(set["snapshot"]));
    // The reply of a Set stored as the compact text of its snapshot is that stored text: held once.
    const std::size_t parsed = kept.keptSetMemory();
    EXPECT_EQ(kept.getSetReply(id), set.dump());
    EXPECT_EQ(kept.keptSetMemory(), parsed);
    const std::size_t read = kept.keptSetMemory();
    kept.compareSet(id);
    // The comparison leaves its saved fields with the kept Set, and the reported size has to grow
    // by them.
    EXPECT_GT(kept.keptSetMemory(), read);

    // Another Rig open: the Set is read afresh in its own Rig again.
    rigId = "rig-2";
    EXPECT_EQ(outcome([&] { kept.getSet(id); }), "not found: Set not found");
    // Asking for a Set under another Rig drops what was kept, even though that read itself fails.
    EXPECT_EQ(kept.keptSetMemory(), 0u);
    rigId = "rig-1";
    const int before = counting.keptReads;
    EXPECT_EQ(kept.getSet(id), set);
    // The counter has not moved, so this read parsed the stored text again instead of using a
    // leftover from before the switch.
    EXPECT_EQ(counting.keptReads, before);

    // The Rig closes.
    kept.releaseKeptSets();
    EXPECT_EQ(kept.keptSetMemory(), 0u);
    EXPECT_EQ(kept.getSet(id), set);
    EXPECT_EQ(counting.keptReads, before);
    EXPECT_EQ(kept.getSet(id), set);
    // After the release, the first read is a full one again and the second is served from the kept
    // Set, hence exactly one more.
    EXPECT_EQ(counting.keptReads, before + 1);
}

// A list takes no set lock: it answers while another Set operation holds it.
TEST_F(NetworkSetServiceTest, AListWaitsForNoSetOperation) {
    capture();
    std::promise<void> held;
    std::promise<void> release;
    // Signals the holder thread to let go of the mutex.
    std::shared_future<void> released = release.get_future().share();
    std::thread holder([&] {
        const std::unique_lock lock(ks::sets::setStateMutex());
        held.set_value();
        released.wait();
    });
    // Waits until the mutex is really held; otherwise the list could finish before there was any
    // lock to wait for.
    held.get_future().wait();
    // The async policy forces a thread of its own. A deferred task would not start during wait_for
    // and would look like a blocked list.
    std::future<json> listed = std::async(std::launch::async, [&] { return service.listSets(); });
    // The result is only noted here. The holder has to be released and joined before anything is
    // asserted, and a list that did block can then finish too, so the test fails instead of
    // hanging.
    const bool answered = listed.wait_for(korvtest::kLongDeadline) == std::future_status::ready;
    release.set_value();
    holder.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(listed.get().size(), 1u);
}

TEST_F(NetworkSetServiceTest, DeletingASetLeavesNoSideRows) {
    const std::string id = capture()["id"];
    // The name stays the same; the call is there to create a row in the abbreviations table.
    service.renameSet(id, "Show", std::string("S"));
    // These two side rows are inserted directly, so with the abbreviation each side table has
    // something to delete.
    exec("INSERT INTO network_set_assets (rigId, set_id, name, bytes) VALUES ('rig-1', '" + id + "', 'source.mvr', x'00')");
    exec("INSERT INTO network_set_name_adjustments (set_id, original_name) VALUES ('" + id + "', 'old')");
    service.deleteSet(id);
    for (const char* table : {"network_sets", "network_set_assets", "network_set_name_adjustments",
                              "network_set_abbreviations"}) {
        // The table is counted as a whole, since no other Set exists in this store.
        EXPECT_EQ(count(table), "0") << table;
    }
    EXPECT_EQ(outcome([&] { service.deleteSet(id); }), "not found: Set not found");
}

} // namespace
