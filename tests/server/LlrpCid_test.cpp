#include "server/LlrpCid.h"

#include <gtest/gtest.h>

#include "server/MetadataStore.h"

namespace {

// Reads (nothing stored) but cannot write.
class UnwritableStore : public IMetadataStore {
public:
    bool getAllMetadata(Values&) override { return true; }
    bool storeMetadata(const Values&) override { return false; }
};

TEST(LlrpCid, MadeOnceAndKept) {
    InMemoryMetadataStore store;
    store.storeMetadata({{"install_id", "kept"}});
    const AcnCid first = ensureLlrpCid(store);
    EXPECT_TRUE(first.isValid());
    IMetadataStore::Values values;
    store.getAllMetadata(values);
    EXPECT_EQ(values.at("llrp_cid"), llrpCidToMetadataText(first));
    EXPECT_EQ(values.at("install_id"), "kept");
    EXPECT_EQ(ensureLlrpCid(store), first);
    // Another installation gets another CID.
    InMemoryMetadataStore other;
    EXPECT_NE(ensureLlrpCid(other), first);
}

TEST(LlrpCid, TextForm) {
    AcnCid cid;
    for (uint8_t i = 0; i < 16; ++i) cid.bytes[i] = uint8_t(i * 17);
    EXPECT_EQ(llrpCidToMetadataText(cid), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(llrpCidFromMetadataText("00112233445566778899AABBCCDDEEFF"), cid);
    for (const char* bad : {"", "0011", "00112233445566778899aabbccddeefg", "00000000000000000000000000000000",
                            "00112233445566778899aabbccddeeff00"}) {
        EXPECT_FALSE(llrpCidFromMetadataText(bad).has_value()) << bad;
    }
}

TEST(LlrpCid, UnusableOrUnwritableStoreStillGivesACid) {
    InMemoryMetadataStore store;
    store.storeMetadata({{"llrp_cid", "not a cid"}});
    const AcnCid cid = ensureLlrpCid(store);
    EXPECT_TRUE(cid.isValid());
    IMetadataStore::Values values;
    store.getAllMetadata(values);
    EXPECT_EQ(values.at("llrp_cid"), llrpCidToMetadataText(cid));

    UnwritableStore unwritable;
    EXPECT_TRUE(ensureLlrpCid(unwritable).isValid());
}

}  // namespace
