#pragma once
#include <map>
#include <string>

class Rideduvez;

// Server-wide key/value texts in the table metadata: host information and the installation id written by
// the bootstrap, the store's own "app_version" and "auto_vacuum_upgraded", the demo seed marks.
class IMetadataRepository {
public:
    using Values = std::map<std::string, std::string>;

    virtual ~IMetadataRepository() = default;
    // Inserts or replaces every pair in one transaction; false (logged "MetadataRepository::storeMetadata
    // failed") when the database refuses, and then no pair is stored.
    virtual bool storeMetadata(const Values& pairs) const = 0;
    // Fills `out` with every stored pair (NULL values as empty text). Database errors are thrown.
    virtual bool getAllMetadata(Values& out) const = 0;
};

// Threads: any thread; each call holds the store lock for its whole run.
class MetadataRepository final : public IMetadataRepository {
public:
    explicit MetadataRepository(Rideduvez& store) : store_(store) {}

    bool storeMetadata(const Values& pairs) const override;
    bool getAllMetadata(Values& out) const override;

private:
    Rideduvez& store_;
};
