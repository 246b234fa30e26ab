#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Rideduvez;

// One debounced DMX slot value of a watched universe, as the live universe monitor hands it over.
struct UniverseSample {
    std::string protocol;
    std::int32_t universeId = 0;
    std::optional<std::int32_t> channel;
    std::int64_t ts = 0; // milliseconds since the Unix epoch (UTC)
    std::int32_t value = 0;
};

// Append-only history of DMX slot values; the history purge deletes old rows.
class IUniverseHistoryRepository {
public:
    virtual ~IUniverseHistoryRepository() = default;
    // Writes the samples in list order in one transaction: all or none. True for an empty list (nothing
    // touched); false for an empty rig id, and, logged "UniverseHistoryRepository::insertMany failed",
    // when the database refuses a row. Never throws.
    virtual bool insertMany(const std::string& rigId, const std::vector<UniverseSample>& samples) = 0;
};

// Threads: any thread (the universe monitor's writer); each call holds the store lock for its batch.
class UniverseHistoryRepository final : public IUniverseHistoryRepository {
public:
    explicit UniverseHistoryRepository(Rideduvez& store) : store_(store) {}

    bool insertMany(const std::string& rigId, const std::vector<UniverseSample>& samples) override;

private:
    Rideduvez& store_;
};
