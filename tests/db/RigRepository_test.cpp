/*
 * Exercises the rig repository against a real SQLite file, with a manual clock so that stored
 * times are exact. Tests write through the repository, through the store's own connection or
 * through the sqlite3 shell, then compare what the repository returns with the raw rows. Failures
 * are provoked with duplicate names, triggers and damaged column text, to show that a failed
 * create or update leaves no trace. The list exists both as a json value and as ready text, and
 * the two have to agree for whatever a row holds.
 */
#include "db/RigRepository.h"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "StoreTestSupport.h"
#include "db/RigDateTime.h"
#include "foundation/NXSystemTimeInterface.h"

namespace {

using namespace dbtest;
using nlohmann::json;


// Members are built in order and destroyed in reverse: the clock is in place before the store
// opens, and the repository, which is constructed from *store, goes before it. The clock is not
// passed to the repository, yet the expected times follow it.
class RigRepositoryTest : public ::testing::Test {
protected:
    // Runs in a process of its own, so it sees only what has been committed to the file.
    std::string cli(const std::string& sql) { return sqliteCli(root.databaseFile(), sql); }

    NXManualSystemTime clock{kMarch5};
    StoreRoot root;
    std::unique_ptr<Rideduvez> store = root.open();
    RigRepository repository{*store};
};

TEST_F(RigRepositoryTest, NewRigRecordAndItsDateTimeSettings) {
    const auto rig = repository.create("Main", "selected", {0, 1, 17});
    ASSERT_TRUE(rig);
    const std::string id = (*rig)["id"];
    EXPECT_EQ(*rig, json({{"id", id},
                          {"name", "Main"},
                          {"scopeMode", "selected"},
                          {"selectedUniverses", {0, 1, 17}},
                          {"createdAt", "2024-03-05T14:07:09Z"},
                          {"updatedAt", "2024-03-05T14:07:09Z"},
                          {"lastOpenedAt", ""}}));
    EXPECT_EQ(repository.load(id), rig);
    // Looks at the raw columns: the universes are compact JSON, and a rig that was not opened has
    // NULL, which the record shows as an empty text.
    EXPECT_EQ(cli("SELECT selected_universes_json, last_opened_at IS NULL FROM rigs"), "[0,1,17]|1");
    EXPECT_EQ(ks::loadRigDateTime(*store, id), ks::defaultRigDateTime());
    // The comparison above would also pass without a row, because loading falls back to the
    // default. The count proves that create stored the settings.
    EXPECT_EQ(cli("SELECT count(*) FROM settings WHERE key = 'rig:" + id + ":dateTime'"), "1");

    const auto empty = repository.create("Empty", "all", {});
    ASSERT_TRUE(empty);
    // No universes must give an empty array, not null.
    EXPECT_EQ((*empty)["selectedUniverses"], json::array());
}

TEST_F(RigRepositoryTest, ListsOpenedRigsFirstThenByUpdateThenById) {
    const std::string never = (*repository.create("never", "all", {}))["id"];
    const std::string yesterday = (*repository.create("yesterday", "all", {}))["id"];
    const std::string today = (*repository.create("today", "all", {}))["id"];
    // The first three rigs share one creation second. Moving the clock puts neverLater ahead of
    // never by update time, and would also expose an updatedAt touched by markOpened.
    clock.advance(std::chrono::seconds(5));
    const std::string neverLater = (*repository.create("never later", "all", {}))["id"];
    ASSERT_TRUE(repository.markOpened(yesterday, "2024-03-04T10:00:00Z"));
    ASSERT_TRUE(repository.markOpened(today, "2024-03-05T10:00:00Z"));
    // Opening is no edit.
    EXPECT_EQ((*repository.load(today))["updatedAt"], "2024-03-05T14:07:09Z");

    std::vector<std::string> order;
    for (const json& rig : repository.list()) {
        order.push_back(rig["id"]);
    }
    // Opened rigs come first, latest opening on top, so today precedes yesterday. The unopened
    // ones follow by latest update, although both were updated no earlier than the opened rigs.
    const std::vector<std::string> expected = {today, yesterday, neverLater, never};
    EXPECT_EQ(order, expected);

    // Equal update times: by id ascending.
    ASSERT_TRUE(repository.update(never, "never", "all", {}));
    ASSERT_TRUE(repository.update(neverLater, "never later", "all", {}));
    const json rigs = repository.list();
    ASSERT_EQ(rigs.size(), 4u);
    // Ids are random, so which of the two is smaller differs from run to run; min and max work out
    // the expected order.
    EXPECT_EQ(rigs[2]["id"], std::min(never, neverLater));
    EXPECT_EQ(rigs[3]["id"], std::max(never, neverLater));
}

TEST_F(RigRepositoryTest, DuplicateNamesConflictAndLeaveNothingBehind) {
    const std::string main = (*repository.create("Main", "all", {}))["id"];
    const std::string other = (*repository.create("Other", "all", {}))["id"];
    // Snapshot of all rig rows and settings keys. It is compared again after the failures, so a
    // changed row, a leftover row or an orphaned date-time entry would show.
    const std::string before = cli("SELECT * FROM rigs ORDER BY id; SELECT key FROM settings ORDER BY key");

    EXPECT_THROW(repository.create("Main", "selected", {1}), RigRepositoryNameConflictError);
    try {
        // Renaming goes through a different statement than create, so its conflict needs its own
        // check. The universes differ as well, which would reveal a partly applied update.
        repository.update(other, "Main", "selected", {2});
        FAIL() << "no conflict";
    } catch (const RigRepositoryNameConflictError& e) {
        // SQLite names the column in its message for a violated UNIQUE constraint; the exception
        // must keep that text.
        EXPECT_NE(std::string(e.what()).find("rigs.name"), std::string::npos);
    }
    EXPECT_EQ(cli("SELECT * FROM rigs ORDER BY id; SELECT key FROM settings ORDER BY key"), before);

    // Another failure of the insert is no name conflict, and also leaves nothing.
    {
        StoreLock lock = store->lock();
        // RAISE(ABORT) reports a constraint failure, the same primary SQLite result code as a
        // duplicate name. That code alone therefore cannot identify a name conflict.
        store->database().exec("CREATE TRIGGER refuse BEFORE INSERT ON rigs WHEN NEW.name = 'Bad' "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    EXPECT_THROW(repository.create("Bad", "all", {}), RigRepositoryError);
    // A failure of the date-time step rolls the rig row back.
    {
        StoreLock lock = store->lock();
        // The rig insert itself succeeds here and the settings insert fails, so both have to be in
        // one transaction for the row to disappear.
        store->database().exec("CREATE TRIGGER refuse_settings BEFORE INSERT ON settings "
                               "BEGIN SELECT RAISE(ABORT, 'no settings'); END");
    }
    EXPECT_THROW(repository.create("Fine", "all", {}), RigRepositoryError);
    EXPECT_EQ(cli("SELECT * FROM rigs ORDER BY id; SELECT key FROM settings ORDER BY key"), before);
    EXPECT_EQ((*repository.load(main))["name"], "Main");
}

TEST_F(RigRepositoryTest, UnknownIdsChangeNothing) {
    const std::string id = (*repository.create("Main", "all", {}))["id"];
    // An unknown id is an ordinary result, reported as false or empty and not as an exception.
    EXPECT_FALSE(repository.update("missing", "x", "all", {}));
    EXPECT_FALSE(repository.remove("missing"));
    EXPECT_FALSE(repository.markOpened("missing", "t"));
    EXPECT_FALSE(repository.load("missing"));
    EXPECT_EQ(repository.list().size(), 1u);

    // The clock moves one hour, so the update must show 15:07:09 while createdAt stays at
    // 14:07:09.
    clock.advance(std::chrono::hours(1));
    ASSERT_TRUE(repository.update(id, "Renamed", "selected", {4}));
    const json rig = *repository.load(id);
    EXPECT_EQ(rig["createdAt"], "2024-03-05T14:07:09Z");
    EXPECT_EQ(rig["updatedAt"], "2024-03-05T15:07:09Z");
    EXPECT_EQ(rig["selectedUniverses"], json({4}));
    EXPECT_TRUE(repository.remove(id));
    EXPECT_EQ(repository.list(), json::array());
}

TEST_F(RigRepositoryTest, StoredUniverseListThatIsNoJsonIsThrown) {
    const std::string id = (*repository.create("Main", "all", {}))["id"];
    {
        StoreLock lock = store->lock();
        store->database().exec("UPDATE rigs SET selected_universes_json = '[1,'");
    }
    EXPECT_THROW(repository.load(id), json::parse_error);
    // One damaged row makes the whole list fail; it is not skipped.
    EXPECT_THROW(repository.list(), json::parse_error);
    EXPECT_THROW(repository.listText(), json::parse_error);
}

// The list text is written from the rows without a json value: it must be dump()'s text byte for byte,
// for any text a row may hold (set by another program), and fail where dump() fails.
TEST_F(RigRepositoryTest, ListTextIsTheListsDumpByteForByte) {
    EXPECT_EQ(repository.listText(), "[]");
    const std::string a = (*repository.create("Main", "selected", {1, 2, 3}))["id"];
    const std::string b = (*repository.create("Side", "all", {}))["id"];
    ASSERT_TRUE(repository.markOpened(a, "2024-03-05T15:00:00Z"));
    EXPECT_EQ(repository.listText(), repository.list().dump());
    const std::vector<std::string> names = {"quote \" backslash \\ slash /",
                                            std::string("nul \0 inside", 12),
                                            "\x01\x08\x09\x0a\x0c\x0d\x1f\x7f end",
                                            "B\xc3\xbchne \xe2\x9c\xa8 \xf0\x9f\x8e\xad \xef\xbf\xbf \xf4\x8f\xbf\xbf",
                                            "<script>&'"};
    for (const std::string& name : names) {
        SCOPED_TRACE(json(name).dump());
        {
            StoreLock lock = store->lock();
            // Binding passes the bytes with their length, so quotes and the zero byte reach the
            // row intact.
            SQLite::Statement update(store->database(), "UPDATE rigs SET name = ?, created_at = ? WHERE id = ?");
            update.bind(1, name);
            // Puts awkward text into a time column too, since the writer must not assume that
            // times need no escaping.
            update.bind(2, "\t" + name);
            update.bind(3, b);
            update.exec();
        }
        EXPECT_EQ(repository.listText(), repository.list().dump());
    }
    // Text that is not UTF-8 (overlong, surrogate, past U+10FFFF, cut short, a lone continuation byte).
    for (const std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ab\xe2\x9c", "\x80", "\xff"}) {
        // The replace handler is needed for the trace itself: a default dump() of these bytes
        // would throw here, before the checks.
        SCOPED_TRACE(json(bad).dump(-1, ' ', true, json::error_handler_t::replace));
        {
            StoreLock lock = store->lock();
            SQLite::Statement update(store->database(), "UPDATE rigs SET name = ? WHERE id = ?");
            update.bind(1, bad);
            update.bind(2, b);
            update.exec();
        }
        EXPECT_THROW(repository.list().dump(), json::type_error);
        EXPECT_THROW(repository.listText(), json::type_error);
    }
    // NULL times read as empty texts, numbers as their text.
    cli("UPDATE rigs SET name = 'Side', last_opened_at = NULL, updated_at = 17 WHERE id = '" + b + "'");
    // The statement above also restores a valid name; with the last bad one still stored, both
    // sides would throw.
    EXPECT_EQ(repository.listText(), repository.list().dump());
}

// The list text is kept between calls; every write shows in the next one, whoever makes it: this
// repository, another user of the store's connection, or another process (the sqlite3 shell).
TEST_F(RigRepositoryTest, ListTextShowsEveryWriteAtOnce) {
    const std::string a = (*repository.create("Main", "all", {}))["id"];
    std::string before = repository.listText();
    // No write lies between the two calls, so the text must be identical.
    EXPECT_EQ(repository.listText(), before);
    // Each call moves `before` forward, so it must follow at least one write that alters the list.
    // Comparing with list() proves the new text is current and not merely different.
    const auto expectChanged = [&](const char* by) {
        SCOPED_TRACE(by);
        const std::string now = repository.listText();
        EXPECT_NE(now, before);
        EXPECT_EQ(now, repository.list().dump());
        before = now;
    };
    const std::string b = (*repository.create("Side", "all", {}))["id"];
    expectChanged("create");
    ASSERT_TRUE(repository.update(b, "Side 2", "selected", {4}));
    expectChanged("update");
    ASSERT_TRUE(repository.markOpened(b, "2024-03-05T15:00:00Z"));
    expectChanged("markOpened");
    {
        StoreLock lock = store->lock();
        store->database().exec("UPDATE rigs SET name = 'Own connection' WHERE id = '" + a + "'");
    }
    expectChanged("the store's connection");
    // Repeated so that a change is noticed every time, not just on the first foreign write. The
    // empty output shows that the shell reported no error.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(cli("UPDATE rigs SET name = 'Shell " + std::to_string(i) + "' WHERE id = '" + a + "'"), "");
        expectChanged("the sqlite3 shell");
    }
    ASSERT_TRUE(repository.remove(b));
    expectChanged("remove");
    ASSERT_EQ(cli("DELETE FROM rigs"), "");
    expectChanged("the sqlite3 shell, every row");
    EXPECT_EQ(before, "[]");
}

TEST(RigRepositoryIds, AreRandomVersion4Uuids) {
    std::set<std::string> ids;
    for (int i = 0; i < 10'000; ++i) {
        const std::string id = RigRepository::generateUuidV4();
        // ASSERT, because the checks below index up to position 23. The 36 characters are 32 hex
        // digits and 4 dashes.
        ASSERT_EQ(id.size(), 36u) << id;
        EXPECT_EQ(id[14], '4') << id;
        // The first digit of the fourth group carries the variant in its top bits 10, which leaves
        // 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
        for (const std::size_t dash : {8u, 13u, 18u, 23u}) {
            EXPECT_EQ(id[dash], '-') << id;
        }
        ids.insert(id);
    }
    // Of the 128 bits 122 are random, so a repeat among 10,000 ids points to a broken generator,
    // not to chance.
    EXPECT_EQ(ids.size(), 10'000u);
}

} // namespace

// The stored list is read without the JSON parser when it has the compact form the repository writes;
// every other text reads as the parser reads it.
TEST_F(RigRepositoryTest, StoredUniverseListsReadAsTheirJson) {
    // The fixture lives in the unnamed namespace closed above, but its names remain visible in the
    // rest of the file.
    const std::string id = (*repository.create("Main", "all", {}))["id"];
    // Mixes the compact form with texts that must reach the parser. 4294967297 is 2^32 + 1 and
    // would become 1 if read into 32 bits; [7,3,7] must keep its order and its duplicate.
    const std::vector<std::string> texts = {"[]", "[0]", "[0,63999]", "[7,3,7]", "[ 1 , 2 ]", "[-1]", "[1234567890]",
                                            "[4294967297]", "[1.5]", "[\"7\"]", "[1,[2]]"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        {
            StoreLock lock = store->lock();
            // Needs no WHERE, as the table holds a single rig.
            SQLite::Statement update(store->database(), "UPDATE rigs SET selected_universes_json = ?");
            update.bind(1, text);
            update.exec();
        }
        EXPECT_EQ((*repository.load(id))["selectedUniverses"], json::parse(text));
        EXPECT_EQ(repository.list()[0]["selectedUniverses"], json::parse(text));
        // The stored text cannot simply be copied into the list: "[ 1 , 2 ]" has to come out as
        // [1,2].
        EXPECT_EQ(repository.listText(), repository.list().dump());
    }
    // Near misses of the compact form. A plain digit loop would accept [01] as 1, but JSON forbids
    // leading zeros; "[1]x" is right up to the last character, so the end of the text must be
    // checked as well.
    for (const std::string text : {"[01]", "[1,]", "[,1]", "[1,,2]", "[", "]", "", "[1", "[1]x"}) {
        SCOPED_TRACE(text);
        {
            StoreLock lock = store->lock();
            SQLite::Statement update(store->database(), "UPDATE rigs SET selected_universes_json = ?");
            update.bind(1, text);
            update.exec();
        }
        EXPECT_THROW(repository.load(id), json::parse_error);
        EXPECT_THROW(repository.listText(), json::parse_error);
    }
}
