/*
 * Drives NetworkSetRepository on a migrated store under a clock that the tests move by hand, and
 * checks each write through loadSet, listSets or direct SQL. States the repository does not
 * produce itself, such as broken snapshot texts, side-table rows or dropped tables, are set up
 * with SQL under the store's lock. Two rules run through the tests: a set is reached only together
 * with its own rig id, and the summary in a list has to agree with the snapshot that loadSet
 * returns. Further tests cover sharing between threads, and databases created with the first
 * migrations and then opened with all of them.
 */
#include "db/NetworkSetRepository.h"
#include "db/MigrationRunner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "StoreTestSupport.h"
#include "foundation/CapturedLog.h"
#include "foundation/NXSystemTimeInterface.h"

namespace {

using namespace dbtest;
using ks::sets::NetworkSetConflictError;
using nlohmann::json;


class NetworkSetRepositoryTest : public ::testing::Test {
protected:
    // The id is all that callers need. Exceptions from createSet pass through, which refusal()
    // depends on, and the defaults give a set with snapshot version 2 and an empty object as its
    // snapshot.
    std::string create(const std::string& rigId, const std::string& name, const json& snapshot = json::object()) {
        return (*repository.createSet(rigId, name, 2, "complete", snapshot))["id"];
    }
    // Turns an outcome into text so that cases can stand in a table. Return values are ignored, so
    // an operation that returns false also counts as accepted. Conflicts are caught first to keep
    // their own prefix, and other exception types escape and fail the test.
    std::string refusal(const std::function<void()>& operation) {
        try {
            operation();
            return "accepted";
        } catch (const NetworkSetConflictError& e) {
            return std::string("conflict: ") + e.what();
        } catch (const std::invalid_argument& e) {
            return std::string("invalid: ") + e.what();
        }
    }
    void exec(const std::string& sql) {
        // The lock ends with the function, so callers can go straight on to repository calls. The
        // SQL may hold several statements separated by semicolons.
        StoreLock lock = store->lock();
        store->database().exec(sql);
    }

    // The order of these members matters. The clock is not passed to anything, yet the sets' times
    // follow it, so it is in place before the store opens; root has to exist before store, and
    // repository refers to *store.
    NXManualSystemTime clock{kMarch5};
    StoreRoot root;
    std::unique_ptr<Rideduvez> store = root.open();
    NetworkSetRepository repository{*store};
};

TEST_F(NetworkSetRepositoryTest, NameKeysConflictWithinARigOnly) {
    const std::string show = create("A", "  Show  ");
    create("A", "Straße");
    create("A", "Caf\xC3\xA9"); // NFC é
    // The name is stored trimmed but keeps its case; the folded form serves for comparison.
    EXPECT_EQ((*repository.loadSet("A", show))["name"], "Show");

    // Names are compared by a key that ignores case, outer whitespace (the no-break space C2 A0
    // included), ß against ss and composed against decomposed accents. "Strase" has a single s and
    // is therefore free. The length limit counts UTF-8 bytes: 128 times é is 256 bytes and is
    // refused like 256 letters y. A cut-off UTF-8 sequence gets a message of its own. The literal
    // for STRAẞE is split because the hex escape \x9E would otherwise take the following E as
    // another digit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"show", "conflict: A set named 'Show' already exists in this Rig. Choose another name."},
        {"\tSHOW\xC2\xA0", "conflict: A set named 'Show' already exists in this Rig. Choose another name."},
        {"STRASSE", "conflict: A set named 'Straße' already exists in this Rig. Choose another name."},
        {"strasse", "conflict: A set named 'Straße' already exists in this Rig. Choose another name."},
        {"STRA\xE1\xBA\x9E" "E", "conflict: A set named 'Straße' already exists in this Rig. Choose another name."},
        {"Cafe\xCC\x81", "conflict: A set named 'Café' already exists in this Rig. Choose another name."}, // NFD
        {"CAFE\xCC\x81", "conflict: A set named 'Café' already exists in this Rig. Choose another name."},
        {"Show 2", "accepted"},
        {"Strase", "accepted"},
        {"   ", "invalid: Enter a Set name of up to 255 characters."},
        {"", "invalid: Enter a Set name of up to 255 characters."},
        {std::string(255, 'x'), "accepted"},
        {std::string(256, 'y'), "invalid: Enter a Set name of up to 255 characters."},
        {[] { std::string s; for (int i = 0; i < 128; ++i) s += "\xC3\xA9"; return s; }(),
         "invalid: Enter a Set name of up to 255 characters."},
        {"bad \xC3", "invalid: Enter a valid set name."},
    };
    for (const auto& [name, expected] : cases) {
        // Accepted names stay stored for the cases after them, so the order of the table counts.
        EXPECT_EQ(refusal([&] { create("A", name); }), expected) << name;
    }
    // The same names in another rig are free.
    for (const char* name : {"show", "STRASSE", "Cafe\xCC\x81"}) {
        EXPECT_EQ(refusal([&] { create("B", name); }), "accepted") << name;
    }
    // Three sets from the start and three accepted cases ("Show 2", "Strase" and the 255 letters
    // x) make six; the refused ones left no row.
    EXPECT_EQ(repository.listSets("A").size(), 6u);
    EXPECT_EQ(repository.listSets("B").size(), 3u);
}

TEST_F(NetworkSetRepositoryTest, RenamesKeepOrChangeTheirOwnNameOnly) {
    const std::string show = create("A", "Show");
    create("A", "Rehearsal");
    EXPECT_TRUE(repository.renameSet("A", show, "Show"));
    // The new name has the same key as the old one. The set must not conflict with itself, or a
    // change of case alone would be impossible.
    EXPECT_TRUE(repository.renameSet("A", show, " SHOW "));
    EXPECT_EQ((*repository.loadSet("A", show))["name"], "SHOW");
    EXPECT_EQ(refusal([&] { repository.renameSet("A", show, "rehearsal"); }),
              "conflict: A set named 'Rehearsal' already exists in this Rig. Choose another name.");
    // A wrong rig and an unknown id are both answered with false, while a name already taken
    // throws.
    EXPECT_FALSE(repository.renameSet("B", show, "Other"));
    EXPECT_FALSE(repository.renameSet("A", "missing", "Other"));
    EXPECT_EQ((*repository.loadSet("A", show))["name"], "SHOW");
}

TEST_F(NetworkSetRepositoryTest, AbbreviationsOfUpToTwoCharacters) {
    const std::string id = create("A", "Show");
    // This limit counts characters, not bytes: ÄÖ takes four bytes and is accepted, ÄÖÜ is refused
    // for its third character.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"AB", "AB"},
        {" \xC3\x84\xC3\x96 ", "\xC3\x84\xC3\x96"}, // two non-ASCII characters, trimmed
        {"X", "X"},
    };
    for (const auto& [given, stored] : cases) {
        ASSERT_TRUE(repository.setAbbreviation("A", id, given));
        EXPECT_EQ((*repository.loadSet("A", id))["abbreviation"], stored);
        // Index 0 is this set because the rig holds no other.
        EXPECT_EQ(repository.listSets("A")[0]["abbreviation"], stored);
    }
    EXPECT_EQ(refusal([&] { repository.setAbbreviation("A", id, "ABC"); }),
              "invalid: Use an abbreviation of up to two characters.");
    EXPECT_EQ(refusal([&] { repository.setAbbreviation("A", id, "\xC3\x84\xC3\x96\xC3\x9C"); }),
              "invalid: Use an abbreviation of up to two characters.");
    EXPECT_FALSE(repository.setAbbreviation("B", id, "Z"));
    // X was the last accepted case; neither the refused values nor the call for rig B replaced it.
    EXPECT_EQ((*repository.loadSet("A", id))["abbreviation"], "X");
    // A blank value removes the abbreviation, so the field is absent and not an empty string.
    for (const char* blank : {"", "  "}) {
        EXPECT_TRUE(repository.setAbbreviation("A", id, blank));
        EXPECT_FALSE(repository.loadSet("A", id)->contains("abbreviation"));
    }
    // Setting an abbreviation is no change of the set.
    EXPECT_EQ((*repository.loadSet("A", id))["updatedAt"], "2024-03-05T14:07:09Z");
}

TEST_F(NetworkSetRepositoryTest, SetsOfAnotherRigAreNeitherReadNorChanged) {
    const std::string id = create("A", "Show", {{"members", {1}}});
    ASSERT_TRUE(repository.setAbbreviation("A", id, "SH"));
    EXPECT_FALSE(repository.loadSet("B", id));
    // The arguments differ from the stored ones in version, state and snapshot, so the checks
    // below would show a write that ignored the rig.
    EXPECT_FALSE(repository.replaceSnapshot("B", id, 3, "partial", json::object()));
    EXPECT_FALSE(repository.deleteSet("B", id));
    const json set = *repository.loadSet("A", id);
    EXPECT_EQ(set["snapshot"], json({{"members", {1}}}));
    EXPECT_EQ(set["snapshotVersion"], 2);

    EXPECT_TRUE(repository.deleteSet("A", id));
    EXPECT_FALSE(repository.loadSet("A", id));
    // Abbreviations live in a table of their own, so deleting a set has to clear its row there
    // too; a row left behind would give 1.
    EXPECT_EQ(sqliteCli(root.databaseFile(), "SELECT count(*) FROM network_set_abbreviations"), "0");
}

TEST_F(NetworkSetRepositoryTest, DeletingASetRemovesItsFilesAndNameAdjustments) {
    const std::string gone = create("A", "Show");
    const std::string kept = create("A", "Other");
    // Both sets get the same side rows, so a delete that reached too far would show on the kept
    // one.
    for (const std::string& id : {gone, kept}) {
        exec("INSERT INTO network_set_assets (rigId, set_id, name, bytes) VALUES ('A', '" + id +
             "', 'source.mvr', x'504B0304')");
        exec("INSERT INTO network_set_name_adjustments (set_id, original_name, acknowledged) VALUES ('" + id +
             "', 'old', 0)");
    }
    // A row of the same set id under another rig is not the deleted set's file.
    exec("INSERT INTO network_set_assets (rigId, set_id, name, bytes) VALUES ('B', '" + gone + "', 'x.gdtf', x'00')");
    EXPECT_TRUE(repository.deleteSet("A", gone));
    // The comparison prints 1 for the kept set and 0 otherwise: A:1 is the kept set's file, B:0
    // the file stored under rig B with the deleted id. Files therefore go by rig and set id
    // together.
    EXPECT_EQ(sqliteCli(root.databaseFile(), "SELECT rigId || ':' || (set_id = '" + kept +
                                                 "') FROM network_set_assets ORDER BY rigId"),
              "A:1\nB:0");
    EXPECT_EQ(sqliteCli(root.databaseFile(), "SELECT set_id FROM network_set_name_adjustments"), kept);
}

TEST_F(NetworkSetRepositoryTest, SummaryFieldsComeFromTheSnapshot) {
    struct Case {
        json snapshot;
        std::size_t savedDeviceCount;
        std::string origin;
        json universes;
    };
    // When members is present it alone decides the count, by its JSON size: null is 0, a plain
    // string is 1, and four members outweigh one device. Without members, devices counts if it is
    // an object, so the array [1,2] gives 0. A missing origin becomes "capture", and
    // selectedUniverseKeys that is not an array becomes an empty one.
    const std::vector<Case> cases = {
        {json::object(), 0, "capture", json::array()},
        {{{"members", {1, 2, 3, 4}}, {"devices", {{"a", 1}}}}, 4, "capture", json::array()},
        {{{"members", nullptr}}, 0, "capture", json::array()},
        {{{"members", "x"}}, 1, "capture", json::array()},
        {{{"devices", {{"a", 1}, {"b", 2}}}}, 2, "capture", json::array()},
        {{{"devices", {1, 2}}}, 0, "capture", json::array()},
        {{{"origin", "mvr"}, {"selectedUniverseKeys", {"artnet:1"}}}, 0, "mvr", {"artnet:1"}},
        {{{"selectedUniverseKeys", "artnet:1"}}, 0, "capture", json::array()},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.snapshot.dump());
        const json created = *repository.createSet("A", "set " + std::to_string(n++), 1, "complete", c.snapshot);
        // The answer of createSet and the list entry have to carry the same summary.
        for (const json& set : {created, repository.listSets("A")[0]}) {
            EXPECT_EQ(set["savedDeviceCount"], c.savedDeviceCount);
            EXPECT_EQ(set["origin"], c.origin);
            EXPECT_EQ(set["selectedUniverseKeys"], c.universes);
            EXPECT_EQ(set["rigId"], "A");
        }
        EXPECT_EQ(created["snapshot"], c.snapshot);
        // Lists leave the snapshot out; loadSet and createSet return it.
        EXPECT_FALSE(repository.listSets("A")[0].contains("snapshot"));
        // Emptying the table keeps listSets("A")[0] the set just created. The clock stands still
        // here, so with several sets the order would depend on their ids.
        exec("DELETE FROM network_sets");
    }
}

// A list reads its summary from the stored text without building the snapshot; it must agree with the
// full read on every text, refusals included.
TEST_F(NetworkSetRepositoryTest, ListSummaryAgreesWithTheFullRead) {
    const std::string id = create("A", "summary");
    // Reduces a read to its three summary fields, or to the kind of its failure, so that both ways
    // of reading can be compared as values. The JSON library's exceptions do not derive from
    // std::runtime_error, so the last handler stands for valid JSON that is no object.
    const auto summaryOrError = [](const std::function<json()>& read) -> json {
        try {
            const json set = read();
            return {set["savedDeviceCount"], set["origin"], set["selectedUniverseKeys"]};
        } catch (const json::parse_error&) {
            return "parse error";
        } catch (const json::type_error&) {
            return "type error";
        } catch (const json::out_of_range&) {
            return "out of range";
        } catch (const std::runtime_error&) {
            return "not an object";
        }
    };
    // For a repeated key the last value wins, as in a full parse: members given as [1] and then as
    // an object of three counts 3, and a, a, b counts 2. Keys of the same name deeper down do not
    // count. A null origin is a type error, unlike a missing one, which gives "capture". Space
    // after the object is accepted, a second object is not. The whole text is checked, so a number
    // too large for a double fails even inside members.
    const std::vector<std::pair<std::string, json>> texts = {
        {R"({})", {0, "capture", json::array()}},
        {R"({"members":{"m1":{"a":[1,{"b":2}]},"m2":{}},"devices":{"d":1}})", {2, "capture", json::array()}},
        {R"({"members":[1,[2,3],{"x":{"y":4}},null,"t"]})", {5, "capture", json::array()}},
        {R"({"members":{"a":1,"a":2,"b":3}})", {2, "capture", json::array()}},
        {R"({"members":[1],"members":{"a":1,"b":2,"c":3}})", {3, "capture", json::array()}},
        {R"({"members":null,"devices":{"a":1}})", {0, "capture", json::array()}},
        {R"({"members":false})", {1, "capture", json::array()}},
        {R"({"devices":{"a":{"members":[1,2,3]},"b":2}})", {2, "capture", json::array()}},
        {R"({"devices":[1,2],"x":{"members":{"a":1}}})", {0, "capture", json::array()}},
        {R"({"origin":"mvr","selectedUniverseKeys":[{"k":[1,{"u":2}]},"artnet:1"],"origin":"x"})",
         json::parse(R"([0,"x",[{"k":[1,{"u":2}]},"artnet:1"]])")},
        {R"({"selectedUniverseKeys":[1],"selectedUniverseKeys":{"a":1}})", {0, "capture", json::array()}},
        {R"({"selectedUniverseKeys":[],"origin":"capture"} )", {0, "capture", json::array()}},
        {R"({"origin":null})", "type error"},
        {R"({"origin":["mvr"]})", "type error"},
        {R"([{"members":[1]}])", "not an object"},
        {R"("text")", "not an object"},
        {R"({"members":[1,2})", "parse error"},
        {R"({"members":[1e999]})", "out of range"},
        {"{\"origin\":\"\xC3\"}", "parse error"},
        {R"({} {})", "parse error"},
    };
    for (const auto& [text, expected] : texts) {
        SCOPED_TRACE(text);
        {
            StoreLock lock = store->lock();
            // Changing the text also empties the stored summary through a trigger, so the list has
            // to read this text and cannot answer with the summary of the previous pass.
            SQLite::Statement update(store->database(), "UPDATE network_sets SET snapshot_json=? WHERE id=?");
            update.bind(1, text);
            update.bind(2, id);
            update.exec();
        }
        const json listed = summaryOrError([&] { return repository.listSets("A").at(0); });
        EXPECT_EQ(listed, expected);
        // Comparing the two reads with each other, besides the expected value, catches a change
        // made to one of them alone.
        EXPECT_EQ(listed, summaryOrError([&] { return *repository.loadSet("A", id); }));
    }
}

// A list reads what every snapshot write stored beside the snapshot, never the snapshot itself: with the
// texts made unreadable behind the repository's back (the trigger that empties the summaries dropped
// first), the list still shows what was written, through each kind of write.
TEST_F(NetworkSetRepositoryTest, ListsReadTheStoredSummariesNotTheSnapshots) {
    const std::string created = create("A", "created", {{"members", {1, 2}}, {"origin", "mvr"}});
    const std::string replaced = create("A", "replaced");
    ASSERT_TRUE(repository.replaceSnapshot("A", replaced, 2, "complete",
                                           {{"devices", {{"a", 1}}}, {"selectedUniverseKeys", {"artnet:1"}}}));
    // The empty last argument means no files, so this exercises the snapshot part of that write.
    const std::string withFiles = create("A", "with files");
    ASSERT_TRUE(repository.replaceSnapshotAndFiles("A", withFiles, 2, "complete", {{"members", {{"m", 1}}}}, {}));
    // The update has no WHERE, so all three texts are broken at once. With the trigger still in
    // place it would also clear the summaries and send the list to the broken texts.
    exec("DROP TRIGGER network_sets_list_summary_stale; UPDATE network_sets SET snapshot_json = '{broken'");
    std::map<std::string, json> listed;
    for (const json& set : repository.listSets("A")) {
        listed[set["id"]] = {set["savedDeviceCount"], set["origin"], set["selectedUniverseKeys"]};
    }
    EXPECT_EQ(listed[created], json::parse(R"([2,"mvr",[]])"));
    EXPECT_EQ(listed[replaced], json::parse(R"([1,"capture",["artnet:1"]])"));
    EXPECT_EQ(listed[withFiles], json::parse(R"([1,"capture",[]])"));
    // The full read still parses the text and fails, which confirms that the texts really were
    // unreadable.
    EXPECT_ANY_THROW(repository.loadSet("A", created));
}

// A snapshot written by another writer (plain SQL here) or stored before the summary column has no
// stored summary: the first list summarises its text, as the full read does, and stores the summary.
TEST_F(NetworkSetRepositoryTest, SnapshotsWrittenElsewhereAreSummarisedOnceByTheList) {
    // Takes the store as an argument because it is also used on the upgraded one below. "null"
    // means the row exists without a summary, "missing" that there is no such row.
    const auto summaryColumn = [](Rideduvez& of, const std::string& id) {
        StoreLock lock = of.lock();
        SQLite::Statement query(of.database(), "SELECT ifnull(list_summary, 'null') FROM network_sets WHERE id=?");
        query.bind(1, id);
        return query.executeStep() ? query.getColumn(0).getString() : std::string("missing");
    };
    const std::string id = create("A", "Show", {{"members", {1}}});
    exec("UPDATE network_sets SET snapshot_json = '{\"members\":[1,2,3],\"origin\":\"mvr\"}'");
    // The trigger has cleared the summary of the one member written by create, so the old count of
    // 1 cannot be listed for the new text.
    EXPECT_EQ(summaryColumn(*store, id), "null");
    EXPECT_EQ(repository.listSets("A")[0]["savedDeviceCount"], 3);
    // Listing has written the summary back. The comparison is on the exact text, with its keys in
    // alphabetical order.
    EXPECT_EQ(summaryColumn(*store, id), R"({"origin":"mvr","savedDeviceCount":3,"selectedUniverseKeys":[]})");
    // A summary someone else wrote that is not one the repository writes is read again from the text.
    exec("UPDATE network_sets SET list_summary = '{\"savedDeviceCount\":-1}'");
    // The stored value has a negative count and lacks the two other fields, so it is not used and
    // the count of 3 comes from the snapshot again.
    EXPECT_EQ(repository.listSets("A")[0]["savedDeviceCount"], 3);

    // Sets stored before the column: listed from their texts, then from the column.
    StoreRoot older;
    const auto files = MigrationRunner::listMigrationFiles(migrationsDirectory().string());
    const auto adding = std::find_if(files.begin(), files.end(), [](const auto& file) {
        return file.path.filename().string().find("network_set_list_summary") != std::string::npos;
    });
    ASSERT_NE(adding, files.end());
    // The list is in version order, so the position of the script that adds the column equals the
    // number of scripts before it. Running just those gives a schema without the column.
    const auto before = static_cast<std::size_t>(adding - files.begin());
    const fs::path scripts = firstMigrations(older.root() / "first", before);
    {
        // At the end of this block the lock is released first and the store closed after it,
        // before the same database is opened again with all scripts.
        auto old = older.open(scripts);
        StoreLock lock = old->lock();
        old->database().exec(
            "INSERT INTO network_sets (id, rigId, name, updated_at, snapshot_json) VALUES "
            "('one', 'A', 'one', '2', '{\"devices\":{\"a\":1,\"b\":2}}'), "
            "('two', 'A', 'two', '1', '{\"selectedUniverseKeys\":[\"sacn:7\"]}')");
    }
    auto upgraded = older.open();
    NetworkSetRepository upgradedSets(*upgraded);
    // updated_at '2' is newer than '1', so "one" with its two devices comes first and "two"
    // second.
    const json listed = upgradedSets.listSets("A");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["savedDeviceCount"], 2);
    EXPECT_EQ(listed[1]["selectedUniverseKeys"], json::parse(R"(["sacn:7"])"));
    EXPECT_EQ(summaryColumn(*upgraded, "one"), R"({"origin":"capture","savedDeviceCount":2,"selectedUniverseKeys":[]})");
    // The first list filled the column, so this one can answer from it and has to give the same
    // result.
    EXPECT_EQ(upgradedSets.listSets("A"), listed);
}

TEST_F(NetworkSetRepositoryTest, ListsNewestChangeFirstAndTiesById) {
    const std::string first = create("A", "first");
    const std::string second = create("A", "second");
    const std::string third = create("A", "third");
    const auto order = [&] {
        std::vector<std::string> ids;
        for (const json& set : repository.listSets("A")) {
            ids.push_back(set["id"]);
        }
        return ids;
    };
    // The clock has not moved, so all three sets share one time and the id alone decides, in
    // ascending order.
    std::vector<std::string> byId = {first, second, third};
    std::sort(byId.begin(), byId.end());
    EXPECT_EQ(order(), byId);

    // One whole second is visible in the timestamp, 14:07:09 becoming 14:07:10, and ends the tie.
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(repository.replaceSnapshot("A", second, 3, "partial", {{"members", {1}}}));
    EXPECT_EQ(order()[0], second);
    const json set = *repository.loadSet("A", second);
    EXPECT_EQ(set["updatedAt"], "2024-03-05T14:07:10Z");
    // Replacing a snapshot moves updatedAt and leaves createdAt and the name as they were.
    EXPECT_EQ(set["createdAt"], "2024-03-05T14:07:09Z");
    EXPECT_EQ(set["completenessState"], "partial");
    EXPECT_EQ(set["name"], "second");

    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(repository.renameSet("A", third, "Third"));
    // A rename counts as a change and brings the set to the front, although its snapshot is the
    // same.
    EXPECT_EQ(order()[0], third);
}

TEST_F(NetworkSetRepositoryTest, PreviousNamesInListsAndSideTablesOptional) {
    const std::string id = create("A", "Show");
    ASSERT_TRUE(repository.setAbbreviation("A", id, "SH"));
    exec("INSERT INTO network_set_name_adjustments (set_id, original_name, acknowledged) VALUES ('" + id +
         "', 'show ', 0)");
    // The earlier name is shown exactly as recorded, trailing space included, and just while it is
    // not acknowledged.
    EXPECT_EQ(repository.listSets("A")[0]["previousName"], "show ");
    EXPECT_FALSE(repository.loadSet("A", id)->contains("previousName"));
    exec("UPDATE network_set_name_adjustments SET acknowledged = 1");
    EXPECT_FALSE(repository.listSets("A")[0].contains("previousName"));

    exec("UPDATE network_set_name_adjustments SET acknowledged = 0");
    // Without the two side tables, reads must go on and simply leave out their fields.
    // Acknowledged is set back to 0 first, so previousName is not missing merely because it was
    // hidden.
    exec("DROP TABLE network_set_abbreviations; DROP TABLE network_set_name_adjustments");
    const json listed = repository.listSets("A");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].contains("previousName"));
    EXPECT_FALSE(listed[0].contains("abbreviation"));
    EXPECT_FALSE(repository.loadSet("A", id)->contains("abbreviation"));
    CapturedLog log;
    // Writing an abbreviation needs its table, so this returns false and logs, where the reads
    // pass over the missing table.
    EXPECT_FALSE(repository.setAbbreviation("A", id, "X"));
    EXPECT_TRUE(repository.deleteSet("A", id));
    // One line in all: setAbbreviation reported its failure, and deleteSet succeeded without a
    // word about the missing tables.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("NetworkSetRepository::setAbbreviation failed"), std::string::npos);
}

TEST_F(NetworkSetRepositoryTest, StoredSnapshotThatIsNoObjectIsThrown) {
    const std::string id = create("A", "Show");
    // An array, a text that does not parse, and an object whose origin is a number: each has to
    // make both reads throw instead of showing a set with default values.
    for (const char* stored : {"[1]", "{broken", "{\"origin\":5}"}) {
        SCOPED_TRACE(stored);
        StoreLock lock = store->lock();
        SQLite::Statement update(store->database(), "UPDATE network_sets SET snapshot_json = ?");
        update.bind(1, stored);
        update.exec();
        // Unlocks by hand because lock and the repository calls share this scope.
        lock.unlock();
        EXPECT_ANY_THROW(repository.listSets("A"));
        // Capturing starts after the list has thrown, so the single line expected below belongs to
        // loadSet.
        CapturedLog log;
        EXPECT_ANY_THROW(repository.loadSet("A", id));
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find("NetworkSetRepository::loadSet failed"), std::string::npos);
        // The id in the message tells which row holds the unusable snapshot.
        EXPECT_NE(log.lines()[0].find(id), std::string::npos);
    }
}

TEST_F(NetworkSetRepositoryTest, TheSetStateMutexHoldsEveryRepositoryObject) {
    // A second object on the same store: the mutex has to be shared by all repository objects,
    // since one kept in each object would let this create go ahead.
    NetworkSetRepository other(*store);
    std::unique_lock held(ks::sets::setStateMutex());
    std::atomic<bool> done{false};
    auto work = std::async(std::launch::async, [&] {
        other.createSet("A", "Show", 1, "complete", json::object());
        done = true;
    });
    // Gives the other thread time to reach the mutex. A slow start could hide a missing lock, but
    // it cannot fail a working one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // This must not end the test early: work would then be destroyed before held, and its
    // destructor waits for a task that is still waiting for the mutex.
    EXPECT_FALSE(done.load());
    // Has to come before get(), which would otherwise wait forever. get() also rethrows whatever
    // createSet threw in the other thread.
    held.unlock();
    work.get();
    EXPECT_TRUE(done.load());
}

TEST_F(NetworkSetRepositoryTest, ConcurrentCreatesOfOneNameKeyHaveOneWinner) {
    std::atomic<int> created{0};
    std::atomic<int> conflicts{0};
    std::vector<std::thread> threads;
    // Eight spellings with one name key, differing in case and outer whitespace.
    const std::vector<std::string> names = {"Show", "SHOW", "show", " Show", "sHoW", "Show ", "SHOW\t", "show"};
    for (const std::string& name : names) {
        threads.emplace_back([&, name] {
            // Each thread has its own repository, so the check for a taken name and the insert
            // must exclude each other across objects. If they did not, two threads could both find
            // the name free.
            NetworkSetRepository own(*store);
            try {
                own.createSet("A", name, 1, "complete", json::object());
                ++created;
            } catch (const NetworkSetConflictError&) {
                ++conflicts;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(created.load(), 1);
    // Each of the eight threads ends in one of the two counters, so one winner leaves seven
    // conflicts.
    EXPECT_EQ(conflicts.load(), 7);
}

// The import's duplicate search reads each Set's source hash from a column of its own: the repository
// writes it with every snapshot, and the migration fills it for the Sets stored before, whatever their
// stored text holds.
TEST_F(NetworkSetRepositoryTest, SourceHashHasAColumnOfItsOwn) {
    const std::string hash(64, 'a');
    const std::string imported = create("A", "Imported", {{"sourceHash", hash}, {"members", json::object()}});
    const std::string captured = create("A", "Captured", {{"members", json::object()}});
    // Reads the column by SQL, telling a row without a hash ("null") from no row at all
    // ("missing").
    const auto column = [&](const std::string& id) {
        StoreLock lock = store->lock();
        SQLite::Statement query(store->database(), "SELECT ifnull(source_hash, 'null') FROM network_sets WHERE id=?");
        query.bind(1, id);
        return query.executeStep() ? query.getColumn(0).getString() : std::string("missing");
    };
    EXPECT_EQ(column(imported), hash);
    EXPECT_EQ(column(captured), "null");
    ASSERT_TRUE(repository.replaceSnapshot("A", captured, 2, "complete", {{"sourceHash", std::string(64, 'b')}}));
    // A sourceHash that is not a string is stored as no hash, and it clears the value create had
    // written. Keeping the old one would let the set match a source it no longer comes from.
    ASSERT_TRUE(repository.replaceSnapshot("A", imported, 2, "complete", {{"sourceHash", 7}}));
    EXPECT_EQ(column(captured), std::string(64, 'b'));
    EXPECT_EQ(column(imported), "null");
    ASSERT_TRUE(repository.replaceSnapshotAndFiles("A", captured, 2, "complete", {{"sourceHash", hash}}, {}));
    EXPECT_EQ(column(captured), hash);
    // The replacement that also drops files writes it the same way.
    ASSERT_TRUE(repository.replaceSnapshotAndFiles("A", imported, 3, "complete", {{"sourceHash", std::string(64, 'c')}}, {}));
    ASSERT_TRUE(repository.replaceSnapshotAndFiles("A", captured, 3, "complete", {{"members", json::object()}}, {}));
    EXPECT_EQ(column(imported), std::string(64, 'c'));
    // The new snapshot has no sourceHash, so the earlier hash must not survive in the column.
    EXPECT_EQ(column(captured), "null");

    // Sets stored before the column, filled when the store is opened with every migration.
    StoreRoot older;
    const auto files = MigrationRunner::listMigrationFiles(migrationsDirectory().string());
    const auto adding = std::find_if(files.begin(), files.end(), [](const auto& file) {
        return file.path.filename().string().find("network_set_source_hash") != std::string::npos;
    });
    ASSERT_NE(adding, files.end());
    const auto before = static_cast<std::size_t>(adding - files.begin());
    const fs::path scripts = firstMigrations(older.root() / "first", before);
    // Confirms that the directory holds just the earlier scripts; with the later ones present, the
    // rows below would not test the filling of old sets.
    ASSERT_EQ(MigrationRunner::listMigrationFiles(scripts.string()).size(), before);
    struct Row {
        std::string id;
        std::string snapshot;
        std::string column;
    };
    // Only a string at the top level counts. The key nested in a member and the number both give
    // null, and the text that does not parse must not make the migration fail.
    const Row rows[] = {
        {"text", "{\"members\":{},\"sourceHash\":\"" + hash + "\"}", hash},
        {"nested", "{\"members\":{\"m\":{\"sourceHash\":\"x\"}}}", "null"},
        {"number", "{\"sourceHash\":5}", "null"},
        {"none", "{\"members\":{}}", "null"},
        {"unreadable", "{\"sourceHash\":", "null"},
    };
    {
        auto old = older.open(scripts);
        StoreLock lock = old->lock();
        for (const Row& row : rows) {
            // The column does not exist in this schema yet, so the rows go in without a hash.
            SQLite::Statement insert(old->database(),
                                     "INSERT INTO network_sets (id, rigId, name, snapshot_json) VALUES (?, 'A', ?, ?)");
            insert.bind(1, row.id);
            insert.bind(2, row.id);
            insert.bind(3, row.snapshot);
            insert.exec();
        }
    }
    // Opening applies the remaining scripts, which fill the column; reset() closes the store again
    // before the file is read.
    older.open().reset();
    for (const Row& row : rows) {
        EXPECT_EQ(sqliteCli(older.databaseFile(),
                            "SELECT ifnull(source_hash, 'null') FROM network_sets WHERE id='" + row.id + "'"),
                  row.column)
            << row.id;
    }
    // The migration leaves a text it cannot parse exactly as it was.
    EXPECT_EQ(sqliteCli(older.databaseFile(), "SELECT snapshot_json FROM network_sets WHERE id='unreadable'"),
              "{\"sourceHash\":");
}

} // namespace
