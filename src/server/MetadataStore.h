#pragma once
#include <map>
#include <mutex>
#include <string>

#include "db/MetadataRepository.h"

class Rideduvez;

// The server's key/value metadata: host information and the installation id, later consent records.
// The bootstrap reads and writes it only through this interface: DatabaseMetadataStore keeps it in the
// database's metadata table, InMemoryMetadataStore serves tests.
//
// Implementations must be safe to call from any thread.
class IMetadataStore {
public:
    using Values = std::map<std::string, std::string>;

    virtual ~IMetadataStore() = default;
    // Fills `out` with every stored pair; false when reading failed (`out` then holds what was read).
    virtual bool getAllMetadata(Values& out) = 0;
    // Inserts or replaces every pair; false when storing failed.
    virtual bool storeMetadata(const Values& values) = 0;
};

// The metadata table of the store (MetadataRepository); a database error reads as false.
class DatabaseMetadataStore final : public IMetadataStore {
public:
    explicit DatabaseMetadataStore(Rideduvez& store) : repository_(store) {}
    bool getAllMetadata(Values& out) override;
    bool storeMetadata(const Values& values) override;

private:
    MetadataRepository repository_;
};

// Every stored pair, for a caller that stores `key` anew when it finds none (the installation's
// identities). A read that failed never passes for a first start: it throws std::runtime_error (logged
// as "server.metadata.unreadable"), and the caller writes nothing.
IMetadataStore::Values readMetadataForIdentity(IMetadataStore& metadata, const char* key);

class InMemoryMetadataStore final : public IMetadataStore {
public:
    bool getAllMetadata(Values& out) override;
    bool storeMetadata(const Values& values) override;

private:
    // Guards `values_`; held per call, a leaf lock.
    std::mutex mutex_;
    Values values_;
};
