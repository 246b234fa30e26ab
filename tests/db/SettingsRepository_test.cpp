/*
 * Saves and loads settings documents, each as JSON text in one row of the settings table, and
 * checks the rows through plain SQL that bypasses the repository. A load gives two answers: the
 * return value says whether the read worked, the optional whether there was a document. The
 * repository keeps a document it has read until the store changes, so the last test changes the
 * row in several ways and counts the reads. Fixture writes go through the same store, which is how
 * the repository can notice them.
 */
#include "db/SettingsRepository.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <utility>
#include <vector>

#include "StoreTestSupport.h"
#include "db/StoreTransaction.h"
#include "foundation/CapturedLog.h"

namespace {

using namespace dbtest;
using nlohmann::json;

class SettingsRepositoryTest : public ::testing::Test {
protected:
    std::string rawValue(const std::string& key) {
        StoreLock lock = store->lock();
        SQLite::Statement query(store->database(), "SELECT value FROM settings WHERE key = ?");
        query.bind(1, key);
        return query.executeStep() ? query.getColumn(0).getString() : "<none>";
    }
    void storeRaw(const std::string& key, const char* value) {
        StoreLock lock = store->lock();
        SQLite::Statement insert(store->database(), "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)");
        insert.bind(1, key);
        // For a null pointer the second parameter stays unbound, and SQLite stores an unbound
        // parameter as NULL.
        if (value != nullptr) {
            insert.bind(2, value);
        }
        insert.exec();
    }

    // The repository refers to the store and the store lives in the root, so this order has to
    // stay.
    StoreRoot root;
    std::unique_ptr<Rideduvez> store = root.open();
    SettingsRepository repository{*store};
};

TEST_F(SettingsRepositoryTest, KeysOfTheFields) {
    EXPECT_EQ(SettingsRepository::toKey(SettingsField::KorvsetSettings), "korvset_settings");
    EXPECT_EQ(SettingsRepository::toBaseKey(SettingsField::ClientSettings), "client_settings");
    // A number outside the enumerators gives an empty key and no exception.
    EXPECT_EQ(SettingsRepository::toKey(static_cast<SettingsField>(7)), "");
}

TEST_F(SettingsRepositoryTest, SaveReplacesTheRowWithCompactSortedJson) {
    // Starts out filled to show that a load without a row empties it and still returns true.
    std::optional<json> out = json("stale");
    ASSERT_TRUE(repository.load(SettingsField::KorvsetSettings, out));
    EXPECT_FALSE(out);

    ASSERT_TRUE(repository.save(SettingsField::KorvsetSettings, {{"z", 1}, {"client", {{"theme", "dunkel é"}}}}));
    // The second document lacks client, and so does the row afterwards: a save replaces the whole
    // document and merges nothing. The keys come out sorted because the JSON library keeps objects
    // in key order.
    ASSERT_TRUE(repository.save(SettingsField::KorvsetSettings, {{"z", 2}, {"a", true}}));
    EXPECT_EQ(rawValue("korvset_settings"), "{\"a\":true,\"z\":2}");
    ASSERT_TRUE(repository.load(SettingsField::KorvsetSettings, out));
    EXPECT_EQ(out, json({{"a", true}, {"z", 2}}));

    // A stored null is a present value.
    ASSERT_TRUE(repository.save(SettingsField::ClientSettings, nullptr));
    ASSERT_TRUE(repository.load(SettingsField::ClientSettings, out));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->is_null());
}

TEST_F(SettingsRepositoryTest, TextThatIsNoJsonLoadsAsNothingWithAWarning) {
    // Broken text, empty text and NULL are treated alike: the load succeeds with no document, and
    // one warning names the key.
    for (const char* stored : {"{broken", "", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(stored == nullptr ? "NULL" : stored);
        storeRaw("client_settings", stored);
        CapturedLog log;
        std::optional<json> out;
        EXPECT_TRUE(repository.load(SettingsField::ClientSettings, out));
        EXPECT_FALSE(out);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find("SettingsRepository::load found invalid JSON"), std::string::npos);
        EXPECT_NE(log.lines()[0].find("client_settings"), std::string::npos);
    }
}

TEST_F(SettingsRepositoryTest, InvalidUtf8FailsAndKeepsThePreviousRow) {
    ASSERT_TRUE(repository.save(SettingsField::KorvsetSettings, {{"name", "ok"}}));
    CapturedLog log;
    // \xC3 starts a two-byte sequence that the string does not finish. The JSON library refuses to
    // write such text, so the save reports false and the earlier row stays.
    EXPECT_FALSE(repository.save(SettingsField::KorvsetSettings, {{"name", "bad \xC3"}}));
    EXPECT_EQ(rawValue("korvset_settings"), "{\"name\":\"ok\"}");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("SettingsRepository::save failed"), std::string::npos);
}

// A document read is answered again without a statement until the store changes; every kind of change
// shows at the next load, one that a transaction takes back included.
TEST_F(SettingsRepositoryTest, LoadsReadTheRowAgainOnlyAfterAChange) {
    ASSERT_TRUE(repository.save(SettingsField::KorvsetSettings, {{"n", 0}}));
    // Uses EXPECT and not ASSERT because a failing ASSERT returns without a value, which a lambda
    // that returns a string cannot do.
    const auto load = [&] {
        std::optional<json> out;
        EXPECT_TRUE(repository.load(SettingsField::KorvsetSettings, out));
        return out ? out->dump() : std::string("<none>");
    };
    // Each entry pairs a change with the document expected after it. The order counts, as each
    // change starts from the row the one before left behind.
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"{\"n\":1}", [&] { ASSERT_TRUE(repository.save(SettingsField::KorvsetSettings, {{"n", 1}})); }},
        {"{\"n\":2}", [&] { storeRaw("korvset_settings", "{\"n\":2}"); }},
        {"{\"n\":2}", [&] {
             // The 3 is visible inside the transaction only. If that load were kept, the load
             // after the rollback would still answer 3 instead of the 2 that is back in the row.
             StoreTransaction transaction(*store);
             storeRaw("korvset_settings", "{\"n\":3}");
             EXPECT_EQ(load(), "{\"n\":3}");  // read inside the transaction, never kept
             transaction.rollback();
         }},
        {"{\"n\":2}", [&] { ASSERT_TRUE(repository.save(SettingsField::ClientSettings, {{"other", true}})); }},
        {"<none>", [&] {
             StoreLock lock = store->lock();
             store->database().exec("DELETE FROM settings WHERE key = 'korvset_settings'");
         }},
        {"{\"n\":4}", [&] { storeRaw("korvset_settings", "{\"n\":4}"); }},
    };
    EXPECT_EQ(load(), "{\"n\":0}");
    for (const auto& [expected, change] : changes) {
        SCOPED_TRACE(expected);
        change();
        EXPECT_EQ(load(), expected);
        // The load just before may have had to read the row again, so the count is taken after it.
        // The next two must not raise it, and this holds for the deleted row too: that nothing is
        // there is also remembered.
        const std::size_t reads = repository.rowReads();
        EXPECT_EQ(load(), expected);
        EXPECT_EQ(load(), expected);
        EXPECT_EQ(repository.rowReads(), reads);
    }
}

} // namespace
