/*
 * Stores and reads metadata pairs through a repository on a store opened from a StoreRoot, and
 * checks that a later value replaces an earlier one and that a call refused partway leaves none of
 * its pairs.
 */
#include "db/MetadataRepository.h"

#include <gtest/gtest.h>

#include "StoreTestSupport.h"
#include "db/StoreTransaction.h"
#include "foundation/CapturedLog.h"

namespace {

using namespace dbtest;

TEST(MetadataRepository, StoresReplacesAndReadsEveryPair) {
    StoreRoot root;
    auto store = root.open();
    MetadataRepository repository(*store);

    ASSERT_TRUE(repository.storeMetadata({{"install_id", "abc"}, {"os", "Debian"}}));
    ASSERT_TRUE(repository.storeMetadata({{"os", "Debian 12"}}));
    MetadataRepository::Values values;
    ASSERT_TRUE(repository.getAllMetadata(values));
    EXPECT_EQ(values.at("install_id"), "abc");
    EXPECT_EQ(values.at("os"), "Debian 12");
    // The test never stores app_version; a freshly opened store already holds it, so a read
    // returns more than the caller's own pairs.
    EXPECT_EQ(values.at("app_version"), "1.0.0");
}

TEST(MetadataRepository, AFailedStoreWritesNoPair) {
    StoreRoot root;
    auto store = root.open();
    MetadataRepository repository(*store);
    {
        // The lock is given back at the end of this block, before the repository is called.
        StoreLock lock = store->lock();
        // Refuses one particular key, after the first pair of the call has been written.
        store->database().exec("CREATE TRIGGER refuse BEFORE INSERT ON metadata WHEN NEW.key = 'z' "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    CapturedLog log;
    EXPECT_FALSE(repository.storeMetadata({{"a", "1"}, {"z", "2"}}));
    MetadataRepository::Values values;
    repository.getAllMetadata(values);
    // If the pairs were committed one by one, a would remain.
    EXPECT_FALSE(values.contains("a"));
    ASSERT_FALSE(log.lines().empty());
    EXPECT_NE(log.lines().back().find("MetadataRepository::storeMetadata failed"), std::string::npos);
}

} // namespace
