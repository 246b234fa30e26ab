#include "server/MetadataStore.h"

#include <gtest/gtest.h>

TEST(InMemoryMetadataStore, StoresAndReplacesPairs) {
    InMemoryMetadataStore store;
    IMetadataStore::Values values;
    EXPECT_TRUE(store.getAllMetadata(values));
    EXPECT_TRUE(values.empty());
    EXPECT_TRUE(store.storeMetadata({{"install_id", "a"}, {"os_name", "Debian"}}));
    EXPECT_TRUE(store.storeMetadata({{"install_id", "b"}}));
    EXPECT_TRUE(store.getAllMetadata(values));
    EXPECT_EQ(values, (IMetadataStore::Values{{"install_id", "b"}, {"os_name", "Debian"}}));
}
