#include "server/InstallId.h"

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "foundation/CapturedLog.h"
#include "server/LlrpCid.h"
#include "server/MetadataStore.h"

namespace {

// A store whose reads or writes can fail (a locked or damaged database), counting the writes asked of it.
class FlakyStore final : public IMetadataStore {
public:
    bool getAllMetadata(Values& out) override { return !failReads && stored.getAllMetadata(out); }
    bool storeMetadata(const Values& values) override {
        ++writes;
        return !failWrites && stored.storeMetadata(values);
    }

    InMemoryMetadataStore stored;
    bool failReads = false;
    bool failWrites = false;
    int writes = 0;
};

std::string storedValue(IMetadataStore& store, const std::string& key) {
    IMetadataStore::Values values;
    store.getAllMetadata(values);
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

TEST(InstallId, MadeOnceAndKeptEvenWhenItCannotBeStored) {
    FlakyStore store;
    const std::string first = ensureInstallId(store);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(storedValue(store.stored, "install_id"), first);
    EXPECT_EQ(ensureInstallId(store), first);
    EXPECT_EQ(store.writes, 1);

    FlakyStore unwritable;
    unwritable.failWrites = true;
    EXPECT_FALSE(ensureInstallId(unwritable).empty());
}

// Both identities of the installation, in their stored text.
struct Identity {
    const char* key;
    std::function<std::string(IMetadataStore&)> ensure;
};

TEST(InstallIdentity, UnreadableMetadataEndsTheStartAndWritesNothing) {
    const Identity identities[] = {
        {"install_id", [](IMetadataStore& store) { return ensureInstallId(store); }},
        {"llrp_cid", [](IMetadataStore& store) { return llrpCidToMetadataText(ensureLlrpCid(store)); }},
    };
    for (const Identity& identity : identities) {
        SCOPED_TRACE(identity.key);
        // An installation with its identity stored, and a first start: neither gets a new one written.
        FlakyStore installed;
        const std::string original = identity.ensure(installed);
        FlakyStore fresh;
        for (FlakyStore* store : {&installed, &fresh}) {
            store->writes = 0;
            store->failReads = true;
            CapturedLog log;
            EXPECT_THROW(identity.ensure(*store), std::runtime_error);
            EXPECT_EQ(store->writes, 0);
            bool logged = false;
            for (const std::string& line : log.lines())
                logged = logged || line.find("server.metadata.unreadable") != std::string::npos;
            EXPECT_TRUE(logged);
            store->failReads = false;
        }
        // Once the store reads again, the stored identity is the one in use.
        EXPECT_EQ(identity.ensure(installed), original);
        EXPECT_EQ(storedValue(installed.stored, identity.key), original);
        EXPECT_EQ(storedValue(fresh.stored, identity.key), "");
    }
}

}  // namespace
